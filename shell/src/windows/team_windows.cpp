// Team windows and the window commands.
#include "windows/team_windows.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>

#include "common/unicode.h"
#include "webview/text.h"
#include "windows/placement.h"
#include "windows/window_tracking.h"
#include "windows/windows_file.h"

namespace shell {
namespace {

using webview::cat;

// Keeps three things in step: the app's live windows, the Windows record held as app state, and
// the saved file. The two commands that look for a team ask the record first, then check that the
// window it names still exists, and forget the entry when it does not. Opening picks a free label,
// puts it into the page's address, creates the window, and only then records, saves and watches
// it. At start, the saved list is read before the first of these saves runs.
constexpr std::size_t kMaxTeamBytes = 64;
constexpr std::size_t kMaxTitleCharacters = 80;
constexpr std::string_view kProduct = "Lumareth";

bool form_safe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: é, the bytes
// C3 A9, gives %C3%A9. The loop variable is unsigned because a negative char would index before
// the start of kHex.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (form_safe(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Windows& windows_of(const webview::App& app) { return app.state<Windows>(); }

}  // namespace

bool valid_team_id(std::string_view team) {
  if (team.empty() || team.size() > kMaxTeamBytes) return false;
  for (unsigned char c : team) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string window_title(std::string_view title) {
  std::u32string kept;
  for (char32_t c : common::unicode::to_code_points(title)) {
    if (common::unicode::is_control(c)) continue;
    kept += c;
    // Counts kept code points, so dropped control characters use up none of the 80, and the cut
    // cannot split a UTF-8 sequence.
    if (kept.size() == kMaxTitleCharacters) break;
  }
  std::string text = common::unicode::to_utf8(kept);
  // Trimming comes after the cut: 79 spaces and "xy" are cut to 79 spaces and "x", which leaves
  // "x". The view points into text, which has to outlive it.
  std::string_view trimmed = common::unicode::trim(text);
  if (trimmed.empty()) return std::string(kProduct);
  return cat(kProduct, " \u00B7 ", trimmed);
}

std::expected<std::string, std::string> team_window_address(const std::string& service_url, const std::string& label,
                                                            const std::string& team) {
  auto base = boost::urls::parse_uri(service_url);
  if (!base) return std::unexpected(base.error().message());
  boost::urls::url root;
  // Resolving "/" keeps the scheme, host and port and drops the rest, so a base ending in
  // /app/page?x=1#frag is left with "/".
  if (auto resolved = boost::urls::resolve(*base, boost::urls::parse_relative_ref("/").value(), root); !resolved)
    return std::unexpected(resolved.error().message());
  // The query is set in its encoded form, so the values must be encoded first: a raw "&" in one
  // would start another parameter.
  root.set_encoded_query(cat("window=", form_encode(label), "&team=", form_encode(team)));
  return std::string(root.buffer());
}

std::string free_team_label(const webview::App& app) {
  // Asks the live windows and not the record, and fills gaps: with w2 and w4 open the answer is
  // w3.
  for (int n = kFirstTeamLabel; n <= kLastTeamLabel; ++n) {
    std::string label = cat("w", n);
    if (!app.get_window(label)) return label;
  }
  return cat("w", kLastTeamLabel);
}

// Expects a checked team id; both callers in this file run valid_team_id first.
std::expected<std::string, std::string> open_team_window(const webview::App& app, const std::string& team,
                                                         const std::string& title, const std::optional<Geo>& geo) {
  Windows& windows = windows_of(app);
  auto service_url = windows.service_url();
  if (!service_url) return std::unexpected(std::string(kStillStarting));
  std::string label = free_team_label(app);
  auto address = team_window_address(*service_url, label, team);
  if (!address) return std::unexpected(address.error());

  webview::WindowOptions options{
      .label = label, .url = webview::PageUrl::external(*address), .title = window_title(title)};
  place_window(options, geo, monitor_areas(app));
  auto window = app.create_window(options);
  if (!window) return std::unexpected(window.error());

  // Recorded only once the window exists, so a failed creation leaves no entry. The title is kept
  // as given: storing window_title's result would add the prefix a second time at the next reopen.
  windows.put_kept(label, Kept{team, title, geo});
  save_windows_file(windows);
  watch_window(app, *window);
  return label;
}

std::expected<void, std::string> record_team_shown(const webview::Window& window, const std::string& team,
                                                   const std::string& title) {
  if (!valid_team_id(team)) return std::unexpected(std::string(kNotATeam));
  (void)window.set_title(window_title(title));
  Windows& windows = windows_of(window.app());
  windows.show_team(window.label(), team, title);
  save_windows_file(windows);
  return {};
}

void forget_window(Windows& windows, const std::string& label) {
  windows.remove_kept(label);
  save_windows_file(windows);
}

void bring_forward(const webview::Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

void reopen_team_windows(const webview::Window& main_window, const std::string& service_url, const webview::App& app) {
  (void)main_window.load_url(service_url);
  Windows& windows = windows_of(app);
  std::optional<std::string> main_team;
  if (auto main = windows.kept("main")) main_team = main->team;
  WindowsFile file = load_windows_file(windows);

  // The saves of the windows opened here keep the whole saved list in the
  // file: a crash or a kill in the middle of the reopen loses none of it.
  std::size_t taken = 0;
  for (const Kept& entry : file.windows) {
    if (taken == kReopenLimit) break;
    if (!valid_team_id(entry.team)) continue;
    // Counted before the duplicate test, so skipped teams use up places too: 12 valid entries, 2
    // of them already shown, open 10 windows.
    ++taken;
    // Also catches a team listed twice, since opening the first entry put it into the record.
    if (entry.team == main_team || windows.window_for_team(entry.team)) continue;
    if (auto opened = open_team_window(app, entry.team, entry.title, entry.geo); !opened)
      std::fprintf(stderr, "a window for %s could not open again: %s\n", entry.team.c_str(), opened.error().c_str());
  }
  // Must come after the loop and before the last save, which then writes the windows that are open
  // instead of the carried list.
  windows.end_carry_over();
  if (!file.windows.empty()) save_windows_file(windows);
}

std::expected<void, std::string> window_shows(const webview::Window& caller, const std::string& team,
                                              const std::string& title) {
  return record_team_shown(caller, team, title);
}

bool window_focus_team(const webview::Window& caller, const std::string& team) {
  Windows& windows = windows_of(caller.app());
  // The caller's own label is left out of the search, so a page asking for the team it shows
  // itself does not find its own window.
  auto label = windows.window_for_team(team, caller.label());
  if (!label) return false;
  auto window = caller.app().get_window(*label);
  if (!window) {
    forget_window(windows, *label);
    return false;
  }
  bring_forward(*window);
  return true;
}

std::expected<std::string, std::string> window_open(const webview::App& app, const std::string& team,
                                                    const std::string& title) {
  if (!valid_team_id(team)) return std::unexpected(std::string(kNotATeam));
  Windows& windows = windows_of(app);
  if (auto label = windows.window_for_team(team)) {
    if (auto window = app.get_window(*label)) {
      bring_forward(*window);
      return *label;
    }
    // Drops the stale entry before a new window is opened, so that the record does not hold the
    // team twice.
    forget_window(windows, *label);
  }
  return open_team_window(app, team, title, std::nullopt);
}

}  // namespace shell

// Team windows: each shows one team's page of the local service in a window
// labelled "w" and a number from 2 up. Opening, titling, finding, forgetting
// and reopening them, and the bodies of the three window commands. Every
// operation here runs on the event-loop thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "webview/app.h"
#include "windows/windows.h"

namespace shell {

inline constexpr std::string_view kStillStarting = "Lumareth is still starting.";
inline constexpr std::string_view kNotATeam = "not a team";
// The saved team windows opened again at start, at most.
inline constexpr std::size_t kReopenLimit = 12;
inline constexpr int kFirstTeamLabel = 2;
inline constexpr int kLastTeamLabel = 9999;

// 1 to 64 bytes, each an ASCII letter or digit, "-" or "_".
bool valid_team_id(std::string_view team);

// "Lumareth · " and the page's title text with control characters dropped,
// cut after 80 characters and trimmed; "Lumareth" alone when nothing is left.
std::string window_title(std::string_view title);

// The service's root with the query window=LABEL&team=TEAM, form-encoded.
std::expected<std::string, std::string> team_window_address(const std::string& service_url, const std::string& label,
                                                            const std::string& team);

// The first of w2 ... w9999 that no window has; w9999 when all are taken.
std::string free_team_label(const webview::App& app);

std::expected<std::string, std::string> open_team_window(const webview::App& app, const std::string& team,
                                                         const std::string& title, const std::optional<Geo>& geo);
std::expected<void, std::string> record_team_shown(const webview::Window& window, const std::string& team,
                                                   const std::string& title);
void forget_window(Windows& windows, const std::string& label);
// Un-minimises, shows and focuses the window, ignoring each failure.
void bring_forward(const webview::Window& window);

// Points the main window at the service and opens the first 12 saved team
// windows with a valid team id, except the main page's team and teams that
// already have a window. Runs once per start, after the service is ready.
// The file lists every saved team window until the reopen has run, and is
// then saved once with the windows that are open (when it listed any).
void reopen_team_windows(const webview::Window& main_window, const std::string& service_url, const webview::App& app);

// The command bodies; `caller` is the window whose page made the call.
std::expected<void, std::string> window_shows(const webview::Window& caller, const std::string& team,
                                              const std::string& title);
bool window_focus_team(const webview::Window& caller, const std::string& team);
std::expected<std::string, std::string> window_open(const webview::App& app, const std::string& team,
                                                    const std::string& title);

}  // namespace shell

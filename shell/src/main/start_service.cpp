// The start-up thread: find and launch the local service, wait for its ready
// line, then add the service's capabilities and bring up what needs it.
#include "main/start_service.h"

#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "asyncrt/runtime.h"
#include "common/child_process.h"
#include "common/detached_thread.h"
#include "common/line_reader.h"
#include "common/unicode.h"
#include "host/relay_base_url.h"
#include "host/service_target.h"
#include "main/capabilities.h"
#include "main/desktop_notices.h"
#include "main/records.h"
#include "main/remote_events.h"
#include "main/service_url.h"
#include "update/update_check.h"
#include "webview/text.h"
#include "windows/team_windows.h"
#include "windows/windows.h"

namespace shell {
namespace {

using webview::cat;
namespace fs = std::filesystem;

constexpr std::string_view kReadyWord = "LUMARETH_READY";
constexpr std::size_t kTailLines = 8;
constexpr std::size_t kReadBuffer = 8192;
constexpr auto kRetirePoll = std::chrono::milliseconds(20);

struct Located {
  std::string program;
  std::string script;
  std::string ui_dir;
  fs::path data_dir;
};

// The last lines of the service's standard error.
struct StderrTail {
  std::mutex lock;  // guards lines
  std::deque<std::string> lines;
};

// Why waiting for the ready line ended without one.
struct NotReady {
  std::string message;
  bool reaped = false;  // the service ended and was waited for
};

// The service's line as text to echo: bytes that are not UTF-8 are replaced,
// and the reading goes on.
std::string lossy_line(std::string_view line) {
  return common::unicode::is_valid_utf8(line) ? std::string(line) : common::unicode::to_valid_utf8(line);
}

// Writes the line whole (NUL bytes included) and a line feed.
void print_line(std::FILE* to, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

std::expected<Located, std::string> locate_service(const webview::App& app) {
  Located l;
  if (const char* root = std::getenv("LUMARETH_DEV_ROOT")) {
    const char* node = std::getenv("LUMARETH_NODE");
    l.program = node && common::unicode::is_valid_utf8(node) ? node : "node";
    l.script = (fs::path(root) / "server/dist/src/main.js").string();
    l.ui_dir = (fs::path(root) / "ui/dist").string();
  } else {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    if (!exe.has_parent_path()) return std::unexpected("no executable folder");
    l.program = (exe.parent_path() / "lumareth-node").string();
    auto resources = app.resource_dir();
    if (!resources) return std::unexpected(resources.error());
    l.script = (*resources / "server" / "dist" / "src" / "main.js").string();
    l.ui_dir = (*resources / "ui").string();
  }
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(data.error());
  l.data_dir = *data;
  return l;
}

// The environment of the service: the shell's own, with the launch variables
// set last in their order.
std::vector<std::string> service_environment(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::string> env;
  for (std::string& entry : common::current_environment()) {
    bool replaced = false;
    for (const auto& [k, v] : vars) replaced = replaced || entry.starts_with(k + "=");
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

std::expected<common::ChildProcess, std::string> launch_service(const Located& l, const std::string& remote_token,
                                                                const std::string& shell_token) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::string exe_text = ec ? "" : common::unicode::to_valid_utf8(exe.native());
  fs::create_directories(l.data_dir, ec);
  if (ec) return std::unexpected(ec.message());
  common::ChildOptions options{.program = l.program,
                               .arguments = {"--disable-warning=ExperimentalWarning", l.script},
                               .environment = service_environment({{"LUMARETH_DATA_DIR", l.data_dir.string()},
                                                                   {"LUMARETH_UI_DIR", l.ui_dir},
                                                                   {"LUMARETH_EXIT_WITH_STDIN", "1"},
                                                                   {"PORT", "0"},
                                                                   {"LUMARETH_REMOTE_TOKEN", remote_token},
                                                                   {"LUMARETH_SHELL_TOKEN", shell_token},
                                                                   {"LUMARETH_APP_EXE", exe_text}}),
                               .cwd = std::nullopt,
                               .stdin_mode = common::Stdio::Pipe,
                               .stdout_mode = common::Stdio::Pipe,
                               .stderr_mode = common::Stdio::Pipe};
  auto child = common::ChildProcess::spawn(options);
  if (!child)
    return std::unexpected(cat("could not start the Lumareth service (", common::unicode::to_valid_utf8(l.program),
                               "): ", child.error().message()));
  return std::move(*child);
}

// Every line is read to the end of the pipe, so the service never blocks on
// a full one.
void capture_service_output(std::shared_ptr<StderrTail> tail, common::UniqueFd fd) {
  common::LineReader reader(std::move(fd), {.read_size = kReadBuffer});
  for (auto line = reader.next(); line && *line; line = reader.next()) {
    std::string text = lossy_line(**line);
    print_line(stderr, text);
    std::scoped_lock guard(tail->lock);
    if (tail->lines.size() == kTailLines) tail->lines.pop_front();
    tail->lines.push_back(std::move(text));
  }
}

void echo_service_output(common::LineReader reader) {
  for (auto line = reader.next(); line && *line; line = reader.next()) print_line(stdout, lossy_line(**line));
}

// A service whose start failed while it may still run: its input is closed
// (which asks it to end), the rest of its output is echoed so that it never
// blocks on a full pipe, and it is reaped, killed first when it has not ended
// within the grace time. Nothing is left running or unreaped.
void retire_service(common::ChildProcess child, common::LineReader reader) {
  child.close_input();
  auto drained = common::start_detached_thread(
      "service-drain", [r = std::move(reader)]() mutable { echo_service_output(std::move(r)); });
  (void)drained;  // without the drain the service is killed all the same
  auto body = [child = std::move(child)]() mutable {
    const auto deadline = std::chrono::steady_clock::now() + kServiceGrace;
    for (;;) {
      auto status = child.poll();
      if (!status || *status) return;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kRetirePoll);
    }
    child.kill_and_reap();
  };
  if (auto started = common::start_detached_thread("service-retire", std::move(body)); !started)
    std::fprintf(stderr, "the Lumareth service could not be stopped: %s\n", started.error().message().c_str());
}

std::string stopped_message(StderrTail& tail) {
  std::scoped_lock guard(tail.lock);
  const std::string* chosen = nullptr;
  for (const std::string& line : tail.lines) {
    if (line.find("Error") != std::string::npos) {
      chosen = &line;
      break;
    }
  }
  if (!chosen && !tail.lines.empty()) chosen = &tail.lines.back();
  if (!chosen) return "the Lumareth service stopped while starting";
  return cat("the Lumareth service stopped while starting — ", common::unicode::trim(*chosen));
}

void report_start_failure(const webview::Window& main_window, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // The message may carry a path that is not UTF-8; no outside text may throw.
  std::string json = nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  main_window.app().run_on_main_thread([main_window, json] { show_start_failure(main_window, json); });
}

// The service child that the exit path stops; its output now belongs to the
// echo threads.
void store_child(const webview::App& app, common::ChildProcess child) {
  Sidecar& sidecar = app.state<Sidecar>();
  std::scoped_lock guard(sidecar.lock);
  sidecar.child = std::move(child);
}

void store_service_url(const webview::App& app, const std::string& url) { app.state<Windows>().set_service_url(url); }

// The remote-screens host: started on the shared runtime while the start-up
// thread waits; its events are followed before the shell's commands see it.
void start_remote_screens(const webview::App& app, RemoteStart start, const StartRemoteHost& start_remote_host) {
  if (!start_remote_host) {
    std::fprintf(stderr, "paired screens: relaykit's host did not start: this build has no remote-screens host\n");
    return;
  }
  auto started = app.runtime().block_on(
      [](const StartRemoteHost& run, RemoteStart s,
         asyncrt::Executor executor) -> asyncrt::Task<std::expected<std::shared_ptr<Remote>, relaykit::StoreError>> {
        co_return run(s, executor);
      }(start_remote_host, std::move(start), app.runtime().executor()));
  if (!started) {
    std::fprintf(stderr, "paired screens: relaykit's host did not start: %s\n", started.error().message.c_str());
    return;
  }
  std::shared_ptr<Remote> remote = *started;
  app.runtime().spawn(forward_remote_events(app, relaykit::subscribe_host_events(*remote->host), remote->host));
  app.state<RemoteState>().set_remote(std::move(remote));
}

// What the host's start is given once the service is ready.
RemoteStart remote_start_for(const webview::App& app, const std::string& service_url, const std::string& shell_token,
                             std::string data_dir) {
  return RemoteStart{.relay = relay_base_url(),
                     .data_dir = std::move(data_dir),
                     .service_url = service_url,
                     .shell_token = shell_token,
                     .target = app.state<RemoteState>().target(),
                     .on_pairing_request = {},
                     .notifier = desktop_notifier(app)};
}

// The target, the data folder and the host, in this order; a failure of any
// is reported and leaves the rest of the start going.
void bring_up_remote_screens(const webview::App& app, const std::string& service_url, const std::string& shell_token,
                             const StartRemoteHost& start_remote_host) {
  auto target = make_service_target(service_url, app.state<RemoteState>().remote_token);
  if (!target) {
    std::fprintf(stderr, "paired screens: %s\n", target.error().c_str());
    return;
  }
  app.state<RemoteState>().set_target(std::make_shared<const ServiceTarget>(std::move(*target)));
  auto data_dir = app.app_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "paired screens: %s\n", data_dir.error().c_str());
    return;
  }
  start_remote_screens(app, remote_start_for(app, service_url, shell_token, data_dir->string()), start_remote_host);
}

void start_update_check_thread(const webview::App& app) {
  try {
    std::thread(update_check_loop, app).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Settings → Updates: the update check could not start: %s\n", e.what());
  }
}

// Waits for the ready line, echoing the lines before it; the service URL, or
// the reason the start failed.
std::expected<std::string, NotReady> wait_until_ready(common::LineReader& reader, common::ChildProcess& child,
                                                      StderrTail& tail) {
  for (;;) {
    auto line = reader.next();
    if (!line) return std::unexpected(NotReady{line.error().message()});
    if (!*line) break;
    std::string_view text = **line;
    if (!common::unicode::is_valid_utf8(text)) return std::unexpected(NotReady{"stream did not contain valid UTF-8"});
    if (text.size() > kReadyWord.size() && text.starts_with(kReadyWord) && text[kReadyWord.size()] == ' ')
      return std::string(common::unicode::trim(text.substr(kReadyWord.size() + 1)));
    print_line(stdout, text);
  }
  child.close_input();
  (void)child.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the standard-error thread's last lines
  return std::unexpected(NotReady{stopped_message(tail), true});
}

}  // namespace

void show_start_failure(webview::Window main_window, const std::string& message_json) {
  (void)main_window.eval(cat("document.body.textContent = 'Lumareth could not start: ' + ", message_json, ";"));
}

void start_service(webview::App app, webview::Window main_window, std::string remote_token, std::string shell_token,
                   StartRemoteHost start_remote_host) {
  auto located = locate_service(app);
  if (!located) return report_start_failure(main_window, located.error());
  auto child = launch_service(*located, remote_token, shell_token);
  if (!child) return report_start_failure(main_window, child.error());

  auto tail = std::make_shared<StderrTail>();
  std::thread(capture_service_output, tail, std::move(child->error_output())).detach();
  common::LineReader reader(std::move(child->output()), {.read_size = kReadBuffer});
  auto ready = wait_until_ready(reader, *child, *tail);
  if (!ready) {
    if (ready.error().reaped)
      child->abandon();
    else
      retire_service(std::move(*child), std::move(reader));
    return report_start_failure(main_window, ready.error().message);
  }
  std::thread(echo_service_output, std::move(reader)).detach();

  store_child(app, std::move(*child));
  auto parsed = parse_service_url(*ready);
  if (!parsed) {
    // Shown like a start failure: the window would otherwise say "Starting" for ever.
    return report_start_failure(main_window, cat("bad service URL ", *ready, ": ", parsed.error()));
  }
  const std::string& service_url = *ready;
  add_service_capabilities(app.grants(), service_url);
  store_service_url(app, service_url);
  bring_up_remote_screens(app, service_url, shell_token, start_remote_host);
  start_update_check_thread(app);
  app.run_on_main_thread([main_window, url = service_url, origin = parsed->origin] {
    main_window.app().set_media_origin(origin);
    reopen_team_windows(main_window, url, main_window.app());
  });
}

}  // namespace shell

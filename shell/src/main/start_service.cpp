// The start-up thread: find and launch the local service, wait for its ready
// line, then add the service's capabilities and bring up what needs it.
#include "main/start_service.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "asyncrt/runtime.h"
#include "common/unicode.h"
#include "main/capabilities.h"
#include "main/records.h"
#include "update/update_check.h"
#include "webview/text.h"
#include "windows/windows.h"

extern char** environ;

namespace shell {
namespace {

using webview::cat;
namespace fs = std::filesystem;

constexpr std::string_view kReadyWord = "LUMARETH_READY";
constexpr std::size_t kTailLines = 8;
constexpr std::size_t kReadBuffer = 8192;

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

// Reads one pipe line by line through an 8 KiB buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(LineReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A line without its end; none at the end of the pipe or on a read error.
  std::optional<std::string> next(std::string& error) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.ends_with('\r')) line.pop_back();
        return checked(std::move(line), error);
      }
      std::array<char, kReadBuffer> chunk;
      ssize_t n = ::read(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::strerror(errno);
        return std::nullopt;
      }
      if (n == 0) {
        if (buffer_.empty()) return std::nullopt;
        return checked(std::exchange(buffer_, {}), error);
      }
      buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  static std::optional<std::string> checked(std::string line, std::string& error) {
    if (common::unicode::is_valid_utf8(line)) return line;
    error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  int fd_;
  std::string buffer_;
};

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

struct Launched {
  pid_t pid;
  int stdin_fd, stdout_fd, stderr_fd;
};

std::expected<Launched, std::string> launch_service(const Located& l, const std::string& remote_token,
                                                    const std::string& shell_token) {
  std::error_code ec;
  fs::create_directories(l.data_dir, ec);
  if (ec) return std::unexpected(ec.message());
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::string exe_text = ec ? "" : exe.string();

  std::vector<std::string> env;
  const std::array<std::pair<std::string, std::string>, 7> vars{{{"LUMARETH_DATA_DIR", l.data_dir.string()},
                                                                 {"LUMARETH_UI_DIR", l.ui_dir},
                                                                 {"LUMARETH_EXIT_WITH_STDIN", "1"},
                                                                 {"PORT", "0"},
                                                                 {"LUMARETH_REMOTE_TOKEN", remote_token},
                                                                 {"LUMARETH_SHELL_TOKEN", shell_token},
                                                                 {"LUMARETH_APP_EXE", exe_text}}};
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : vars) replaced = replaced || entry.starts_with(k + "=");
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg1 = "--disable-warning=ExperimentalWarning";
  std::string program = l.program, script = l.script;
  std::array<char*, 4> argv{program.data(), arg1.data(), script.data(), nullptr};

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    return std::unexpected(cat("could not start the Lumareth service (", l.program, "): ", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(cat("could not start the Lumareth service (", l.program, "): ", std::strerror(rc)));
  }
  return Launched{pid, in[1], out[0], err[0]};
}

void capture_service_output(std::shared_ptr<StderrTail> tail, int fd) {
  LineReader reader(fd);
  std::string error;
  while (auto line = reader.next(error)) {
    std::fprintf(stderr, "%s\n", line->c_str());
    std::scoped_lock guard(tail->lock);
    if (tail->lines.size() == kTailLines) tail->lines.pop_front();
    tail->lines.push_back(std::move(*line));
  }
}

void echo_service_output(LineReader reader) {
  std::string error;
  while (auto line = reader.next(error)) std::fprintf(stdout, "%s\n", line->c_str()), std::fflush(stdout);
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
  std::string json = nlohmann::json(message).dump();
  main_window.app().run_on_main_thread([main_window, json] { show_start_failure(main_window, json); });
}

// The service child that the exit path stops; its output now belongs to the
// echo threads.
void store_child(const webview::App& app, pid_t pid, int stdin_fd) {
  Sidecar& sidecar = app.state<Sidecar>();
  std::scoped_lock guard(sidecar.lock);
  sidecar.child.emplace(pid, stdin_fd);
}

void store_service_url(const webview::App& app, const std::string& url) {
  Windows& windows = app.state<Windows>();
  std::scoped_lock guard(windows.service_url_lock);
  windows.service_url = url;
}

// The remote-screens host: started on the shared runtime, the start-up
// thread waiting for it.
void start_remote_screens(const webview::App& app, const RemoteStart& start, const StartRemoteHost& start_remote_host) {
  if (!start_remote_host) {
    std::fprintf(stderr, "paired screens: relaykit's host did not start: this build has no remote-screens host\n");
    return;
  }
  auto started = app.runtime().block_on(
      [](const StartRemoteHost& run,
         const RemoteStart& s) -> asyncrt::Task<std::expected<std::shared_ptr<Remote>, std::string>> {
        co_return run(s);
      }(start_remote_host, start));
  if (!started) {
    std::fprintf(stderr, "paired screens: relaykit's host did not start: %s\n", started.error().c_str());
    return;
  }
  app.state<RemoteState>().set_remote(*started);
}

void start_update_check_thread(const webview::App& app) {
  try {
    std::thread(update_check_loop, app).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Settings → Updates: the update check could not start: %s\n", e.what());
  }
}

// Points the main window at the service (the team windows come with the
// window store).
void reopen_team_windows(const webview::Window& main_window, const std::string& service_url) {
  (void)main_window.load_url(service_url);
}

}  // namespace

void show_start_failure(webview::Window main_window, const std::string& message_json) {
  (void)main_window.eval(cat("document.body.textContent = 'Lumareth could not start: ' + ", message_json, ";"));
}

void start_service(webview::App app, webview::Window main_window, std::string remote_token, std::string shell_token,
                   StartRemoteHost start_remote_host) {
  auto located = locate_service(app);
  if (!located) return report_start_failure(main_window, located.error());
  auto launched = launch_service(*located, remote_token, shell_token);
  if (!launched) return report_start_failure(main_window, launched.error());

  auto tail = std::make_shared<StderrTail>();
  std::thread(capture_service_output, tail, launched->stderr_fd).detach();
  LineReader reader(launched->stdout_fd);
  std::optional<std::string> service_url;
  std::string error;
  while (auto line = reader.next(error)) {
    if (line->size() > kReadyWord.size() && line->starts_with(kReadyWord) && (*line)[kReadyWord.size()] == ' ') {
      service_url = std::string(common::unicode::trim(std::string_view(*line).substr(kReadyWord.size() + 1)));
      break;
    }
    std::fprintf(stdout, "%s\n", line->c_str());
    std::fflush(stdout);
  }
  if (!service_url) {
    ServiceChild child(launched->pid, launched->stdin_fd);
    if (!error.empty()) return report_start_failure(main_window, error);
    child.close_stdin();
    while (::waitpid(launched->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return report_start_failure(main_window, stopped_message(*tail));
  }
  std::thread(echo_service_output, std::move(reader)).detach();

  store_child(app, launched->pid, launched->stdin_fd);
  if (auto parsed = boost::urls::parse_absolute_uri(*service_url); !parsed) {
    std::fprintf(stderr, "bad service URL %s: %s\n", service_url->c_str(), parsed.error().message().c_str());
    return;
  }
  add_service_capabilities(app.grants(), *service_url);
  store_service_url(app, *service_url);
  RemoteStart remote_start{.relay = "",
                           .data_dir = located->data_dir.string(),
                           .service_url = *service_url,
                           .shell_token = shell_token,
                           .target = app.state<RemoteState>().target(),
                           .on_pairing_request = {},
                           .notifier = {}};
  start_remote_screens(app, remote_start, start_remote_host);
  start_update_check_thread(app);
  app.run_on_main_thread([main_window, url = *service_url] { reopen_team_windows(main_window, url); });
}

}  // namespace shell

// The shell with a test driver: after each page load of the main window it
// runs the script named by LUMARETH_TEST_DRIVER (the body of an async
// function that sees `step`, the count of loads so far) and prints
// "step N " with the JSON result. A result with "duplicate" tries to make a
// second window of that label and prints the outcome; one with "exit" ends the program with
// that code; one with "reload" reloads the page; one with "load" loads that
// URL; one with "restart" restarts the program, whose next run sees `run`
// one higher; one with "notify" ([title, body]) or "dialog" ({title,
// message, ok, cancel}) sends a notification or shows a message dialog,
// prints how it went and ends. LUMARETH_TEST_MOCK_CAPTURE=1 gives WebKit fake capture devices;
// LUMARETH_TEST_FAKE_HOST=1 a remote-screens host that only reports its start and stop.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "main/shell_main.h"
#include "webview/plugins.h"

namespace {

// Stands in for the remote-screens host.
class FakeHost : public shell::Host {
 public:
  void set_host_enabled(bool) override {}
  void stop_host() override {
    std::printf("fake host stopped\n");
    std::fflush(stdout);
  }
  bool revoke_screen(const std::string&) override { return false; }
  std::vector<shell::LogEntry> recent_log_entries(std::uint64_t) override { return {}; }
  void on_pairing_answer(webview::App&, const std::string&, bool) override {}
};

std::string driver_script() {
  const char* path = std::getenv("LUMARETH_TEST_DRIVER");
  if (!path) return {};
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main() {
  std::string script = driver_script();
  const char* run_text = std::getenv("LUMARETH_TEST_RUN");
  int run = run_text ? std::atoi(run_text) : 1;
  int step = 0;
  shell::ShellHooks hooks;
  hooks.mock_capture_devices = std::getenv("LUMARETH_TEST_MOCK_CAPTURE") != nullptr;
  if (std::getenv("LUMARETH_TEST_FAKE_HOST")) {
    hooks.start_remote_host =
        [](const shell::RemoteStart& start) -> std::expected<std::shared_ptr<shell::Remote>, std::string> {
      std::printf("fake host started for %s\n", start.service_url.c_str());
      std::fflush(stdout);
      return std::make_shared<shell::Remote>(shell::Remote{std::make_shared<FakeHost>()});
    };
  }
  hooks.on_event = [script, step, run](webview::App& app, const webview::RunEvent& event) mutable {
    if (event.kind == webview::RunEventKind::Exit) {
      std::printf("exit %d\n", event.exit_code);
      std::fflush(stdout);
    }
    if (script.empty() || event.kind != webview::RunEventKind::PageLoaded || event.label != "main") return;
    auto window = app.get_window("main");
    if (!window) return;
    int n = ++step;
    std::string body = "const step = " + std::to_string(n) + ", run = " + std::to_string(run) + ";\n" + script;
    (void)window->call_async(body, [app, window = *window, n, run](std::expected<webview::Json, std::string> result) {
      webview::Json value = result ? *result : webview::Json{{"error", result.error()}};
      std::printf("step %d %s\n", n, value.dump().c_str());
      std::fflush(stdout);
      if (!value.is_object()) return;
      if (value.contains("duplicate")) {
        webview::WindowOptions options;
        options.label = value["duplicate"];
        auto made = app.create_window(options);
        std::printf("duplicate %s\n", made ? "made" : made.error().c_str());
      }
      if (value.contains("exit")) app.exit(value["exit"].get<int>());
      if (value.contains("reload")) (void)window.eval("location.reload()");
      if (value.contains("load")) (void)window.load_url(value["load"].get<std::string>());
      if (value.contains("notify")) {
        webview::notify(app, value["notify"][0], value["notify"][1], [app](std::expected<void, std::string> sent) {
          std::printf("notified %s\n", sent ? "ok" : sent.error().c_str());
          std::fflush(stdout);
          app.exit(0);
        });
      }
      if (value.contains("dialog")) {
        const auto& d = value["dialog"];
        webview::MessageDialog dialog{.title = d["title"],
                                      .message = d["message"],
                                      .ok_label = d["ok"],
                                      .cancel_label = d["cancel"],
                                      .parent_label = "main"};
        webview::show_message(app, dialog, [app](bool ok) {
          std::printf("answered %s\n", ok ? "ok" : "cancel");
          std::fflush(stdout);
          app.exit(0);
        });
      }
      if (value.contains("restart")) {
        setenv("LUMARETH_TEST_RUN", std::to_string(run + 1).c_str(), 1);
        app.restart();
      }
    });
  };
  return shell::shell_main(std::move(hooks));
}

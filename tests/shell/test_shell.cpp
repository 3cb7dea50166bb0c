// The shell with a test driver: after each page load of the main window it
// runs the script named by LUMARETH_TEST_DRIVER (the body of an async
// function that sees `step`, the count of loads so far) and prints
// "step N " with the JSON result. A result with "exit" ends the program with
// that code; one with "reload" reloads the page; one with "load" loads that
// URL. LUMARETH_TEST_MOCK_CAPTURE=1 gives WebKit fake capture devices.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "main/shell_main.h"

namespace {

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
  int step = 0;
  shell::ShellHooks hooks;
  hooks.mock_capture_devices = std::getenv("LUMARETH_TEST_MOCK_CAPTURE") != nullptr;
  hooks.on_event = [script, step](webview::App& app, const webview::RunEvent& event) mutable {
    if (event.kind == webview::RunEventKind::Exit) {
      std::printf("exit %d\n", event.exit_code);
      std::fflush(stdout);
    }
    if (script.empty() || event.kind != webview::RunEventKind::PageLoaded || event.label != "main") return;
    auto window = app.get_window("main");
    if (!window) return;
    int n = ++step;
    std::string body = "const step = " + std::to_string(n) + ";\n" + script;
    (void)window->call_async(body, [app, window = *window, n](std::expected<webview::Json, std::string> result) {
      webview::Json value = result ? *result : webview::Json{{"error", result.error()}};
      std::printf("step %d %s\n", n, value.dump().c_str());
      std::fflush(stdout);
      if (!value.is_object()) return;
      if (value.contains("exit")) app.exit(value["exit"].get<int>());
      if (value.contains("reload")) (void)window.eval("location.reload()");
      if (value.contains("load")) (void)window.load_url(value["load"].get<std::string>());
    });
  };
  return shell::shell_main(std::move(hooks));
}

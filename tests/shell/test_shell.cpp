// The shell with a test driver: after each page load of the main window it
// runs the script named by LUMARETH_TEST_DRIVER (the body of an async
// function that sees `step`, the count of loads so far) and prints
// "step N " with the JSON result. A result with "duplicate" tries to make a
// second window of that label and prints the outcome; one with "exit" ends the program with
// that code; one with "reload" reloads the page; one with "load" loads that
// URL; one with "restart" restarts the program, whose next run sees `run`
// one higher; one with "notify" ([title, body]) or "dialog" ({title,
// message, ok, cancel, cancelDefault}) sends a notification or shows a message dialog,
// prints how it went and ends. One with "hideThenForward" hides the main window,
// answers a second start as the shell does and prints whether the window became
// visible; one with "probeRelease" opens and closes a window and prints whether
// its content manager was released. LUMARETH_TEST_MOCK_CAPTURE=1 gives WebKit fake capture devices;
// LUMARETH_TEST_OFFLINE_HOST=1 a remote-screens host that never connects to a relay,
// whose events it prints ("host event requested ID", "host event ended ID OUTCOME",
// "host event paired NAME"). With LUMARETH_TEST_CONTROL=1 it reads commands from
// standard input, one JSON object a line: {"pair": {"name", "code", "ttlMs"}} puts a
// pairing request with a known code into the offline host as a tablet's would be
// (printing "pairing asked ID"); {"notice": [title, body]} calls the notifier the
// host was given; {"exit": code} ends the program; for the real host,
// {"enable": B} switches remote access, {"allow": ID} allows a pairing request as
// the prompt would, and {"status": true} prints "remote status JSON" (connected,
// error, generation, heldBytes, outgoingBytes); the real host then prints "remote
// host started" and its events as the offline host's are, "host event connected" and
// "host event disconnected ERROR" too, LUMARETH_TEST_RELAY_LIVENESS_MS and
// LUMARETH_TEST_LINK_HELD_BYTES shorten its liveness limit and what its link holds, and
// LUMARETH_TEST_RELAY names its relay as it stands (plain http beyond the loopback too). LUMARETH_TEST_NOTICE_AT_EXIT=1
// shows a notice once the event loop has ended. LUMARETH_TEST_REPORT_LOADS=1 prints
// "page loaded URL" at each load of the main window, running no script in it (the
// start-up benchmark's mark). Without the offline host, the shell
// starts its real host when LUMARETH_RELAY is set (a fake relay on the loopback) and
// none otherwise, so that no test can reach the built-in relay.
// Built as lumareth-update-test-shell, it trusts the update tests' throwaway key and
// CA and reads its one feed URL from LUMARETH_TEST_UPDATE_FEED.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/clock.h"
#include "host/file_store.h"
#include "host/pairing_exchange.h"
#include "main/desktop_notices.h"
#include "main/records.h"
#include "main/shell_main.h"
#include "webview/platform.h"
#include "webview/plugins.h"
#ifdef LUMARETH_TEST_UPDATE_SETTINGS
#include "update_test_settings.h"
#endif

namespace {

// The notifier the shell gave the offline host.
struct GivenNotifier {
  std::mutex lock;  // guards notifier
  shell::Notifier notifier;
} given_notifier;

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

asyncrt::Task<void> print_host_events(asyncrt::BroadcastReceiver<relaykit::HostEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == asyncrt::RecvError::Kind::Closed) co_return;
      continue;
    }
    if (auto* asked = std::get_if<relaykit::HostEvent::PairingRequested>(&event->value))
      print_line("host event requested " + asked->request.id);
    if (auto* ended = std::get_if<relaykit::HostEvent::PairingEnded>(&event->value))
      print_line("host event ended " + ended->id + " " + ended->outcome);
    if (auto* paired = std::get_if<relaykit::HostEvent::Paired>(&event->value))
      print_line("host event paired " + paired->screen.name);
    if (std::holds_alternative<relaykit::HostEvent::Connected>(event->value)) print_line("host event connected");
    if (auto* lost = std::get_if<relaykit::HostEvent::Disconnected>(&event->value))
      print_line("host event disconnected " + lost->error.value_or(""));
  }
}

// The real host, with the limits the environment shortens, its events printed.
std::expected<std::shared_ptr<shell::Remote>, relaykit::StoreError> start_adjusted_host(shell::RemoteStart start,
                                                                                        asyncrt::Executor executor) {
  // The shell takes plain http only for a relay on the loopback; a test's own network
  // puts the relay elsewhere.
  if (const char* relay = std::getenv("LUMARETH_TEST_RELAY")) start.relay = relay;
  start.adjust_config = [](relaykit::HostConfig& config) {
    if (const char* liveness = std::getenv("LUMARETH_TEST_RELAY_LIVENESS_MS"))
      config.relay_timings.liveness_limit = std::chrono::milliseconds(std::atoll(liveness));
    if (const char* held = std::getenv("LUMARETH_TEST_LINK_HELD_BYTES"))
      config.link_limits.held_bytes = static_cast<std::size_t>(std::atoll(held));
  };
  auto remote = shell::start_remote_host(start, executor);
  if (remote) {
    asyncrt::spawn(executor, print_host_events(relaykit::subscribe_host_events(*(*remote)->host)));
    print_line("remote host started");
  }
  return remote;
}

void print_remote_status(relaykit::Host& host) {
  webview::Json status = webview::Json::object();
  host.with_link([&](const relaykit::RelayLink& link) {
    status["connected"] = link.connected;
    status["error"] = link.error ? webview::Json(*link.error) : webview::Json();
    status["generation"] = link.generation;
    status["heldBytes"] = link.load ? link.load->held->held() : 0;
    status["outgoingBytes"] = link.writer ? link.writer->queued_bytes() : 0;
  });
  print_line("remote status " + status.dump());
}

// The remote-screens host itself on the data folder, switched off so that it
// never reaches for a relay: the shell's start and exit path drive it as
// they would drive the one the shell starts.
std::expected<std::shared_ptr<shell::Remote>, relaykit::StoreError> start_offline_host(const shell::RemoteStart& start,
                                                                                       asyncrt::Executor executor) {
  relaykit::HostConfig config;
  config.relay = "http://127.0.0.1:9";
  config.product = "lumareth";
  config.name = "test computer";
  config.platform = "linux";
  config.start_disabled = true;
  config.store = std::make_shared<relaykit::FileStore>(std::filesystem::path(start.data_dir) / "remote");
  auto host = relaykit::start_relay_host(std::move(config), executor);
  if (!host) return std::unexpected(std::move(host.error()));
  asyncrt::spawn(executor, print_host_events(relaykit::subscribe_host_events(**host)));
  {
    std::scoped_lock guard(given_notifier.lock);
    given_notifier.notifier = start.notifier;
  }
  std::printf("offline host started for %s\n", start.service_url.c_str());
  std::fflush(stdout);
  return std::make_shared<shell::Remote>(
      shell::Remote{.ticket = {}, .host = *host, .changes = shell::new_change_counter()});
}

std::expected<std::shared_ptr<shell::Remote>, relaykit::StoreError> start_no_host(const shell::RemoteStart&,
                                                                                  asyncrt::Executor) {
  return std::unexpected(
      relaykit::StoreError{relaykit::StoreError::Kind::Other, "this test run has no remote-screens host", {}});
}

// A pairing request as a tablet's reaches the person: its code known, the
// host waiting for the answer (and giving up after ttlMs when given).
void ask_to_pair(relaykit::Host& host, const webview::Json& request) {
  static std::atomic<int> count{0};
  relaykit::PendingPairing pairing;
  pairing.id = "pairing-" + std::to_string(++count);
  pairing.screen_id = "screen-" + std::to_string(count);
  pairing.name = request.value("name", "");
  pairing.platform = "ios";
  pairing.screen_key = relaykit::Bytes(65, 4);
  pairing.host_nonce = relaykit::Bytes(32, 0);
  pairing.code = request.value("code", "123456");
  pairing.at = relaykit::now_ms();
  host.with_link([&](relaykit::RelayLink& link) { link.pairings.push_back(pairing); });
  if (request.contains("ttlMs"))
    asyncrt::spawn(host.executor, relaykit::expire_pairing(host.weak(), pairing.id,
                                                           std::chrono::milliseconds(request.at("ttlMs").get<int>())));
  print_line("pairing asked " + pairing.id);
  relaykit::send_host_event(
      host, relaykit::HostEvent{relaykit::HostEvent::PairingRequested{*relaykit::to_pairing_request(pairing)}});
}

void follow_control(webview::App app) {
  for (std::string line; std::getline(std::cin, line);) {
    auto command = webview::Json::parse(line, nullptr, false);
    if (!command.is_object()) continue;
    if (command.contains("pair")) {
      if (auto remote = app.state<shell::RemoteState>().remote()) ask_to_pair(*remote->host, command["pair"]);
    }
    if (command.contains("notice")) {
      std::scoped_lock guard(given_notifier.lock);
      if (given_notifier.notifier) given_notifier.notifier(shell::Notice{command["notice"][0], command["notice"][1]});
    }
    if (command.contains("exit")) app.exit(command["exit"].get<int>());
    // "remote host started" comes just before the shell keeps the host.
    auto remote = app.state<shell::RemoteState>().remote();
    for (int i = 0;
         !remote && i < 500 && (command.contains("enable") || command.contains("allow") || command.contains("status"));
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      remote = app.state<shell::RemoteState>().remote();
    }
    if (!remote) continue;
    if (command.contains("enable")) relaykit::set_host_enabled(*remote->host, command["enable"].get<bool>());
    if (command.contains("allow")) {
      (void)relaykit::on_pairing_answer(*remote->host, command["allow"].get<std::string>(),
                                        relaykit::PairingAnswer::Allow);
    }
    if (command.contains("status")) print_remote_status(*remote->host);
  }
}

bool host_is_stopping(const webview::App& app) {
  auto remote = app.state<shell::RemoteState>().remote();
  if (!remote) return false;
  return remote->host->with_link([](const relaykit::RelayLink& link) { return link.stopping; });
}

// Opens a window, closes it and reports whether its content manager goes
// with it (waiting for that up to 30 s).
void probe_release(webview::App app) {
  webview::WindowOptions options;
  options.label = "probe";
  auto window = app.create_window(options);
  if (!window) return;
  struct Probe {
    gpointer content;
    gint64 deadline;
    webview::App app;
  };
  auto* probe = new Probe{webkit_web_view_get_user_content_manager(webview::platform_webview(*window)),
                          g_get_monotonic_time() + 30 * G_USEC_PER_SEC, app};
  g_object_add_weak_pointer(G_OBJECT(probe->content), &probe->content);
  (void)window->close();
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Probe*>(data);
        if (p->content && g_get_monotonic_time() < p->deadline) return G_SOURCE_CONTINUE;
        std::printf("content manager released %s\n", p->content ? "no" : "yes");
        std::fflush(stdout);
        p->app.exit(0);
        if (p->content) g_object_remove_weak_pointer(G_OBJECT(p->content), &p->content);
        delete p;
        return G_SOURCE_REMOVE;
      },
      probe);
}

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
#ifdef LUMARETH_TEST_UPDATE_SETTINGS
  hooks.adjust_context = apply_update_test_settings;
#endif
  if (std::getenv("LUMARETH_TEST_OFFLINE_HOST"))
    hooks.start_remote_host = start_offline_host;
  else if (!std::getenv("LUMARETH_RELAY"))
    hooks.start_remote_host = start_no_host;
  else if (std::getenv("LUMARETH_TEST_CONTROL"))
    hooks.start_remote_host = start_adjusted_host;
  bool control = std::getenv("LUMARETH_TEST_CONTROL") != nullptr;
  bool notice_at_exit = std::getenv("LUMARETH_TEST_NOTICE_AT_EXIT") != nullptr;
  bool report_loads = std::getenv("LUMARETH_TEST_REPORT_LOADS") != nullptr;
  hooks.on_event = [script, step, run, control, notice_at_exit, report_loads](webview::App& app,
                                                                              const webview::RunEvent& event) mutable {
    if (event.kind == webview::RunEventKind::Ready && control) std::thread(follow_control, app).detach();
    if (event.kind == webview::RunEventKind::Exit && notice_at_exit)
      shell::notify_desktop(app, {"Lumareth: a tablet was paired", "Late tab can now work on Lumareth."});
    if (event.kind == webview::RunEventKind::Exit) {
      if (host_is_stopping(app)) std::printf("offline host stopped\n");
      std::printf("exit %d\n", event.exit_code);
      std::fflush(stdout);
    }
    if (report_loads && event.kind == webview::RunEventKind::PageLoaded && event.label == "main")
      print_line("page loaded " + event.url);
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
        auto handed =
            webview::notify(app, value["notify"][0], value["notify"][1], [app](std::expected<void, std::string> sent) {
              std::printf("notified %s\n", sent ? "ok" : sent.error().c_str());
              std::fflush(stdout);
              app.exit(0);
            });
        if (!handed) {
          std::printf("notified %s\n", handed.error().c_str());
          app.exit(0);
        }
      }
      if (value.contains("dialog")) {
        const auto& d = value["dialog"];
        webview::MessageDialog dialog{.title = d.at("title"),
                                      .message = d.at("message"),
                                      .ok_label = d.at("ok"),
                                      .cancel_label = d.at("cancel"),
                                      .parent_label = "main",
                                      .cancel_is_default = d.value("cancelDefault", false)};
        webview::show_message(app, dialog, [app](bool ok) {
          std::printf("answered %s\n", ok ? "ok" : "cancel");
          std::fflush(stdout);
          app.exit(0);
        });
      }
      if (value.contains("hideThenForward")) {
        gtk_widget_hide(GTK_WIDGET(webview::platform_window(window)));
        webview::App forwarded = app;
        shell::bring_main_forward(forwarded, {}, "");
        // The forward's window requests are carried out on the main loop.
        app.run_on_main_thread([window] {
          std::printf("visible after a second start %d\n", window.is_visible().value_or(true) ? 1 : 0);
          std::fflush(stdout);
          window.app().exit(0);
        });
      }
      if (value.contains("probeRelease")) probe_release(app);
      if (value.contains("restart")) {
        setenv("LUMARETH_TEST_RUN", std::to_string(run + 1).c_str(), 1);
        app.restart();
      }
    });
  };
  return shell::shell_main(std::move(hooks));
}

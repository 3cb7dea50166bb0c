// Start-up, setup, exit and the second start of the desktop shell.
#include "main/shell_main.h"

#include <pthread.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/heap_settings.h"
#include "config/shell_context.h"
#include "main/capabilities.h"
#include "main/invoke_handler.h"
#include "main/records.h"
#include "main/start_service.h"
#include "update/updates.h"
#include "webview/platform.h"
#include "webview/plugins.h"
#include "windows/placement.h"
#include "windows/window_tracking.h"
#include "windows/windows.h"
#include "windows/windows_file.h"

namespace shell {
namespace {

// Starts the shell, runs its event loop and shuts it down. shell_main registers the plugins,
// shared records and callbacks before it builds the application, because setup_hook and
// exit_handler look the records up through app.state. setup_hook restores the main window and
// starts the service on a thread of its own. exit_handler saves the windows, stops the host and
// then ends the service child.
constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

// Builds the configuration on a thread with an 8 MiB stack, as the large
// generated routine needs.
struct ConfigJob {
  // Stays empty when the build threw; error then holds the message.
  std::optional<webview::ShellContext> context;
  std::string error;
};

void* build_config(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  // Caught inside the thread, because an exception that leaves a thread's start routine ends the
  // program.
  try {
    job->context = build_shell_context(builtin_assets());
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

// Returns 0 with out filled, or prints the reason and returns 101 as the exit code.
int configuration(std::optional<webview::ShellContext>& out) {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_config, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code and does not set errno, so rc itself goes to strerror.
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  // The job lives on this function's stack, so the thread must have ended before the result is
  // read or the function returns.
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated configuration failed during creation: %s\n", job.error.c_str());
    return 101;
  }
  out = std::move(job.context);
  return 0;
}

webview::Plugin speech_plugin() {
  // Only the webview-ready hook is set, so enable_media_stream is all that this plugin does.
  return webview::Plugin{.name = "tessavar-speech",
                         .setup = {},
                         .on_webview_ready = enable_media_stream,
                         .cleanup = {},
                         .on_exit_begins = {}};
}

webview::WindowOptions main_window_options(const std::optional<Geo>& saved, const webview::App& app,
                                           const std::string& title) {
  webview::WindowOptions o{.label = "main", .url = webview::PageUrl::asset("index.html"), .title = title};
  place_window(o, saved, monitor_areas(app));
  return o;
}

}  // namespace

int shell_main(ShellHooks hooks) {
  common::keep_heap_for_large_messages();
  webview::Builder builder;
  builder.plugin(webview::single_instance(bring_main_forward))
      .plugin(webview::opener())
      .plugin(webview::dialog())
      .plugin(webview::notification())
      .plugin(webview::updater())
      .plugin(speech_plugin());
  builder.manage(std::make_shared<Sidecar>()).manage(std::make_shared<Windows>());
  std::string remote_token = new_token();
  std::string shell_token = new_token();
  builder.manage(std::make_shared<RemoteState>(std::move(remote_token), std::move(shell_token)));
  builder.invoke_handler(invoke_handler).setup(setup_hook);
  builder.media_policy(may_capture_media).mock_capture_devices(hooks.mock_capture_devices);
  // Both hooks are copied out here because hooks is moved into the shared record below, before
  // they are used.
  auto on_event = hooks.on_event;
  auto adjust_context = hooks.adjust_context;
  // The default is filled in before the move, so setup_hook finds a start function in the record.
  if (!hooks.start_remote_host) hooks.start_remote_host = start_remote_host;
  builder.manage(std::make_shared<ShellHooks>(std::move(hooks)));

  std::optional<webview::ShellContext> context;
  if (int rc = configuration(context); rc != 0) return rc;
  if (adjust_context) adjust_context(*context);
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "error while building Lumareth: %s\n", app.error().c_str());
    return 101;
  }
  // The shell's own handler runs first, so on an Exit event the hook is called after the shutdown
  // work.
  return app->run([on_event](webview::App& a, const webview::RunEvent& event) {
    exit_handler(a, event);
    if (on_event) on_event(a, event);
  });
}

std::expected<void, std::string> setup_hook(webview::App& app) {
  std::string version = app.context().package.version.to_string();
  auto reason = not_installable_reason();
  // Registered before the window is created, so the record is there by the time a page can ask for
  // it.
  app.manage(std::make_shared<Updates>(first_update_record(version, reason)));

  Windows& windows = app.state<Windows>();
  // The path has to be set before load_at_setup, which is given nothing but this record.
  if (auto dir = app.app_data_dir()) windows.set_path(*dir / "windows.json");
  std::optional<Geo> saved = load_at_setup(windows);

  auto main_window = app.create_window(main_window_options(saved, app, app.context().config.product_name));
  // Ends the setup before the service thread is started.
  if (!main_window) return std::unexpected(main_window.error());
  watch_window(app, *main_window);

  RemoteState& remote = app.state<RemoteState>();
  std::string remote_token = remote.remote_token;
  std::string shell_token = remote.shell_token;
  StartRemoteHost start_host = app.state<ShellHooks>().start_remote_host;
  try {
    // The thread gets its own copies of the handles and tokens and is never joined, so it must not
    // rely on anything local to this function. A thread that cannot be started throws
    // system_error, which ends the program with 101.
    std::thread(start_service, app, *main_window, std::move(remote_token), std::move(shell_token),
                std::move(start_host))
        .detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::exit(101);
  }
  return {};
}

void exit_handler(webview::App& app, const webview::RunEvent& event) {
  if (event.kind != webview::RunEventKind::Exit) return;
  // Comes first, so that the save can proceed while the steps below wait for the service.
  save_windows_at_exit(app);
  // The host is missing when the exit comes before the start-up thread has stored one.
  if (auto remote = app.state<RemoteState>().remote(); remote && remote->host) relaykit::stop_host(*remote->host);
  Sidecar& sidecar = app.state<Sidecar>();
  // The guard lasts for the whole branch, the sleep included. The child is taken out of the slot,
  // so whoever locks it next finds it empty.
  if (std::scoped_lock guard(sidecar.lock); sidecar.child) {
    std::optional<common::ChildProcess> child = std::exchange(sidecar.child, std::nullopt);
    child->close_input();
    // The full 800 ms pass even if the service ends sooner, as nothing here checks for that.
    std::this_thread::sleep_for(kServiceGrace);
    child->kill_and_reap();
  }
  // The last save went to the disk meanwhile; a disk slower than the bound
  // costs the last place, not the end of the program.
  (void)wait_for_windows_saves(app.state<Windows>(), kExitSaveWait);
}

// Runs for a second start of the shell, whose two further values are ignored.
void bring_main_forward(webview::App& app, const std::vector<std::string>&, const std::string&) {
  auto main_window = app.get_window("main");
  if (!main_window) return;
  (void)main_window->unminimize();
  (void)main_window->set_focus();
}

void enable_media_stream(webview::Window& window) {
  // WebKitGTK objects may be touched on the main thread only. The window handle is captured by
  // copy, as the call may run after this function has returned.
  window.app().run_on_main_thread([window] {
    WebKitWebView* view = webview::platform_webview(window);
    if (!view) return;
    if (WebKitSettings* settings = webkit_web_view_get_settings(view))
      webkit_settings_set_enable_media_stream(settings, TRUE);
  });
}

bool may_capture_media(const webview::App& app, const std::string& page_url) {
  std::optional<std::string> service_url = app.state<Windows>().service_url();
  // Until a service URL is recorded, every capture request is refused.
  if (!service_url) return false;
  auto service = service_origin(*service_url);
  auto page = service_origin(page_url);
  // Both origins must be there and be equal; two that could not be read do not count as a match.
  return service && page && *service == *page;
}

}  // namespace shell

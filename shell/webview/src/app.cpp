// The application: building, shared records, the event loop, exit and restart.
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core.h"
#include "paths.h"
#include "webview/plugins.h"

namespace webview {
namespace {

// Packaging writes the kind of package over the text after the '=' (and
// keeps the NUL bytes that follow as its end).
volatile const char kPackageKindMarker[64] = "LUMARETH_PACKAGE_KIND=";

// The program to start again: an AppImage's own file (the running program
// lives in its mount, which goes away), else the program file.
std::filesystem::path restart_program(const AppCore& core) {
  // The variable is inherited by child processes, so another AppImage that launched this program
  // may have set it. It counts only if this program is packaged that way, and only as an absolute
  // path, which does not depend on the working directory.
  const char* image = std::getenv("APPIMAGE");
  if (package_kind() == "appimage" && image && std::filesystem::path(image).is_absolute()) return image;
  return core.exe_path;
}

std::vector<std::string> read_cmdline() {
  // The kernel ends each argument with a NUL, so splitting there keeps spaces and empty arguments
  // intact. An unreadable file gives an empty list, which the restart in run() allows for.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace

WindowRecord* AppCore::find(const std::string& label) {
  auto found = windows.find(label);
  return found == windows.end() ? nullptr : found->second.get();
}

WindowRecord* AppCore::find(const SignalData& signal) {
  // A label can be used again after its window closes. The serial tells the two apart, so a late
  // signal of the old window does not reach the new one.
  WindowRecord* record = find(signal.label);
  return record && record->serial == signal.serial ? record : nullptr;
}

void AppCore::emit(const RunEvent& event) {
  // Registered listeners hear an event before the program's own callback, which is unset until
  // run() stores it. The App built here shares ownership, so the core outlives the callback.
  if (events_stopped) return;
  deliver_run_event(events, event);
  if (!on_event) return;
  App app(shared_from_this());
  on_event(app, event);
}

namespace {

// How long an exit waits for the window system's events of the moment.
constexpr guint kExitSettleMs = 500;

// Each source ends the loop and takes the other one away.
gboolean end_loop_when_settled(gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  // Returning G_SOURCE_REMOVE drops this source, so its id is zeroed first; run() would otherwise
  // remove an id that no longer exists. Clearing the other id keeps the timer from firing on a
  // loop that has ended.
  core->quit_when_settled = 0;
  g_clear_handle_id(&core->quit_anyway, g_source_remove);
  g_main_loop_quit(core->loop);
  return G_SOURCE_REMOVE;
}

gboolean end_loop_anyway(gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  core->quit_anyway = 0;
  g_clear_handle_id(&core->quit_when_settled, g_source_remove);
  g_main_loop_quit(core->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

// The loop ends once the window system's events that came before the
// request are handled and the places they settle reported: the exit path
// then reads where the windows are, not where they were some events ago.
// A loop too busy to come to that ends after kExitSettleMs all the same.
void AppCore::request_exit(int code) {
  // The event goes out on every request and the latest code wins, but the wait is started once: a
  // non-zero quit_anyway means it is already running. Before run() has made the loop there is
  // nothing to end, so only code and event take effect.
  if (loop_ended) return;
  exit_code = code;
  emit({.kind = RunEventKind::ExitRequested, .exit_code = code});
  if (!loop || quit_anyway) return;
  // Waits until the display server has worked through the requests sent so far, so that the events
  // they cause are in before the idle source gets its turn.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
  // Low priority makes this run only when no more urgent source is ready, that is, after the
  // pending window events. The timer below has default priority, so steady work of lower urgency
  // cannot hold it back.
  quit_when_settled = g_idle_add_full(G_PRIORITY_LOW, end_loop_when_settled, this, nullptr);
  quit_anyway = g_timeout_add(kExitSettleMs, end_loop_anyway, this);
}

// ---- App ----------------------------------------------------------------

bool App::manage_any(std::type_index type, std::any value) const {
  std::scoped_lock guard(core_->records_lock);
  // The first value of a type stays: a second one is not stored and the answer is false.
  // References handed out by state_any depend on values not being replaced.
  return core_->records.emplace(type, std::move(value)).second;
}

const std::any& App::state_any(std::type_index type) const {
  // The lock covers the lookup only. Whoever changes the value behind the reference has to guard
  // it separately.
  std::scoped_lock guard(core_->records_lock);
  auto found = core_->records.find(type);
  if (found == core_->records.end()) {
    std::fprintf(stderr, "state not managed for type %s\n", type.name());
    std::abort();
  }
  return found->second;  // records are never removed, so the reference stays valid
}

// Gives a copy of the stored any, or an empty one for an unknown type, where state_any ends the
// program.
std::any App::try_state_any(std::type_index type) const {
  std::scoped_lock guard(core_->records_lock);
  auto found = core_->records.find(type);
  return found == core_->records.end() ? std::any{} : found->second;
}

const ShellContext& App::context() const { return core_->context; }
GrantTable& App::grants() const { return core_->context.grants; }
asyncrt::Runtime& App::runtime() const { return *core_->runtime; }

bool App::run_on_main_thread(std::function<void()> job) const {
  // After the loop has ended nothing would run the job, so it is turned down and the caller learns
  // of it. While the loop runs, a call on the main thread runs the job before returning; from
  // another thread it is queued.
  if (core_->loop_ended) return false;
  // GLib passes a bare pointer along, so the job lives on the heap. The destroy callback frees it,
  // and GLib calls that whether the job ran or its source was dropped.
  auto* boxed = new std::function<void()>(std::move(job));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One run only: a job invoked directly would be repeated without end if this asked to
        // continue.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

bool App::run_on_main_thread_after(std::chrono::milliseconds delay, std::function<void()> job) const {
  if (core_->loop_ended) return false;
  auto* boxed = new std::function<void()>(std::move(job));
  // A negative delay becomes 0 and one too long for guint becomes the longest possible, instead of
  // wrapping round. Even with 0 the job waits for the loop and does not run inside this call.
  auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

std::optional<Window> App::get_window(const std::string& label) const {
  // The window map belongs to the main thread and has no lock, so another thread gets the same
  // answer as for an unknown label.
  if (!core_->on_main_thread() || !core_->find(label)) return std::nullopt;
  return Window(*this, label);
}

// Off the main thread the list is empty, which does not mean that no window is open.
std::vector<Window> App::windows() const {
  std::vector<Window> out;
  if (!core_->on_main_thread()) return out;
  for (const auto& [label, record] : core_->windows) out.emplace_back(*this, label);
  return out;
}

std::expected<std::vector<Monitor>, std::string> App::available_monitors() const {
  if (!core_->on_main_thread()) return std::unexpected("not on the main thread");
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::unexpected("no display");
  std::vector<Monitor> out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle r, work;
    gdk_monitor_get_geometry(m, &r);
    gdk_monitor_get_workarea(m, &work);
    // GTK 3 scales are whole numbers. With scale 2, a monitor of 1920 by 1080 at x 1920 is
    // reported as 3840 by 2160 at x 3840.
    int scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    // GDK reports logical pixels; the layer speaks physical ones.
    out.push_back({.name = model ? model : "",
                   .x = r.x * scale,
                   .y = r.y * scale,
                   .width = r.width * scale,
                   .height = r.height * scale,
                   .scale = static_cast<double>(scale),
                   .work_x = work.x * scale,
                   .work_y = work.y * scale,
                   .work_width = work.width * scale,
                   .work_height = work.height * scale,
                   .primary = static_cast<bool>(gdk_monitor_is_primary(m))});
  }
  return out;
}

void App::set_media_origin(const std::string& origin) const {
  // Does nothing off the main thread. The guard is installed again in every open window, so the
  // new origin does not wait for the next window.
  if (!core_->on_main_thread()) return;
  core_->media_origin = origin;
  for (auto& [label, record] : core_->windows) install_media_guard(*core_, *record);
}

void App::exit(int code) const {
  // The job holds its own share of the core, so the core lives until the job has run even if this
  // App is gone by then.
  auto core = core_;
  run_on_main_thread([core, code] { core->request_exit(code); });
}

bool App::restart() const {
  // Set before the request is queued, because the main thread may end the loop and read the flag
  // before this call returns. It is taken back when the loop has already ended, and false tells
  // the caller that no restart was asked for.
  core_->restart_requested = true;
  auto core = core_;
  bool asked = run_on_main_thread([core] { core->request_exit(0); });
  if (!asked) core_->restart_requested = false;
  return asked;
}

std::expected<std::filesystem::path, std::string> App::app_data_dir() const {
  // Only names the folder; it is not created here.
  auto base = paths::xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return std::unexpected("no home directory to hold the application data");
  return *base / core_->context.config.identifier;
}

std::expected<std::filesystem::path, std::string> App::resource_dir() const {
  if (core_->exe_path.empty()) return std::unexpected("the program's own path is unknown");
  std::filesystem::path folder = core_->exe_path.parent_path();
  // An installed program in /usr/bin with the package name "demo" finds its resources in
  // /usr/lib/demo; anywhere else they lie beside the program file.
  if (folder == "/usr/bin" || folder == "/usr/local/bin")
    return folder.parent_path() / "lib" / core_->context.package.package_name;
  return folder;
}

std::optional<std::string> package_kind() {
  // The prefix is 22 characters without its closing NUL, which leaves 42 of the 64 bytes for the
  // kind. The loop stops at the array's end as well, so a kind that fills it needs no NUL. The
  // marker is volatile so that the bytes in the file are read, not the initial text known when
  // compiling.
  constexpr std::size_t prefix = sizeof("LUMARETH_PACKAGE_KIND=") - 1;
  std::string kind;
  for (std::size_t i = prefix; i < sizeof(kPackageKindMarker) && kPackageKindMarker[i] != '\0'; ++i)
    kind += kPackageKindMarker[i];
  if (kind.empty()) return std::nullopt;
  return kind;
}

int App::run(std::function<void(App&, const RunEvent&)> on_event) {
  AppCore& core = *core_;
  core.on_event = std::move(on_event);
  core.main_thread = std::this_thread::get_id();
  // The loop must exist before the job below: GLib may run that job at once on this thread, and a
  // failed setup hook then calls request_exit, which starts no wait without a loop.
  core.loop = g_main_loop_new(nullptr, FALSE);
  run_on_main_thread([weak = std::weak_ptr(core_)] {
    auto core = weak.lock();
    if (!core) return;
    core->emit({.kind = RunEventKind::Ready});
    // The setup hook runs after the Ready event. If it fails, the program still leaves by the
    // normal exit path, with status 101.
    if (core->setup) {
      App app(core);
      if (auto done = core->setup(app); !done) {
        std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
        core->request_exit(101);
      }
    }
  });
  // Signals that end the program end it through the exit path.
  std::vector<guint> signal_sources;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib calls this from the loop, not from inside the signal handler, so request_exit may
    // allocate and emit events. The source stays, so later signals do not fall back to ending the
    // process at once.
    signal_sources.push_back(g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<AppCore*>(data)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        &core));
  }
  g_main_loop_run(core.loop);
  // Set first, so that from here on jobs and exit requests are turned down instead of being left
  // on a loop nobody runs.
  core.loop_ended = true;
  // The timers and signal sources hold a bare pointer to the core and sit in the default context,
  // which outlives this loop, so they are removed here.
  g_clear_handle_id(&core.quit_when_settled, g_source_remove);
  g_clear_handle_id(&core.quit_anyway, g_source_remove);
  for (guint source : signal_sources) g_source_remove(source);
  // Plug-ins are told before the Exit event, whose handlers may take their time. Their cleanup
  // comes later, when the windows are gone.
  for (Plugin& p : core.plugins)
    if (p.on_exit_begins) p.on_exit_begins();
  int code = core.exit_code;
  core.emit({.kind = RunEventKind::Exit, .exit_code = code});
  // The Exit event is the last one: anything emitted while windows and plug-ins are taken down is
  // dropped.
  core.events_stopped = true;
  core.events.clear();
  // Handlers go first, so that tearing the windows down reports nothing.
  for (auto& [label, record] : core.windows) record->handlers.clear();
  // The map is moved out before the widgets are destroyed, so code that runs during the
  // destruction and looks up a label finds no record.
  auto windows = std::move(core.windows);
  for (auto& [label, record] : windows) {
    if (record->window) gtk_widget_destroy(record->window);
  }
  windows.clear();
  for (Plugin& p : core.plugins)
    if (p.cleanup) p.cleanup();
  // Comes after windows and plug-ins are cleaned up, because a successful execv replaces the
  // process and runs no destructors.
  if (std::filesystem::path program = restart_program(core); core.restart_requested && !program.empty()) {
    std::vector<char*> argv;
    // These pointers refer to the strings in core.argv, which stay alive up to the call. The new
    // start gets the original arguments, or just the program's path if none could be read.
    for (std::string& a : core.argv) argv.push_back(a.data());
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    // Text still in stdio buffers would be lost when the process is replaced.
    std::fflush(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only if execv failed; the program then ends normally with its exit code.
    std::fprintf(stderr, "the program could not start again: %s\n", std::strerror(errno));
  }
  g_clear_pointer(&core.loop, g_main_loop_unref);
  return code;
}

// ---- Builder ------------------------------------------------------------

Builder::Builder() = default;
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

// The order of these calls is the order in which build() sets the plug-ins up and run() later
// notifies and cleans them.
Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(std::function<bool(App&, Invoke&)> handler) {
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(std::function<std::expected<void, std::string>(App&)> hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::media_policy(MediaPolicy policy) {
  media_ = std::move(policy);
  return *this;
}
Builder& Builder::mock_capture_devices(bool on) {
  mock_capture_ = on;
  return *this;
}

// Moves the builder's contents into the core, so a builder serves for one build.
std::expected<App, std::string> Builder::build(ShellContext context) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("the window system could not be opened (no display?)");
  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  core->plugins = std::move(plugins_);
  core->invoke = std::move(invoke_);
  core->setup = std::move(setup_);
  core->media = std::move(media_);
  core->mock_capture = mock_capture_;
  core->main_thread = std::this_thread::get_id();
  core->runtime = std::make_unique<asyncrt::Runtime>();
  std::error_code ec;
  // Read at the start, since Linux adds " (deleted)" to this link once the file is removed, as
  // when a package is replaced. A failure leaves the path empty, which resource_dir reports and
  // the restart skips.
  core->exe_path = std::filesystem::read_symlink("/proc/self/exe", ec);
  core->argv = read_cmdline();
  // Stored before the plug-ins are set up, so their setup can already ask for them.
  for (auto& [type, value] : records_) core->records.emplace(type, std::move(value));
  records_.clear();

  const Icon& icon = core->context.default_window_icon;
  // The buffer must hold exactly 4 bytes a pixel, 4096 for 32 by 32, because the pixbuf reads rows
  // of width * 4 bytes from it. An icon that does not fit is left out and the build goes on.
  if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
    g_autoptr(GBytes) bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    g_autoptr(GdkPixbuf) pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_default_icon(pixbuf);
  }
  g_set_prgname(core->context.config.identifier.c_str());
  g_set_application_name(core->context.config.product_name.c_str());
  core->web_context = webkit_web_context_get_default();
  // Done before any plug-in's setup receives the App.
  register_asset_scheme(*core);

  App app(core);
  for (std::size_t i = 0; i < core->plugins.size(); ++i) {
    Plugin& p = core->plugins[i];
    if (!p.setup) continue;
    auto outcome = p.setup(app);
    if (!outcome) return std::unexpected(outcome.error());
    // The plug-in has passed this start on to another process, so this one ends inside build() and
    // the caller gets no App. Cleanup covers the plug-ins up to and including this one; those
    // after it were not set up.
    if (*outcome == Plugin::Outcome::HandedOver) {
      for (std::size_t j = 0; j <= i; ++j)
        if (core->plugins[j].cleanup) core->plugins[j].cleanup();
      std::fflush(nullptr);
      std::exit(0);
    }
  }
  return app;
}

}  // namespace webview

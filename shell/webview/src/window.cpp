// Windows: one GTK window holding one WebKit web view, and its events.

#include "core.h"
#include "webview/platform.h"
#include "webview/text.h"

namespace webview {
namespace {

constexpr std::string_view kGone = "the window is gone";

const SignalData& signal_of(gpointer data) { return *static_cast<SignalData*>(data); }
std::shared_ptr<AppCore> core_of(gpointer data) { return signal_of(data).core.lock(); }

void deliver(AppCore& core, const SignalData& signal, WindowEventKind kind) {
  WindowRecord* record = core.find(signal);
  if (!record || core.events_stopped) return;
  App app(core.shared_from_this());
  Window window(app, signal.label);
  WindowEvent event{kind};
  // Handlers may add handlers or close windows: iterate over a copy.
  auto handlers = record->handlers;
  for (auto& h : handlers) h(window, event);
  core.emit({.kind = RunEventKind::WindowEvent, .label = signal.label, .window_event = event});
}

bool minimised_or_hidden(GtkWidget* widget) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  return !gdk || (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN));
}

// The states in which the window manager has sized the window to the screen
// or a part of it: the window's place then is not its own.
constexpr int kScreenSized = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED |
                             GDK_WINDOW_STATE_TOP_TILED | GDK_WINDOW_STATE_RIGHT_TILED | GDK_WINDOW_STATE_BOTTOM_TILED |
                             GDK_WINDOW_STATE_LEFT_TILED;

bool screen_sized(GtkWidget* widget) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  return gdk && (gdk_window_get_state(gdk) & kScreenSized);
}

// How long a window on its way back from maximised, full-screen or tiled
// may keep the size it had there before that size counts as its own.
constexpr guint kScreenSizeWaitMs = 2000;

// Shown by the X server, not minimised, and placed by the window manager:
// only then do the window's position and size say where it is. Before its
// map a window sits at 0,0 for the window manager to place (which it does
// before it maps it); while minimised or on its way back it may be anywhere,
// even off the screen; on its way back from maximised, full-screen or tiled
// it passes through places of neither kind.
bool placed(const WindowRecord& r) {
  return r.shown_by_server && !r.awaiting_placement && r.screen_size_wait == 0 && !minimised_or_hidden(r.window);
}

// Placed, and in its normal state: only then is where it is a place of its
// own. Maximised, full-screen or tiled it has the window manager's.
bool placed_normally(const WindowRecord& r) { return placed(r) && !screen_sized(r.window); }

// The place as the handled events give it: the client's corner from the
// last configure event, less the frame the window manager said it added,
// and the size from the same event. Nothing here asks the X server, whose
// answer may already hold a place whose state is still to come.
Place handled_place(const WindowRecord& r) {
  int x = 0, y = 0, w = 0, h = 0;
  if (GdkWindow* gdk = gtk_widget_get_window(r.window)) gdk_window_get_position(gdk, &x, &y);
  gtk_window_get_size(GTK_WINDOW(r.window), &w, &h);
  return {x - r.frame.left, y - r.frame.top, w, h};
}

// Reports a change of the placed window's position or size, and settles it
// as the window's own place when the window is in its normal state.
void report_geometry(AppCore& core, const SignalData& signal) {
  WindowRecord* r = core.find(signal);
  if (!r || !placed(*r)) return;
  Place place = handled_place(*r);
  r->settled = placed_normally(*r) ? std::optional(place) : std::nullopt;
  auto [x, y, w, h] = place;
  bool moved = x != r->last_x || y != r->last_y;
  bool resized = w != r->last_w || h != r->last_h;
  r->last_x = x, r->last_y = y, r->last_w = w, r->last_h = h;
  if (resized) deliver(core, signal, WindowEventKind::Resized);
  if (moved) deliver(core, signal, WindowEventKind::Moved);
}

gboolean report_when_idle(gpointer data) {
  auto core = core_of(data);
  if (WindowRecord* r = core ? core->find(signal_of(data)) : nullptr) {
    r->report_source = 0;
    report_geometry(*core, signal_of(data));
  }
  return G_SOURCE_REMOVE;
}

// Reports the geometry once the events that arrived with this one are
// handled: a window manager may change a window's state, place and size in
// events of their own, and the outcome is what counts.
void report_geometry_soon(WindowRecord& r) {
  if (r.report_source == 0) r.report_source = g_idle_add(report_when_idle, r.signal_data);
}

// The window manager has left the window on its way back at the size it had
// maximised, full-screen or tiled: that size is its own.
gboolean on_screen_size_kept(gpointer data) {
  auto core = core_of(data);
  if (WindowRecord* r = core ? core->find(signal_of(data)) : nullptr) {
    r->screen_size_wait = 0;
    report_geometry_soon(*r);
  }
  return G_SOURCE_REMOVE;
}

void remember_screen_size(WindowRecord& r, int w, int h) { r.screen_sized_w = w, r.screen_sized_h = h; }

// For a window manager that does not tell the frame: how far the outermost
// window around ours reaches past it, as the X server has them now.
FrameExtents measured_frame(GdkWindow* gdk) {
  GdkRectangle outer;
  gdk_window_get_frame_extents(gdk, &outer);
  int x, y;
  gdk_window_get_origin(gdk, &x, &y);
  int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
  return {x - outer.x, outer.x + outer.width - x - w, y - outer.y, outer.y + outer.height - y - h};
}

void note_frame(AppCore& core, WindowRecord& r, const FrameExtents& frame) {
  r.frame = frame;
  if (frame != FrameExtents{}) core.last_frame = frame;
}

// Applies the options' place and size to a window not yet shown.
void apply_place(GtkWidget* window, const WindowOptions& o) {
  gtk_window_set_default_size(GTK_WINDOW(window), o.inner_size.width, o.inner_size.height);
  if (o.position)
    gtk_window_move(GTK_WINDOW(window), o.position->x, o.position->y);
  else if (o.center)
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
}

// Places the window by its options in the frame it will get, and shows it.
void place_and_show(WindowRecord& r, const FrameExtents& frame) {
  WindowOptions o = std::move(*std::exchange(r.awaiting_frame, std::nullopt));
  g_clear_handle_id(&r.frame_wait, g_source_remove);
  o.place(o, frame);
  apply_place(r.window, o);
  gtk_widget_show_all(r.window);
}

gboolean on_frame_wait_over(gpointer data) {
  auto core = core_of(data);
  if (WindowRecord* r = core ? core->find(signal_of(data)) : nullptr) {
    r->frame_wait = 0;
    if (r->awaiting_frame) place_and_show(*r, core->last_frame);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_property(GtkWidget* widget, GdkEventProperty* event, gpointer data) {
  auto core = core_of(data);
  WindowRecord* r = core ? core->find(signal_of(data)) : nullptr;
  if (!r || event->atom != gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) return FALSE;
  note_frame(*core, *r, frame_extents_of(gtk_widget_get_window(widget)));
  if (r->awaiting_frame) place_and_show(*r, r->frame);
  report_geometry_soon(*r);
  return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto core = core_of(data);
  WindowRecord* r = core ? core->find(signal_of(data)) : nullptr;
  if (!r) return FALSE;
  if (r->shown_by_server && !window_manager_tells_frame(widget)) note_frame(*core, *r, measured_frame(event->window));
  // The first configure event of a window that came back carries its place.
  if (r->shown_by_server && !minimised_or_hidden(widget)) r->awaiting_placement = false;
  if (screen_sized(widget))
    remember_screen_size(*r, event->width, event->height);
  else if (event->width != r->screen_sized_w || event->height != r->screen_sized_h)
    g_clear_handle_id(&r->screen_size_wait, g_source_remove);
  report_geometry_soon(*r);
  return FALSE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto core = core_of(data);
  WindowRecord* r = core ? core->find(signal_of(data)) : nullptr;
  if (!r) return FALSE;
  r->shown_by_server = true;
  if (window_manager_tells_frame(r->window)) note_frame(*core, *r, frame_extents_of(gtk_widget_get_window(r->window)));
  report_geometry_soon(*r);
  return FALSE;
}

gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
  auto core = core_of(data);
  if (WindowRecord* r = core ? core->find(signal_of(data)) : nullptr) r->shown_by_server = false;
  return FALSE;
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto core = core_of(data);
  WindowRecord* r = core ? core->find(signal_of(data)) : nullptr;
  if (!r) return FALSE;
  if (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) r->awaiting_placement = true;
  if (!(event->changed_mask & kScreenSized)) return FALSE;
  g_clear_handle_id(&r->screen_size_wait, g_source_remove);
  if (event->new_window_state & kScreenSized) {
    // The window manager may have given the window the screen's size before
    // it said so, or give it after.
    if (GdkWindow* gdk = gtk_widget_get_window(widget))
      remember_screen_size(*r, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  } else {
    r->screen_size_wait = g_timeout_add(kScreenSizeWaitMs, on_screen_size_kept, r->signal_data);
  }
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto core = core_of(data)) deliver(*core, signal_of(data), WindowEventKind::CloseRequested);
  return FALSE;  // the close goes ahead
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  if (auto core = core_of(data))
    deliver(*core, signal_of(data), event->in ? WindowEventKind::Focused : WindowEventKind::Unfocused);
  return FALSE;
}

void on_scale(GObject* widget, GParamSpec*, gpointer data) {
  auto core = core_of(data);
  WindowRecord* r = core ? core->find(signal_of(data)) : nullptr;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(widget));
  if (!r || r->last_scale == scale) return;
  r->last_scale = scale;
  deliver(*core, signal_of(data), WindowEventKind::ScaleFactorChanged);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto core = core_of(data);
  const SignalData& signal = signal_of(data);
  if (!core || !core->find(signal)) return;  // torn down by the exit path, or long gone
  deliver(*core, signal, WindowEventKind::Destroyed);
  core->events.forget_window(signal.label);
  core->windows.erase(signal.label);
  if (core->windows.empty()) core->request_exit(0);
}

void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto core = core_of(data);
  WindowRecord* r = core ? core->find(signal_of(data)) : nullptr;
  if (event == WEBKIT_LOAD_STARTED && r) r->loading = true;
  // The documents that listened for events are gone with the old page.
  if (event == WEBKIT_LOAD_COMMITTED && r) core->events.forget_window(r->label);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (r) {
    r->loading = false;
    for (const std::string& script : std::exchange(r->pending_scripts, {})) run_script(view, script);
  }
  if (r) {
    const char* uri = webkit_web_view_get_uri(view);
    core->emit({.kind = RunEventKind::PageLoaded, .label = r->label, .url = uri ? uri : ""});
  }
}

// WebKit does not say which frame asks, only the view: frames of other
// origins cannot ask at all (install_media_guard), so the main page's origin
// decides.
gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // the default answer: refused
  auto core = core_of(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (core && core->find(signal_of(data)) && core->media && uri && core->media(App(core), uri))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

std::string page_address(const PageUrl& url) {
  if (!url.is_asset) return url.value;
  std::string_view path = url.value;
  while (path.starts_with('/')) path.remove_prefix(1);
  return cat(kAssetOrigin, "/", path);
}

// Shows a new window placed in the frame the window manager will give it:
// once it has said, when it can be asked, otherwise in `known` at once.
void show_in_frame(WindowRecord& r, const WindowOptions& o, const FrameExtents& known) {
  r.awaiting_frame = o;
  gtk_widget_realize(r.window);
  if (!ask_for_frame_extents(r.window)) return place_and_show(r, known);
  r.frame_wait = g_timeout_add(static_cast<guint>(kFrameExtentsWait.count()), on_frame_wait_over, r.signal_data);
}

}  // namespace

Window::Window(App app, std::string label) : core_(app.core()), label_(std::move(label)) {}
App Window::app() const { return App(core_); }
bool Window::exists() const { return core_->on_main_thread() && core_->find(label_); }

#define WITH_RECORD(r)                                                            \
  if (!core_->on_main_thread()) return std::unexpected("not on the main thread"); \
  WindowRecord* r = core_->find(label_);                                          \
  if (!r) return std::unexpected(std::string(kGone))

std::expected<std::string, std::string> Window::title() const {
  WITH_RECORD(r);
  const char* t = gtk_window_get_title(GTK_WINDOW(r->window));
  return std::string(t ? t : "");
}
std::expected<void, std::string> Window::set_title(const std::string& title) const {
  WITH_RECORD(r);
  gtk_window_set_title(GTK_WINDOW(r->window), title.c_str());
  return {};
}
std::expected<void, std::string> Window::unminimize() const {
  WITH_RECORD(r);
  gtk_window_deiconify(GTK_WINDOW(r->window));
  return {};
}
std::expected<void, std::string> Window::minimize() const {
  WITH_RECORD(r);
  gtk_window_iconify(GTK_WINDOW(r->window));
  return {};
}
std::expected<void, std::string> Window::show() const {
  WITH_RECORD(r);
  if (r->awaiting_frame) place_and_show(*r, core_->last_frame);
  gtk_widget_show_all(r->window);
  return {};
}
// Takes the input focus without showing a hidden window.
std::expected<void, std::string> Window::set_focus() const {
  WITH_RECORD(r);
  GdkWindow* gdk = gtk_widget_get_window(r->window);
  if (!gtk_widget_get_visible(r->window) || !gdk) return {};
  gdk_window_focus(gdk, GDK_CURRENT_TIME);
  return {};
}
std::expected<void, std::string> Window::close() const {
  WITH_RECORD(r);
  gtk_window_close(GTK_WINDOW(r->window));
  return {};
}
std::expected<bool, std::string> Window::is_minimized() const {
  WITH_RECORD(r);
  GdkWindow* gdk = gtk_widget_get_window(r->window);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}
std::expected<std::optional<Place>, std::string> Window::own_place() const {
  WITH_RECORD(r);
  if (!placed(*r) || !r->settled) return std::nullopt;
  int s = gtk_widget_get_scale_factor(r->window);
  return Place{r->settled->x * s, r->settled->y * s, r->settled->width * s, r->settled->height * s};
}
std::expected<bool, std::string> Window::is_visible() const {
  WITH_RECORD(r);
  return static_cast<bool>(gtk_widget_get_visible(r->window));
}
std::expected<bool, std::string> Window::is_focused() const {
  WITH_RECORD(r);
  return static_cast<bool>(gtk_window_has_toplevel_focus(GTK_WINDOW(r->window)));
}
std::expected<double, std::string> Window::scale_factor() const {
  WITH_RECORD(r);
  return static_cast<double>(gtk_widget_get_scale_factor(r->window));
}
std::expected<Position, std::string> Window::outer_position() const {
  WITH_RECORD(r);
  int x, y;
  gtk_window_get_position(GTK_WINDOW(r->window), &x, &y);
  int s = gtk_widget_get_scale_factor(r->window);
  return Position{x * s, y * s};
}
std::expected<Size, std::string> Window::inner_size() const {
  WITH_RECORD(r);
  int w, h;
  gtk_window_get_size(GTK_WINDOW(r->window), &w, &h);
  int s = gtk_widget_get_scale_factor(r->window);
  return Size{w * s, h * s};
}
std::expected<std::string, std::string> Window::url() const {
  WITH_RECORD(r);
  const char* uri = webkit_web_view_get_uri(r->view);
  return std::string(uri ? uri : "");
}
std::expected<void, std::string> Window::load_url(const std::string& url) const {
  WITH_RECORD(r);
  r->loading = true;
  webkit_web_view_load_uri(r->view, url.c_str());
  return {};
}
std::expected<void, std::string> Window::eval(const std::string& script) const {
  WITH_RECORD(r);
  if (r->loading)
    r->pending_scripts.push_back(script);
  else
    run_script(r->view, script);
  return {};
}
std::expected<void, std::string> Window::call_async(const std::string& body,
                                                    std::function<void(std::expected<Json, std::string>)> done) const {
  WITH_RECORD(r);
  auto* boxed = new std::function<void(std::expected<Json, std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      r->view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::expected<Json, std::string>)>> cb(
            static_cast<std::function<void(std::expected<Json, std::string>)>*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          (*cb)(std::unexpected(std::string(error ? error->message : "the script failed")));
          return;
        }
        Json json = nullptr;
        if (!jsc_value_is_undefined(value)) {
          g_autofree char* text = jsc_value_to_json(value, 0);
          if (text) json = Json::parse(text, nullptr, false);
        }
        (*cb)(json.is_discarded() ? Json(nullptr) : json);
      },
      boxed);
  return {};
}
std::expected<void, std::string> Window::on_window_event(WindowEventHandler handler) const {
  WITH_RECORD(r);
  r->handlers.push_back(std::move(handler));
  return {};
}

#undef WITH_RECORD

WebKitWebView* platform_webview(const Window& window) {
  AppCore& core = *window.app().core();
  if (!core.on_main_thread()) return nullptr;
  WindowRecord* r = core.find(window.label());
  return r ? r->view : nullptr;
}

GtkWindow* platform_window(const Window& window) {
  AppCore& core = *window.app().core();
  if (!core.on_main_thread()) return nullptr;
  WindowRecord* r = core.find(window.label());
  return r ? GTK_WINDOW(r->window) : nullptr;
}

std::expected<Window, std::string> App::create_window(const WindowOptions& o) const {
  AppCore& core = *core_;
  if (!core.on_main_thread()) return std::unexpected("windows are made on the main thread");
  if (o.label.empty()) return std::unexpected("a window needs a label");
  if (core.find(o.label)) return std::unexpected(cat("a window labelled ", o.label, " already exists"));
  if (core.loop_ended) return std::unexpected("the event loop has ended");

  auto record = std::make_unique<WindowRecord>();
  record->label = o.label;
  record->serial = ++core.next_serial;
  core.signal_data.push_back(std::make_unique<SignalData>(SignalData{core_, o.label, record->serial}));
  record->signal_data = core.signal_data.back().get();
  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  record->content = content;
  record->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context, "user-content-manager", content, nullptr));
  if (core.mock_capture) {
    WebKitSettings* settings = webkit_web_view_get_settings(record->view);
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  }
  install_ipc(core, *record);
  install_media_guard(core, *record);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  record->window = window;
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  if (o.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = o.min_inner_size->width;
    hints.min_height = o.min_inner_size->height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  apply_place(window, o);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(record->view));

  gpointer data = record->signal_data;
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), data);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), data);
  g_signal_connect(window, "unmap-event", G_CALLBACK(on_unmap), data);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), data);
  gtk_widget_add_events(window, GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(window, "property-notify-event", G_CALLBACK(on_property), data);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), data);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), data);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), data);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale), data);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), data);
  g_signal_connect(record->view, "load-changed", G_CALLBACK(on_load_changed), data);
  g_signal_connect(record->view, "permission-request", G_CALLBACK(on_permission), data);
  record->last_scale = gtk_widget_get_scale_factor(window);

  core.windows.emplace(o.label, std::move(record));
  Window handle(*this, o.label);
  for (Plugin& p : core.plugins)
    if (p.on_webview_ready) p.on_webview_ready(handle);
  WindowRecord* r = core.find(o.label);
  if (!r) return std::unexpected(std::string(kGone));
  r->loading = true;
  webkit_web_view_load_uri(r->view, page_address(o.url).c_str());
  if (o.visible && o.place)
    show_in_frame(*r, o, core.last_frame);
  else if (o.visible)
    gtk_widget_show_all(window);
  return handle;
}

}  // namespace webview

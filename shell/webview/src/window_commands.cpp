// The window and web-view commands: what a page may ask of its window (or of
// another by its `label`), the monitors and the pointer. Positions and sizes
// are physical pixels, as the rest of the layer gives them.
#include <cctype>

#include "commands.h"
#include "core.h"
#include "webview/command_args.h"
#include "webview/platform.h"

namespace webview {
namespace {

Json xy(int x, int y) { return Json{{"x", x}, {"y", y}}; }
Json extent(int width, int height) { return Json{{"width", width}, {"height", height}}; }

// Turns a getter's result into a command's answer. A failure keeps its message and stays a
// failure, so the caller can tell "could not be read" from a plain false or an empty title. T has
// to be something Json can be built from; here it carries the results of Window's own getters.
template <class T>
Answer as_answer(std::expected<T, std::string> value) {
  if (!value) return std::unexpected(value.error());
  return Json(*value);
}

// GDK gives monitor geometry in logical pixels, so position and size are multiplied by the
// monitor's own scale factor. A monitor with a logical size of 1920 by 1080 at scale 2 is reported
// as 3840 by 2160 with scaleFactor 2. The monitor must not be null; monitor_or_null covers that
// case.
Json monitor_json(GdkMonitor* monitor) {
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK may not know the model, and a null char pointer can't become a string, so the name is then
  // empty.
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model ? model : ""},
              {"position", xy(r.x * scale, r.y * scale)},
              {"size", extent(r.width * scale, r.height * scale)},
              {"scaleFactor", scale}};
}

Json monitor_or_null(GdkMonitor* monitor) { return monitor ? monitor_json(monitor) : Json(nullptr); }

// A body about one window, with its GTK window at hand.
using WindowBody = std::function<Answer(const Window&, GtkWindow*)>;
// Wraps a body so that it runs only once the call's window has been found and its GTK window still
// exists; otherwise the error is the answer and the body is not run. The GtkWindow is a borrowed
// pointer looked up afresh on each call, so a body should not keep it.
CommandBody about_window(WindowBody body) {
  return answered([body = std::move(body)](App& app, const Invoke& call) -> Answer {
    auto window = target_window(app, call);
    if (!window) return std::unexpected(window.error());
    GtkWindow* gtk = platform_window(*window);
    if (!gtk) return std::unexpected("the window is gone");
    return body(*window, gtk);
  });
}

// The GdkWindow exists only once the widget is realized. Before that the state can't be read, and
// the answer is false rather than an error.
bool has_state(GtkWindow* gtk, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
  return gdk && (gdk_window_get_state(gdk) & state);
}

int scale_of(GtkWindow* gtk) { return gtk_widget_get_scale_factor(GTK_WIDGET(gtk)); }

// Dark when the settings ask for it or the theme's name says so.
std::string theme_of(GtkWindow* gtk) {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(gtk));
  gboolean prefer_dark = FALSE;
  g_autofree char* name = nullptr;
  // g_object_get hands back a copy of the theme name, which g_autofree releases on return. The
  // closing nullptr ends the variable argument list and must stay last.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string lowered = name ? name : "";
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold in a non-ASCII name.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The || binds tighter than the ?:, so either condition alone gives "dark". A theme called
  // "Adwaita-Dark" is lowered to "adwaita-dark" and matches even when the dark preference is off.
  return prefer_dark || lowered.find("dark") != std::string::npos ? "dark" : "light";
}

// Finds the monitor under a point given in physical pixels. A missing or unusable coordinate is an
// error, while a point outside every monitor, or having no display at all, is answered with null.
Answer monitor_at(const Invoke& call) {
  CommandArgs args(call);
  auto x = args.number("x");
  if (!x) return std::unexpected(x.error());
  auto y = args.number("y");
  if (!y) return std::unexpected(y.error());
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    int s = gdk_monitor_get_scale_factor(monitor);
    // The bounds are scaled the same way as in monitor_json, so a point taken from a reported
    // position matches. Right and bottom edges are exclusive: with two monitors 1920 wide side by
    // side at scale 1, x = 1919 is on the first and x = 1920 on the second. If monitors overlap,
    // as when mirrored, the first in GDK's order wins.
    if (*x >= r.x * s && *x < (r.x + r.width) * s && *y >= r.y * s && *y < (r.y + r.height) * s)
      return monitor_json(monitor);
  }
  return nullptr;
}

Answer all_monitors(App& app) {
  GdkDisplay* display = gdk_display_get_default();
  // GDK calls belong on the main thread, so a call from another one is refused with the same error
  // as a missing display.
  if (!display || !app.core()->on_main_thread()) return std::unexpected("no display");
  Json out = Json::array();
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  return out;
}

// The window serves to reach the display and to supply the scale. GDK reports the pointer in
// logical desktop coordinates, so 300, 200 becomes 600, 400 when the window's scale is 2.
Answer pointer_position(const Window&, GtkWindow* gtk) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gtk));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected("the display has no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return xy(x * scale_of(gtk), y * scale_of(gtk));
}

void add_window_states(CommandTable& t) {
  t["plugin:window|is_maximized"] =
      about_window([](const Window&, GtkWindow* w) -> Answer { return bool(gtk_window_is_maximized(w)); });
  t["plugin:window|is_fullscreen"] =
      about_window([](const Window&, GtkWindow* w) -> Answer { return has_state(w, GDK_WINDOW_STATE_FULLSCREEN); });
  t["plugin:window|is_always_on_top"] =
      about_window([](const Window&, GtkWindow* w) -> Answer { return has_state(w, GDK_WINDOW_STATE_ABOVE); });
  t["plugin:window|is_resizable"] =
      about_window([](const Window&, GtkWindow* w) -> Answer { return bool(gtk_window_get_resizable(w)); });
  // Window managers maximise only windows that can be resized.
  t["plugin:window|is_maximizable"] =
      about_window([](const Window&, GtkWindow* w) -> Answer { return bool(gtk_window_get_resizable(w)); });
  // GTK has no switch that keeps a normal window from being minimised.
  t["plugin:window|is_minimizable"] = about_window(
      [](const Window&, GtkWindow* w) -> Answer { return gtk_window_get_type_hint(w) == GDK_WINDOW_TYPE_HINT_NORMAL; });
  t["plugin:window|is_closable"] =
      about_window([](const Window&, GtkWindow* w) -> Answer { return bool(gtk_window_get_deletable(w)); });
  t["plugin:window|is_decorated"] =
      about_window([](const Window&, GtkWindow* w) -> Answer { return bool(gtk_window_get_decorated(w)); });
  t["plugin:window|is_enabled"] =
      about_window([](const Window&, GtkWindow* w) -> Answer { return bool(gtk_widget_get_sensitive(GTK_WIDGET(w))); });
  // This and the other entries that go through as_answer ask the Window itself, which can fail;
  // the ones that ask GTK directly always have a value.
  t["plugin:window|is_visible"] = about_window([](const Window& w, GtkWindow*) { return as_answer(w.is_visible()); });
  t["plugin:window|is_minimized"] =
      about_window([](const Window& w, GtkWindow*) { return as_answer(w.is_minimized()); });
  t["plugin:window|is_focused"] = about_window([](const Window& w, GtkWindow*) { return as_answer(w.is_focused()); });
  t["plugin:window|theme"] = about_window([](const Window&, GtkWindow* w) -> Answer { return theme_of(w); });
  t["plugin:window|title"] = about_window([](const Window& w, GtkWindow*) { return as_answer(w.title()); });
  t["plugin:window|scale_factor"] =
      about_window([](const Window& w, GtkWindow*) { return as_answer(w.scale_factor()); });
}

void add_window_geometry(CommandTable& t) {
  t["plugin:window|inner_size"] = about_window([](const Window& w, GtkWindow*) -> Answer {
    // Size and outer position come from Window and are passed on with no scaling here, unlike the
    // values read from GDK below.
    auto s = w.inner_size();
    if (!s) return std::unexpected(s.error());
    return extent(s->width, s->height);
  });
  t["plugin:window|outer_position"] = about_window([](const Window& w, GtkWindow*) -> Answer {
    auto p = w.outer_position();
    if (!p) return std::unexpected(p.error());
    return xy(p->x, p->y);
  });
  // The content area's top-left corner on the desktop.
  t["plugin:window|inner_position"] = about_window([](const Window&, GtkWindow* w) -> Answer {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gdk) return std::unexpected("the window is not shown");
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    return xy(x * scale_of(w), y * scale_of(w));
  });
  // The window with the frame the window manager gives it.
  t["plugin:window|outer_size"] = about_window([](const Window&, GtkWindow* w) -> Answer {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gdk) return std::unexpected("the window is not shown");
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return extent(frame.width * scale_of(w), frame.height * scale_of(w));
  });
  // A window that can't be resized is left alone, and that counts as success. Maximising is a
  // request to the window manager that may take effect later, so the answer is null and not the
  // new state.
  t["plugin:window|internal_toggle_maximize"] = about_window([](const Window&, GtkWindow* w) -> Answer {
    if (!gtk_window_get_resizable(w)) return nullptr;
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
    return nullptr;
  });
}

void add_monitor_commands(CommandTable& t) {
  t["plugin:window|available_monitors"] = answered([](App& app, const Invoke&) { return all_monitors(app); });
  t["plugin:window|current_monitor"] = about_window([](const Window&, GtkWindow* w) -> Answer {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // A window that is not realized is on no monitor yet, so the answer is null, where the
    // geometry commands give an error.
    if (!gdk) return nullptr;
    return monitor_or_null(gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(w)), gdk));
  });
  t["plugin:window|primary_monitor"] = answered([](App&, const Invoke&) -> Answer {
    GdkDisplay* display = gdk_display_get_default();
    // GDK returns null when no monitor is set as primary, and the page then gets null too.
    return monitor_or_null(display ? gdk_display_get_primary_monitor(display) : nullptr);
  });
  t["plugin:window|monitor_from_point"] = answered([](App&, const Invoke& call) { return monitor_at(call); });
  t["plugin:window|cursor_position"] = about_window(pointer_position);
  t["plugin:window|get_all_windows"] = answered([](App& app, const Invoke&) -> Answer {
    Json labels = Json::array();
    for (const Window& w : app.windows()) labels.push_back(w.label());
    return labels;
  });
}

// Each window holds one web view, labelled as the window, that fills it.
CommandBody about_webview(std::function<Answer(AppCore&, WindowRecord&)> body) {
  return answered([body = std::move(body)](App& app, const Invoke& call) -> Answer {
    auto window = target_window(app, call);
    if (!window) return std::unexpected(window.error());
    // The record is looked up by label on every call, since the window may have gone. The
    // reference given to the body holds for that call only.
    WindowRecord* record = app.core()->find(window->label());
    if (!record) return std::unexpected("the window is gone");
    return body(*app.core(), *record);
  });
}

// The developer tools are on only while they are open: the web view's
// "Inspect Element" goes with them.
void on_devtools_closed(WebKitWebInspector*, gpointer data) {
  auto* signal = static_cast<SignalData*>(data);
  // The signal can arrive after the core or the window has gone, so both are looked up again here,
  // and nothing is done if either is missing.
  auto core = signal->core.lock();
  WindowRecord* r = core ? core->find(*signal) : nullptr;
  if (!r) return;
  r->devtools_open = false;
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(r->view), FALSE);
}

// Opens the inspector or closes it, going by devtools_open, and answers with the new state. The
// flag is also cleared by on_devtools_closed, so after the user closes the inspector by hand the
// next toggle opens it again.
Answer toggle_devtools(AppCore&, WindowRecord& record) {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(record.view);
  // The mark on the inspector makes sure the "closed" handler is connected once per inspector;
  // without it each toggle would add another. The signal data is passed as a bare pointer with no
  // destroy notify, so it must outlive the connection.
  if (!g_object_get_data(G_OBJECT(inspector), "lumareth-watched")) {
    g_object_set_data(G_OBJECT(inspector), "lumareth-watched", GINT_TO_POINTER(1));
    g_signal_connect(inspector, "closed", G_CALLBACK(on_devtools_closed), record.signal_data);
  }
  bool open = !record.devtools_open;
  if (open) {
    // The setting goes on before the inspector is shown, because WebKit offers the inspector only
    // while developer extras are enabled.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(record.view), TRUE);
    webkit_web_inspector_show(inspector);
  } else {
    webkit_web_inspector_close(inspector);  // says "closed" at once
  }
  // When closing, the handler has already cleared the flag and the setting, and this writes the
  // same false again. When opening, this is the only place that sets it to true.
  record.devtools_open = open;
  return open;
}

void add_webview_part(CommandTable& t) {
  t["plugin:webview|get_all_webviews"] = answered([](App& app, const Invoke&) -> Answer {
    Json views = Json::array();
    for (const Window& w : app.windows()) views.push_back(Json{{"label", w.label()}, {"windowLabel", w.label()}});
    return views;
  });
  t["plugin:webview|webview_position"] = about_webview([](AppCore&, WindowRecord& r) -> Answer {
    GtkAllocation a;
    // The allocation is in logical pixels, relative to the GDK window the view is placed in and
    // not to the desktop, and is scaled by the view's own factor.
    gtk_widget_get_allocation(GTK_WIDGET(r.view), &a);
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(r.view));
    return xy(a.x * s, a.y * s);
  });
  t["plugin:webview|webview_size"] = about_webview([](AppCore&, WindowRecord& r) -> Answer {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(r.view), &a);
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(r.view));
    return extent(a.width * s, a.height * s);
  });
  t["plugin:webview|internal_toggle_devtools"] = about_webview(toggle_devtools);
}

}  // namespace

// The three groups fill different keys, so the order of the calls does not matter.
void add_window_commands(CommandTable& table) {
  add_window_states(table);
  add_window_geometry(table);
  add_monitor_commands(table);
}

void add_webview_commands(CommandTable& table) { add_webview_part(table); }

}  // namespace webview

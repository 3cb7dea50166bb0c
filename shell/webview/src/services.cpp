// The opener (for the program and, within its scope, for pages), message
// dialogs, desktop notifications and the updater's settings.
#include <future>
#include <memory>
#include <utility>

#include "commands.h"
#include "common/detached_thread.h"
#include "core.h"
#include "webview/command_args.h"
#include "webview/plugins.h"
#include "webview/text.h"

namespace webview {
namespace {

Plugin plain(std::string name) {
  return Plugin{.name = std::move(name), .setup = {}, .on_webview_ready = {}, .cleanup = {}};
}

std::optional<GlobalScope> opener_scope(const App& app) { return app.grants().global_scope("opener"); }

// The desktop's file manager shows the item, over its D-Bus interface.
constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// "^as" copies the null-terminated array, so neither uris nor uri has to outlive this function.
// The returned variant is floating and is taken over by the D-Bus call it is passed to, so callers
// must not unref it.
GVariant* show_items_arguments(const char* uri) {
  const char* uris[] = {uri, nullptr};
  return g_variant_new("(^ass)", uris, "");
}

// GLib's callbacks carry a raw pointer: each holds a copy of the call until
// it runs.
gpointer hold_call(const Invoke& call) { return new Invoke(call); }
// Takes the copy back into ownership, so it is freed when the callback ends. Each pointer from
// hold_call must come through here exactly once.
std::unique_ptr<Invoke> take_call(gpointer data) { return std::unique_ptr<Invoke>(static_cast<Invoke*>(data)); }

// Answers the page in one of two places: a refused request is rejected before anything is
// launched, and a launched one is resolved or rejected in the callback, when GLib reports the
// outcome.
void open_url_command(App& app, const Invoke& call) {
  CommandArgs args(call);
  auto url = args.string("url");
  if (!url) return call.reject(url.error());
  if (args.has("with")) return call.reject("the opener opens a URL only with the desktop's default program");
  if (auto allowed = opener_allows_url(opener_scope(app), *url); !allowed) return call.reject(allowed.error());
  GdkDisplay* display = gdk_display_get_default();
  // Without a display there is no launch context, and GLib accepts null in its place.
  g_autoptr(GdkAppLaunchContext) launch = display ? gdk_display_get_app_launch_context(display) : nullptr;
  g_app_info_launch_default_for_uri_async(
      url->c_str(), launch ? G_APP_LAUNCH_CONTEXT(launch) : nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto call = take_call(data);
        g_autoptr(GError) error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error))
          call->resolve(nullptr);
        else
          call->reject(error ? error->message : "the URL could not be opened");
      },
      hold_call(call));
}

// Checks the argument and the scope before it touches the bus, then sends the request without
// waiting, so that the file manager's answer settles the call in the callback.
void reveal_command(App& app, const Invoke& call) {
  auto path = CommandArgs(call).string("path");
  if (!path) return call.reject(path.error());
  if (auto allowed = opener_allows_path(opener_scope(app), *path); !allowed) return call.reject(allowed.error());
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return call.reject(error ? error->message : "no session bus");
  // The conversion fails for a relative path, which is what the rejection below tells the page.
  g_autofree char* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  if (!uri) return call.reject(cat("not an absolute path: ", *path));
  // The pending call holds its own reference to the connection, so bus may drop its one when this
  // function returns. No reply type is demanded: a reply of whatever shape counts as success.
  g_dbus_connection_call(
      bus, kFileManager, kFileManagerPath, kFileManager, "ShowItems", show_items_arguments(uri), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto call = take_call(data);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply)
          call->resolve(nullptr);
        else
          call->reject(error ? error->message : "the file manager did not answer");
      },
      hold_call(call));
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    // Info leaves the switch for the shared return below. With no default label, compilers can
    // warn when a kind is added and not handled here.
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// Main thread: opens the dialog; the answer goes to a new thread.
void open_dialog(const App& app, const MessageDialog& d, std::function<void(bool)> on_answer) {
  // Stays null when no label is given or no window has it; the dialog then opens without a parent
  // instead of failing.
  GtkWindow* parent = nullptr;
  if (!d.parent_label.empty()) {
    if (WindowRecord* r = app.core()->find(d.parent_label)) parent = GTK_WINDOW(r->window);
  }
  // The message is an argument of "%s", not the format itself, so a text such as "100%" is shown
  // as it is. A markup message starts out empty and is set in the next step.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(d.kind),
                                             GTK_BUTTONS_NONE, "%s", d.markup ? "" : d.message.c_str());
  // The text is parsed as Pango markup here, so plain text put into it has to go through
  // escape_markup first.
  if (d.markup) gtk_message_dialog_set_markup(GTK_MESSAGE_DIALOG(dialog), d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  if (!d.cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.c_str(), GTK_RESPONSE_OK);
  // Cancel can be the default only when its button was added; with an empty cancel label the OK
  // button takes that part.
  bool cancel_default = d.cancel_is_default && !d.cancel_label.empty();
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), cancel_default ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
  // The signal handler can carry only a raw pointer, so the answer function moves to the heap. The
  // closure's destroy notifier deletes it when the handler is disconnected, which the destruction
  // of the dialog brings about; the handler itself must not delete it.
  auto* boxed = new std::function<void(bool)>(std::move(on_answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* cb = static_cast<std::function<void(bool)>*>(data);
        // Closing the dialog by its window frame arrives as another response code and so counts as
        // a no.
        bool ok = response == GTK_RESPONSE_OK;
        // The function is swapped for one that does nothing, so a second response cannot answer
        // twice; the promise in blocking_message would throw on a second value. It is shared
        // because both the new thread and the fallback below may need it.
        auto callback = std::make_shared<std::function<void(bool)>>(std::exchange(*cb, [](bool) {}));
        // Without a thread of its own the answer is given here.
        if (!common::start_detached_thread({}, [callback, ok] { (*callback)(ok); })) (*callback)(ok);
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      boxed, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(dialog);
}

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// The bus a notification keeps beyond one scope (within one, g_autoptr holds
// a handle).
struct BusUnref {
  // Gives back the one reference that g_bus_get_sync handed to notify. unique_ptr does not call
  // this for a null bus.
  void operator()(GDBusConnection* bus) const { g_object_unref(bus); }
};
using BusRef = std::unique_ptr<GDBusConnection, BusUnref>;

// One notification on its way: asked of the service's capabilities first,
// then sent. Lives on the main thread from the hand-over on.
struct Notification {
  BusRef bus;
  std::string product;
  std::string title;
  std::string body;
  // May be empty, in which case finish drops the outcome.
  std::function<void(std::expected<void, std::string>)> done;
};

void finish(const Notification& note, std::expected<void, std::string> outcome) {
  if (note.done) note.done(std::move(outcome));
}

// GLib's callbacks carry a raw pointer: each holds one reference of the
// shared notification until it runs.
gpointer hold(std::shared_ptr<Notification> note) { return new std::shared_ptr<Notification>(std::move(note)); }
std::shared_ptr<Notification> take(gpointer data) {
  // The box made by hold is deleted on return while its reference moves to the caller, so each
  // held pointer may be taken only once.
  std::unique_ptr<std::shared_ptr<Notification>> held(static_cast<std::shared_ptr<Notification>*>(data));
  return std::move(*held);
}

// True when the list of capabilities contains "body-markup". A null reply, as after a failed call,
// gives false, so the body is then sent as plain text. The names are borrowed from the reply and
// are used only while it is alive.
bool says_body_markup(GVariant* reply) {
  if (!reply) return false;
  g_autoptr(GVariantIter) names = nullptr;
  g_variant_get(reply, "(as)", &names);
  bool markup = false;
  const gchar* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name)) markup = markup || g_str_equal(name, "body-markup");
  return markup;
}

void send_notification(std::shared_ptr<Notification> note, bool body_markup) {
  // Escaping depends on the reader: a service with markup needs "a < b" as "a &lt; b", while one
  // without it would show the entity literally.
  std::string body = body_markup ? escape_body_markup(note->body) : note->body;
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Building the tuple consumes both builders, so they need no clearing, and empty ones give an
  // empty action list and hint table. The 0 replaces no earlier notification, and the -1 leaves
  // the display time to the service.
  GVariant* arguments = g_variant_new("(susssasa{sv}i)", note->product.c_str(), 0u, "", note->title.c_str(),
                                      body.c_str(), &actions, &hints, -1);
  // Read before the call below: the order in which arguments are evaluated is not fixed, and note
  // may already have been moved into hold when bus is needed.
  GDBusConnection* bus = note->bus.get();
  g_dbus_connection_call(
      bus, kNotifications, kNotificationsPath, kNotifications, "Notify", arguments, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto note = take(data);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // A reply means that the service accepted the notification; its number is not kept, so it
        // cannot be replaced or closed later.
        if (reply) {
          finish(*note, {});
        } else {
          finish(*note, std::unexpected(error ? error->message : "the notification service did not answer"));
        }
      },
      hold(std::move(note)));
}

// A service without GetCapabilities renders no markup.
void ask_capabilities(std::shared_ptr<Notification> note) {
  // Fetched ahead of the call for the same reason as in send_notification: note is moved away
  // among the arguments.
  GDBusConnection* bus = note->bus.get();
  g_dbus_connection_call(
      bus, kNotifications, kNotificationsPath, kNotifications, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto note = take(data);
        // The error is not asked for, because a failure here does not stop the notification: it
        // goes out without markup, and only the outcome of Notify reaches done.
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        bool markup = says_body_markup(reply);
        send_notification(std::move(note), markup);
      },
      hold(std::move(note)));
}

}  // namespace

Plugin opener() { return plain("opener"); }
Plugin dialog() { return plain("dialog"); }
Plugin notification() { return plain("notification"); }
Plugin updater() { return plain("updater"); }

void add_opener_commands(CommandTable& table) {
  table["plugin:opener|open_url"] = open_url_command;
  table["plugin:opener|reveal_item_in_dir"] = reveal_command;
}

// The program's own way to open a URL is held to the same opener scope as a page's. It starts the
// default program synchronously and returns the outcome instead of settling a call.
std::expected<void, std::string> open_url(const App& app, const std::string& url) {
  if (auto allowed = opener_allows_url(opener_scope(app), url); !allowed) return allowed;
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    return std::unexpected(std::string(error ? error->message : "the URL could not be opened"));
  return {};
}

std::expected<void, std::string> reveal_item_in_dir(const App&, const std::string& path) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(std::string(error ? error->message : "no session bus"));
  g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return std::unexpected(cat("not an absolute path: ", path));
  // The calling thread waits here for at most 5000 ms, unlike in reveal_command, which uses a
  // callback.
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(bus, kFileManager, kFileManagerPath, kFileManager, "ShowItems",
                                  show_items_arguments(uri), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) return std::unexpected(std::string(error ? error->message : "the file manager did not answer"));
  return {};
}

std::string escape_markup(std::string_view text) {
  // The length is passed because a string_view need not end in a NUL byte. The result is copied
  // into the returned string before g_autofree releases it.
  g_autofree char* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  return escaped;
}

bool show_message(const App& app, MessageDialog dialog, std::function<void(bool)> on_answer) {
  // The lambda is mutable so that the answer function can be moved on into open_dialog. When the
  // task is not taken, the result is false and on_answer is not called.
  return app.run_on_main_thread([app, dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
    open_dialog(app, dialog, std::move(on_answer));
  });
}

// Must not run on the main thread: the dialog's response comes from the main loop, which
// result.get() would hold up for good. False means either a no or a dialog that could not be
// handed over.
bool blocking_message(const App& app, MessageDialog dialog) {
  // The promise is shared because std::function needs a callable that can be copied, and a promise
  // cannot be.
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  if (!show_message(app, std::move(dialog), [answer](bool ok) { answer->set_value(ok); })) return false;
  return result.get();
}

// Failures up to the hand-over to the main thread are returned and done is not called for them; an
// empty result means only that the notification is on its way, and done gets the outcome of
// sending it.
std::expected<void, std::string> notify(const App& app, const std::string& title, const std::string& body,
                                        std::function<void(std::expected<void, std::string>)> done) {
  // GVariant strings must be UTF-8 without NUL bytes.
  if (!g_utf8_validate(title.data(), static_cast<gssize>(title.size()), nullptr) ||
      !g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr))
    return std::unexpected("the notice is not UTF-8 text");
  g_autoptr(GError) error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(std::string(error ? error->message : "no session bus"));
  // The note takes over the bus reference and keeps it through both D-Bus calls, which finish
  // after this function has returned.
  auto note =
      std::make_shared<Notification>(BusRef(bus), app.context().config.product_name, title, body, std::move(done));
  if (!app.run_on_main_thread([note] { ask_capabilities(note); })) return std::unexpected("the event loop has ended");
  return {};
}

// Replaces just the three characters that would start or break markup and leaves quotes alone: a<b
// & "c" becomes a&lt;b &amp; "c". Going byte by byte is sound for UTF-8, whose multi-byte
// characters contain no ASCII bytes.
std::string escape_body_markup(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Without an "updater" entry in the configuration the result is JSON null, so callers need no
// separate test for a missing key.
Json updater_settings(const App& app) {
  const auto& plugins = app.context().config.plugins;
  auto found = plugins.find("updater");
  return found == plugins.end() ? Json(nullptr) : found->second;
}

}  // namespace webview

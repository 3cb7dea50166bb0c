// Single-instance enforcement over the session bus. The first start owns
// "<identifier>.SingleInstance" and serves ExecuteCallback; a later start
// calls it with its arguments and working directory, then ends.
#include <unistd.h>

#include "core.h"
#include "webview/plugins.h"
#include "webview/text.h"

namespace webview {
namespace {

constexpr const char* kInterface = "org.SingleInstance.DBus";
// GDBus checks incoming calls against this text. Its argument types must match both the "(as&s)"
// that on_call unpacks and the "(ass)" that claim sends, and its interface name must equal
// kInterface.
constexpr const char* kIntrospection =
    "<node><interface name='org.SingleInstance.DBus'><method name='ExecuteCallback'>"
    "<arg type='as' name='args' direction='in'/><arg type='s' name='cwd' direction='in'/>"
    "</method></interface></node>";

// Bus state of the first instance; released at exit and before a restart.
struct BusState {
  // Null before claim and after release, which makes a second release return at once.
  GDBusConnection* bus = nullptr;
  // The registration's number, 0 while no object is registered.
  guint object = 0;
  bool owner = false;
  std::string name;
  // Weak because the core keeps the plugins and their closures keep this state; a strong pointer
  // would close a circle and keep all of them alive.
  std::weak_ptr<AppCore> core;
  SecondStartCallback callback;

  void release() {
    if (!bus) return;
    if (owner) {
      // Waits for the bus to confirm, so that after a restart the new process does not find the
      // name still taken. The wait ends after 2000 ms and the result is ignored, so a silent bus
      // cannot stop the exit.
      g_autoptr(GVariant) r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      owner = false;
    }
    if (object) g_dbus_connection_unregister_object(bus, object);
    object = 0;
    // Sends what is still queued before the reference is given up, since the process may end right
    // after.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_clear_object(&bus);
  }
};

std::vector<std::string> own_arguments(const AppCore& core) { return core.argv; }

std::string working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // An unreadable working directory is passed on as an empty string and does not stop the
  // hand-over.
  return ec ? "" : cwd.string();
}

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
  // A raw pointer without a reference of its own: the object must be unregistered, as release
  // does, before the state goes away.
  auto* state = static_cast<BusState*>(data);
  if (std::string_view(method) != "ExecuteCallback") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "no such method");
    return;
  }
  std::vector<std::string> args;
  g_autoptr(GVariantIter) iter = nullptr;
  const char* cwd = "";
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  const char* arg = nullptr;
  while (g_variant_iter_next(iter, "&s", &arg)) args.emplace_back(arg);
  // Copied before the reply, because returning a value gives up the invocation, which owns the
  // parameters that cwd points into.
  std::string dir = cwd;
  // Answered before the callback runs, so the later start, which waits for this reply, can end
  // without waiting for the application's work.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  auto core = state->core.lock();
  if (!core || !state->callback) return;
  App app(core);
  app.run_on_main_thread([app, args, dir, callback = state->callback]() mutable { callback(app, args, dir); });
}

std::expected<Plugin::Outcome, std::string> claim(App& app, const std::shared_ptr<BusState>& state) {
  g_autoptr(GError) error = nullptr;
  state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!state->bus) return Plugin::Outcome::Ready;  // no bus: run without the check
  const std::string& identifier = app.context().config.identifier;
  state->name = single_instance_name(identifier);
  state->core = app.core();
  static GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Registered before the name is requested, so that whoever finds the name taken also finds the
  // object behind it.
  state->object = g_dbus_connection_register_object(state->bus, single_instance_path(identifier).c_str(),
                                                    node->interfaces[0], &vtable, state.get(), nullptr, nullptr);
  // With DO_NOT_QUEUE the bus answers at once that the name is taken, instead of lining this start
  // up as its next owner.
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", state->name.c_str(), 4u /* DO_NOT_QUEUE */),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // A bus that does not answer is treated like no bus at all: the application starts without the
  // check.
  if (!reply) {
    state->release();
    return Plugin::Outcome::Ready;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  if (answer == 1 || answer == 4) {  // primary owner, or already the owner
    state->owner = true;
    return Plugin::Outcome::Ready;
  }
  // This start does not serve calls, so its object goes; the number is set to 0 to keep release
  // from unregistering it again.
  if (state->object) g_dbus_connection_unregister_object(state->bus, state->object);
  state->object = 0;
  // Someone else owns the name: hand this start over.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const std::string& a : own_arguments(*app.core())) g_variant_builder_add(&args, "s", a.c_str());
  // The error variable can be used again because the request above succeeded and left it null.
  // Building the tuple consumes the args builder.
  g_autoptr(GVariant) forwarded = g_dbus_connection_call_sync(
      state->bus, state->name.c_str(), single_instance_path(identifier).c_str(), kInterface, "ExecuteCallback",
      g_variant_new("(ass)", &args, working_directory().c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!forwarded) {
    std::string text = error ? error->message : "unknown error";
    state->release();
    return std::unexpected(cat("failed to forward arguments to the running instance: ", text));
  }
  // As owner is still false, this leaves the running instance's name alone and just flushes and
  // drops the connection.
  state->release();
  return Plugin::Outcome::HandedOver;
}

}  // namespace

std::string single_instance_name(const std::string& identifier) { return identifier + ".SingleInstance"; }

// Turns the bus name into a valid object path, where "-" is not allowed: "com.example.my-app"
// gives "/com/example/my_app/SingleInstance". Both starts derive it on their own, so a change here
// keeps a new build from reaching a running older one.
std::string single_instance_path(const std::string& identifier) {
  std::string path = "/" + single_instance_name(identifier);
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  for (char& c : path) {
    if (c == '-') c = '_';
  }
  return path;
}

Plugin single_instance(SecondStartCallback callback) {
  auto state = std::make_shared<BusState>();
  state->callback = std::move(callback);
  // All the hooks share one state. Whichever of on_exit_begins and cleanup runs first releases the
  // name; the other then finds no bus and does nothing.
  return Plugin{
      .name = "single-instance",
      .setup = [state](App& app) { return claim(app, state); },
      .on_webview_ready = {},
      .cleanup = [state] { state->release(); },
      .on_exit_begins = [state] { state->release(); },
  };
}

}  // namespace webview

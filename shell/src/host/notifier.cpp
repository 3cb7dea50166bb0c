// One synchronous Notify call per notice: the callers are the host's watcher
// tasks, which need no answer, and a notice is rare.
#include "host/notifier.h"

#include <gio/gio.h>

#include <cstdio>
#include <expected>
#include <memory>

namespace shell {

namespace {

// These deleters run only for non-null pointers, as unique_ptr skips null, so they need no check
// of their own.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GVariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};

// Copies the message, so the text outlives the GError that its owner frees on return.
std::string error_text(GError* error, const char* fallback) { return error ? error->message : fallback; }

std::expected<void, std::string> send_notice(const std::string& app_name, const Notice& notice, int timeout_ms) {
  GError* raw_error = nullptr;
  // The session bus connection is shared within the process; the unref gives back only the
  // reference taken here.
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  if (!bus) return std::unexpected(error_text(error.get(), "no session bus"));
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Building the tuple uses up both builders. The result is a floating reference that the call
  // below takes over, so it is not freed here. The 0 replaces no earlier notice, and -1 leaves the
  // display time to the service.
  GVariant* arguments = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", notice.title.c_str(),
                                      notice.body.c_str(), &actions, &hints, -1);
  // GLib wants the error pointer null before a call; an earlier error already belongs to `error`.
  raw_error = nullptr;
  std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", arguments, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw_error));
  error.reset(raw_error);
  if (!reply) return std::unexpected(error_text(error.get(), "the notification service did not answer"));
  return {};
}

}  // namespace

Notifier desktop_notifier(std::string app_name, int timeout_ms) {
  // Captures by value, since the returned function outlives this call.
  return [app_name = std::move(app_name), timeout_ms](const Notice& notice) {
    auto shown = send_notice(app_name, notice, timeout_ms);
    if (!shown) {
      std::fprintf(stderr, "paired screens: no notification (%s): %s — %s\n", shown.error().c_str(),
                   notice.title.c_str(), notice.body.c_str());
      std::fflush(stderr);
    }
  };
}

}  // namespace shell

// The window manager's frame around a window, through the X11 calls GDK
// does not wrap. Kept out of the batched build: Xlib's macros (None, Bool,
// Status...) would reach the files compiled after it.
#include <gdk/gdkx.h>

#include "core.h"

namespace webview {
namespace {

constexpr const char* kFrameExtents = "_NET_FRAME_EXTENTS";
constexpr const char* kRequestFrameExtents = "_NET_REQUEST_FRAME_EXTENTS";

bool window_manager_supports(GtkWidget* window, const char* hint) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  return GDK_IS_X11_SCREEN(screen) && gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern(hint, FALSE));
}

}  // namespace

bool window_manager_tells_frame(GtkWidget* window) { return window_manager_supports(window, kFrameExtents); }

FrameExtents frame_extents_of(GdkWindow* window) {
  // Four 32-bit items (left, right, top, bottom), which GDK hands over as
  // longs; the length asked for is in bytes.
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  FrameExtents frame;
  if (gdk_property_get(window, gdk_atom_intern_static_string(kFrameExtents), gdk_atom_intern_static_string("CARDINAL"),
                       0, 16, FALSE, &type, &format, &length, &data) &&
      format == 32 && length == 4 * static_cast<gint>(sizeof(long))) {
    const long* v = reinterpret_cast<const long*>(data);
    int scale = gdk_window_get_scale_factor(window);
    frame = {static_cast<int>(v[0] / scale), static_cast<int>(v[1] / scale), static_cast<int>(v[2] / scale),
             static_cast<int>(v[3] / scale)};
  }
  g_free(data);
  return frame;
}

bool ask_for_frame_extents(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk) || !window_manager_supports(window, kRequestFrameExtents)) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(gdk);
  event.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gdk), kRequestFrameExtents);
  event.xclient.format = 32;
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  XSendEvent(display, GDK_WINDOW_XID(gdk_screen_get_root_window(gtk_widget_get_screen(window))), False,
             SubstructureNotifyMask | SubstructureRedirectMask, &event);
  XFlush(display);
  return true;
}

}  // namespace webview

// Window events into the window record and windows.json.
#include "windows/window_tracking.h"

#include "windows/placement.h"
#include "windows/team_windows.h"
#include "windows/windows_file.h"

namespace shell {
namespace {

// Records the window's current geometry; false when it cannot be read.
bool record_geometry(Windows& windows, const std::string& label, const webview::Window& window) {
  auto geo = window_geo(window);
  if (!geo) return false;
  if (label == "main")
    windows.set_main_geo(*geo);
  else
    windows.set_kept_geo(label, *geo);
  return true;
}

}  // namespace

bool geometry_save_due(const std::optional<SteadyTime>& saved_at, SteadyTime now) {
  if (!saved_at) return true;
  auto since = now > *saved_at ? now - *saved_at : SteadyTime::duration::zero();
  return since >= kGeometrySaveInterval;
}

void watch_window(const webview::App&, const webview::Window& window) {
  std::string label = window.label();
  (void)window.on_window_event(
      [label](webview::Window& w, const webview::WindowEvent& event) { track_window_event(label, w, event); });
}

void track_window_event(const std::string& label, const webview::Window& window, const webview::WindowEvent& event) {
  Windows& windows = window.app().state<Windows>();
  switch (event.kind) {
    case webview::WindowEventKind::Moved:
    case webview::WindowEventKind::Resized:
      if (!record_geometry(windows, label, window)) return;
      if (geometry_save_due(windows.saved_at(), std::chrono::steady_clock::now())) save_windows_file(windows);
      return;
    case webview::WindowEventKind::CloseRequested:
      if (!record_geometry(windows, label, window)) return;
      save_windows_file(windows);
      return;
    case webview::WindowEventKind::Destroyed:
      if (label != "main") forget_window(windows, label);
      return;
    default:
      return;
  }
}

}  // namespace shell

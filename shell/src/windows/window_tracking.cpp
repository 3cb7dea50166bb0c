// Window events into the window record and windows.json.
#include "windows/window_tracking.h"

#include "windows/placement.h"
#include "windows/team_windows.h"
#include "windows/windows_file.h"

namespace shell {
namespace {

using std::chrono::steady_clock;

// Records the window's current geometry; false when it cannot be read.
bool record_geometry(Windows& windows, const std::string& label, const webview::Window& window) {
  auto geo = window_geo(window);
  if (!geo) return false;
  // The result of record_geo is dropped: true from this function means the geometry could be read,
  // not that it changed.
  windows.record_geo(label, *geo);
  return true;
}

// Saves at once when the interval since the last save has passed; otherwise
// the one trailing save writes the change when it has.
void save_geometry_when_due(const webview::App& app) {
  Windows& windows = app.state<Windows>();
  auto wait = geometry_save_wait(windows.saved_at(), steady_clock::now());
  if (wait == wait.zero()) return save_windows_file(windows);
  // A trailing save already armed covers this change too, since it builds its content from the
  // record when it runs.
  if (!windows.arm_trailing_save()) return;
  // Rounded up so the timer does not fire inside the interval: a wait of 299.4 ms becomes 300 ms.
  auto delay = std::chrono::ceil<std::chrono::milliseconds>(wait);
  // The weak pointer keeps a waiting timer from holding the app's core alive; once the core is
  // gone the callback does nothing.
  bool armed = app.run_on_main_thread_after(delay, [weak = std::weak_ptr(app.core())] {
    auto core = weak.lock();
    if (!core) return;
    webview::App app(core);
    Windows& windows = app.state<Windows>();
    // Disarmed before the call below, which may find a newer save and have to arm again for the
    // rest of the interval. Still armed, it would return without a timer and the change would wait
    // for some later event.
    windows.disarm_trailing_save();
    if (windows.unsaved()) save_geometry_when_due(app);
  });
  // With no timer coming, the flag would otherwise stay set and block the trailing save of each
  // later move.
  if (!armed) windows.disarm_trailing_save();
}

}  // namespace

bool geometry_save_due(const std::optional<SteadyTime>& saved_at, SteadyTime now) {
  return geometry_save_wait(saved_at, now) == std::chrono::nanoseconds::zero();
}

std::chrono::nanoseconds geometry_save_wait(const std::optional<SteadyTime>& saved_at, SteadyTime now) {
  if (!saved_at) return std::chrono::nanoseconds::zero();
  auto since = now > *saved_at ? now - *saved_at : SteadyTime::duration::zero();
  if (since >= kGeometrySaveInterval) return std::chrono::nanoseconds::zero();
  // A save 200 ms ago leaves 300 ms to wait; with the clock behind the save, the full 500 ms.
  return kGeometrySaveInterval - since;
}

void watch_window(const webview::App&, const webview::Window& window) {
  // The handler runs after this function has returned, so it keeps a copy of the label.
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
      save_geometry_when_due(window.app());
      return;
    case webview::WindowEventKind::CloseRequested:
      if (!record_geometry(windows, label, window)) return;
      // A close does not wait for the interval, and it saves even when the geometry is unchanged.
      save_windows_file(windows);
      return;
    case webview::WindowEventKind::Destroyed:
      if (label != "main") forget_window(windows, label);
      return;
    default:
      return;
  }
}

void save_windows_at_exit(const webview::App& app) {
  Windows& windows = app.state<Windows>();
  for (const webview::Window& window : app.windows()) record_geometry(windows, window.label(), window);
  // This also writes a change that was still waiting for its trailing save.
  if (windows.unsaved()) save_windows_file(windows);
}

}  // namespace shell

// Recording every shell window's geometry from its window events into the
// window record, and saving it: moves and resizes at most once per half
// second, a close request at once; a team window's destruction forgets it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "webview/app.h"
#include "windows/windows.h"

namespace shell {

inline constexpr std::chrono::nanoseconds kGeometrySaveInterval = std::chrono::milliseconds(500);

// Whether a move or resize at `now` is saved: always before the first save,
// otherwise once the interval has passed since it (a clock that went back
// counts as no time).
bool geometry_save_due(const std::optional<SteadyTime>& saved_at, SteadyTime now);

// Attaches track_window_event to the window, with its label. Main thread.
void watch_window(const webview::App& app, const webview::Window& window);

void track_window_event(const std::string& label, const webview::Window& window, const webview::WindowEvent& event);

}  // namespace shell

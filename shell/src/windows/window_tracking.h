// Recording every shell window's geometry from its window events into the
// window record, and saving it: moves and resizes at most once per half
// second, with the last of them written once the half second has passed; a
// close request and the end of the program at once; a team window's
// destruction forgets it.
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
// How long a move or resize at `now` waits for its save: zero when it is
// due, otherwise the rest of the interval.
std::chrono::nanoseconds geometry_save_wait(const std::optional<SteadyTime>& saved_at, SteadyTime now);

// Attaches track_window_event to the window, with its label. Main thread.
void watch_window(const webview::App& app, const webview::Window& window);

void track_window_event(const std::string& label, const webview::Window& window, const webview::WindowEvent& event);

// The exit path's save, on the main thread while the windows still exist:
// records where each placed window is now and hands the record to the writer
// when a change waits for a save.
void save_windows_at_exit(const webview::App& app);

// How long the end of the program waits for the saves handed to the writer.
inline constexpr std::chrono::milliseconds kExitSaveWait{3000};

}  // namespace shell

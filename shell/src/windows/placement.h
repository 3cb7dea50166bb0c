// Where windows go: the monitors' rectangles, the test a saved geometry must
// pass, and a window's geometry as the store keeps it, all in logical pixels
// (physical pixels divided by the scale factor).
#pragma once

#include <optional>
#include <vector>

#include "webview/app.h"
#include "windows/windows.h"

namespace shell {

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

// Each monitor's rectangle divided by its own scale factor; empty when they
// cannot be read. Main thread.
std::vector<Rect> monitor_rects(const webview::App& app);

// The geometry when it is finite, at least 600 x 400, and its point 40 right
// of and 20 below its corner lies on a monitor; otherwise none.
std::optional<Geo> usable_geo(const std::optional<Geo>& geo, const std::vector<Rect>& monitors);

// The window's outer position and inner size divided by its scale factor;
// none when any of them cannot be read, and for a window that is minimised,
// hidden or not yet placed by the window manager (what it reads then is no
// place of the window's). Main thread.
std::optional<Geo> window_geo(const webview::Window& window);

// The settings every shell window shares: its minimum content size of
// 1080 x 700 and either the usable geometry or 1440 x 900 centred.
void place_window(webview::WindowOptions& options, const std::optional<Geo>& usable);

}  // namespace shell

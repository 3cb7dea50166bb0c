// Where windows go: the monitors' rectangles, the test a saved geometry must
// pass, the fit of a place into a monitor's work area, and a window's
// geometry as the store keeps it, all in logical pixels (physical pixels
// divided by the scale factor).
#pragma once

#include <optional>
#include <vector>

#include "webview/app.h"
#include "windows/windows.h"

namespace shell {

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// One monitor: its whole rectangle and the part windows may use (without
// panels and docks).
struct MonitorArea {
  Rect bounds;
  Rect work;
  bool primary = false;
};

// Every shell window's minimum content size, and the size of a window with
// no usable saved geometry.
inline constexpr double kMinimumWidth = 1080, kMinimumHeight = 700;
inline constexpr double kDefaultWidth = 1440, kDefaultHeight = 900;

// Each monitor's rectangles divided by its own scale factor; empty when they
// cannot be read. Main thread.
std::vector<MonitorArea> monitor_areas(const webview::App& app);
std::vector<Rect> monitor_rects(const std::vector<MonitorArea>& monitors);

// The geometry when it is finite, at least 600 x 400, and its point 40 right
// of and 20 below its corner lies on a monitor; otherwise none.
std::optional<Geo> usable_geo(const std::optional<Geo>& geo, const std::vector<Rect>& monitors);

// Fits a place (the frame's corner and the content size) into the work area
// of the monitor it covers most (the primary one when it covers none),
// taking the window as at least its minimum size with the window manager's
// frame around it: a side whose frame is longer than the work area shrinks
// to fit (never below the minimum), a window that sticks out moves in, and
// one that fits stays as it is. Where even the minimum size is larger than
// the work area, the frame's top-left corner, and so its title bar, stays
// inside it. Without monitors the place is left alone.
Geo fit_to_work_area(const Geo& geo, const std::vector<MonitorArea>& monitors, const webview::FrameExtents& frame = {});

// The window's outer position and inner size divided by its scale factor,
// all three from one settled report of the window system's events; none when
// any of them cannot be read, and for a window that is minimised, maximised,
// full-screen, tiled, hidden or not yet placed by the window manager (what
// it reads then is no place of the window's own). Main thread.
std::optional<Geo> window_geo(const webview::Window& window);

// The settings every shell window shares: its minimum content size and its
// place, which is the saved geometry when usable_geo takes it, otherwise
// 1440 x 900 centred, frame included, in the primary monitor's work area, and
// either way fitted with its frame to the work area (centred by the window
// system when there are no monitors). The options hold the place without a
// frame, and place it again once the window manager has said which frame
// the window gets.
void place_window(webview::WindowOptions& options, const std::optional<Geo>& saved,
                  const std::vector<MonitorArea>& monitors);
// The place in a known frame.
void place_in_frame(webview::WindowOptions& options, const std::optional<Geo>& saved,
                    const std::vector<MonitorArea>& monitors, const webview::FrameExtents& frame);

}  // namespace shell

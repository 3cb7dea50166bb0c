// Placement of windows on the monitors, and the window store's seams.
#include "windows/windows.h"

#include <cmath>

namespace shell {

WindowsFile load_windows_file(Windows&) {
  // The store's reader comes with the window store; until then nothing is
  // remembered between runs.
  return {};
}

void watch_window(const webview::App&, const webview::Window&) {
  // Geometry tracking comes with the window store.
}

std::vector<Rect> monitor_rects(const webview::App& app) {
  std::vector<Rect> out;
  auto monitors = app.available_monitors();
  if (!monitors) return out;
  for (const webview::Monitor& m : *monitors) {
    double s = m.scale > 0 ? m.scale : 1.0;
    out.push_back({m.x / s, m.y / s, m.width / s, m.height / s});
  }
  return out;
}

std::optional<Geo> usable_geo(const std::optional<Geo>& geo, const std::vector<Rect>& monitors) {
  if (!geo) return std::nullopt;
  const Geo& g = *geo;
  if (!std::isfinite(g.x) || !std::isfinite(g.y) || !std::isfinite(g.w) || !std::isfinite(g.h)) return std::nullopt;
  if (g.w < 600 || g.h < 400) return std::nullopt;
  double px = g.x + 40, py = g.y + 20;
  for (const Rect& r : monitors) {
    if (r.x <= px && px < r.x + r.w && r.y <= py && py < r.y + r.h) return g;
  }
  return std::nullopt;
}

}  // namespace shell

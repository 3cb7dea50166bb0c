// Placement of windows on the monitors.
#include "windows/placement.h"

#include <algorithm>
#include <cmath>

namespace shell {
namespace {

// The window system's coordinates are 16-bit: a saved value beyond them is
// clamped rather than handed over as a meaningless integer.
constexpr double kMaxCoordinate = 32767;

int pixels(double logical) {
  return static_cast<int>(std::lround(std::clamp(logical, -kMaxCoordinate, kMaxCoordinate)));
}

}  // namespace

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

std::optional<Geo> window_geo(const webview::Window& window) {
  if (!window.is_placed().value_or(false)) return std::nullopt;
  auto scale = window.scale_factor();
  if (!scale || !(*scale > 0)) return std::nullopt;
  auto position = window.outer_position();
  if (!position) return std::nullopt;
  auto size = window.inner_size();
  if (!size) return std::nullopt;
  double s = *scale;
  return Geo{position->x / s, position->y / s, size->width / s, size->height / s};
}

void place_window(webview::WindowOptions& options, const std::optional<Geo>& usable) {
  options.min_inner_size = webview::Size{1080, 700};
  if (usable) {
    options.position = webview::Position{pixels(usable->x), pixels(usable->y)};
    options.inner_size = {pixels(usable->w), pixels(usable->h)};
    options.center = false;
  } else {
    options.position.reset();
    options.inner_size = {1440, 900};
    options.center = true;
  }
}

}  // namespace shell

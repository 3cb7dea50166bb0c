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

Rect logical(int x, int y, int w, int h, double scale) { return {x / scale, y / scale, w / scale, h / scale}; }

double overlap(double a, double a_length, double b, double b_length) {
  return std::max(0.0, std::min(a + a_length, b + b_length) - std::max(a, b));
}

// The primary monitor, or the first when none is.
const MonitorArea& primary_monitor(const std::vector<MonitorArea>& monitors) {
  auto primary = std::find_if(monitors.begin(), monitors.end(), [](const MonitorArea& m) { return m.primary; });
  return primary != monitors.end() ? *primary : monitors.front();
}

// The monitor a window of that rectangle covers most; the primary one (or
// the first) when it covers none.
const MonitorArea& monitor_under(const Rect& window, const std::vector<MonitorArea>& monitors) {
  const MonitorArea* best = nullptr;
  double best_area = 0;
  for (const MonitorArea& m : monitors) {
    double area =
        overlap(window.x, window.w, m.bounds.x, m.bounds.w) * overlap(window.y, window.h, m.bounds.y, m.bounds.h);
    if (area > best_area) best = &m, best_area = area;
  }
  return best ? *best : primary_monitor(monitors);
}

struct Span {
  double start, length;
};

// One side of the fit. `window` is the frame's start and the content's
// length, `frame` what the frame adds to it: the content shrinks until the
// frame fits the area (not below the minimum), and the frame around the
// window as shown (at least the minimum) moves into the area, its start edge
// first.
Span fit_span(Span window, double minimum, double frame, Span area) {
  double room = area.length - frame;
  double length = window.length > room ? std::max(room, minimum) : window.length;
  double shown = std::max(length, minimum) + frame;
  double start = std::max(area.start, std::min(window.start, area.start + area.length - shown));
  return {start, length};
}

Rect work_area_of(const MonitorArea& m) { return m.work.w > 0 && m.work.h > 0 ? m.work : m.bounds; }

Geo fit_into(const Geo& geo, const Rect& area, const webview::FrameExtents& frame) {
  Span x = fit_span({geo.x, geo.w}, kMinimumWidth, frame.left + frame.right, {area.x, area.w});
  Span y = fit_span({geo.y, geo.h}, kMinimumHeight, frame.top + frame.bottom, {area.y, area.h});
  return {x.start, y.start, x.length, y.length};
}

// 1440 x 900 with its frame centred in the primary monitor's work area,
// fitted to it.
Geo default_place(const std::vector<MonitorArea>& monitors, const webview::FrameExtents& frame) {
  Rect area = work_area_of(primary_monitor(monitors));
  double outer_w = kDefaultWidth + frame.left + frame.right, outer_h = kDefaultHeight + frame.top + frame.bottom;
  Geo centred{area.x + std::floor((area.w - outer_w) / 2), area.y + std::floor((area.h - outer_h) / 2), kDefaultWidth,
              kDefaultHeight};
  return fit_into(centred, area, frame);
}

}  // namespace

std::vector<MonitorArea> monitor_areas(const webview::App& app) {
  std::vector<MonitorArea> out;
  auto monitors = app.available_monitors();
  if (!monitors) return out;
  for (const webview::Monitor& m : *monitors) {
    double s = m.scale > 0 ? m.scale : 1.0;
    out.push_back({.bounds = logical(m.x, m.y, m.width, m.height, s),
                   .work = logical(m.work_x, m.work_y, m.work_width, m.work_height, s),
                   .primary = m.primary});
  }
  return out;
}

std::vector<Rect> monitor_rects(const std::vector<MonitorArea>& monitors) {
  std::vector<Rect> out;
  for (const MonitorArea& m : monitors) out.push_back(m.bounds);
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

Geo fit_to_work_area(const Geo& geo, const std::vector<MonitorArea>& monitors, const webview::FrameExtents& frame) {
  if (monitors.empty()) return geo;
  Rect shown{geo.x, geo.y, std::max(geo.w, kMinimumWidth) + frame.left + frame.right,
             std::max(geo.h, kMinimumHeight) + frame.top + frame.bottom};
  return fit_into(geo, work_area_of(monitor_under(shown, monitors)), frame);
}

std::optional<Geo> window_geo(const webview::Window& window) {
  auto scale = window.scale_factor();
  if (!scale || !(*scale > 0)) return std::nullopt;
  auto place = window.own_place();
  if (!place || !*place) return std::nullopt;
  double s = *scale;
  const webview::Place& p = **place;
  return Geo{p.x / s, p.y / s, p.width / s, p.height / s};
}

void place_window(webview::WindowOptions& options, const std::optional<Geo>& saved,
                  const std::vector<MonitorArea>& monitors) {
  options.min_inner_size = webview::Size{static_cast<int>(kMinimumWidth), static_cast<int>(kMinimumHeight)};
  place_in_frame(options, saved, monitors, {});
  options.place = [saved, monitors](webview::WindowOptions& o, const webview::FrameExtents& frame) {
    place_in_frame(o, saved, monitors, frame);
  };
}

void place_in_frame(webview::WindowOptions& options, const std::optional<Geo>& saved,
                    const std::vector<MonitorArea>& monitors, const webview::FrameExtents& frame) {
  if (monitors.empty()) {
    options.position.reset();
    options.inner_size = {static_cast<int>(kDefaultWidth), static_cast<int>(kDefaultHeight)};
    options.center = true;
    return;
  }
  std::optional<Geo> usable = usable_geo(saved, monitor_rects(monitors));
  Geo place = usable ? fit_to_work_area(*usable, monitors, frame) : default_place(monitors, frame);
  options.position = webview::Position{pixels(place.x), pixels(place.y)};
  options.inner_size = {pixels(place.w), pixels(place.h)};
  options.center = false;
}

}  // namespace shell

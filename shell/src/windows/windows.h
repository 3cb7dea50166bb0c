// The shell's record of its windows: the service URL team windows are built
// from, the store's path, the main window's geometry and what each team
// window shows. One record per process, registered at start; each field has
// its own lock, taken one at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webview/app.h"

namespace shell {

// A window's position and inner size in logical pixels.
struct Geo {
  double x = 0, y = 0, w = 0, h = 0;
};

// What one window shows.
struct Kept {
  std::string team;
  std::string title;
  std::optional<Geo> geo;
};

struct Windows {
  std::mutex service_url_lock;
  std::optional<std::string> service_url;
  std::mutex path_lock;
  std::optional<std::filesystem::path> path;
  std::mutex main_geo_lock;
  std::optional<Geo> main_geo;
  std::mutex kept_lock;
  std::map<std::string, Kept> kept;
  std::mutex saved_at_lock;
  std::optional<std::chrono::system_clock::time_point> saved_at;
};

// The content of windows.json as read.
struct WindowsFile {
  std::optional<Geo> main;
  std::vector<Kept> windows;
};

// Reads windows.json at the record's path; never fails (an empty record
// when there is no path or no readable file).
WindowsFile load_windows_file(Windows& windows);

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};
// Each monitor's rectangle in logical pixels; empty when they cannot be read.
std::vector<Rect> monitor_rects(const webview::App& app);
// The geometry when it is finite, at least 600 x 400, and its point 40 right
// of and 20 below its corner lies on a monitor; otherwise none.
std::optional<Geo> usable_geo(const std::optional<Geo>& geo, const std::vector<Rect>& monitors);
// Attaches the geometry tracking to a window.
void watch_window(const webview::App& app, const webview::Window& window);

}  // namespace shell

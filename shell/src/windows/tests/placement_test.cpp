// Which saved geometry a window may open at.
#include "windows/placement.h"

#include <gtest/gtest.h>

#include <limits>

namespace shell {
namespace {

// Follows a window's place through its three steps: usable_geo takes or refuses the saved
// geometry, fit_to_work_area moves or shrinks it, and place_window joins the two and fills in the
// window options. The monitors are rectangles written out here, so no window system is needed.
// Expected numbers are compared exactly, so a place that should stay unchanged fails on the
// smallest drift.
TEST(UsableGeo, NeedsAFiniteSizeOfAtLeast600By400WhoseCornerIsOnAMonitor) {
  // The second monitor is 56 shorter than the first, so the strip below it belongs to neither.
  const std::vector<Rect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A monitor owns its left and top edges but not its right and bottom ones. 1880 + 40 = 1920 is
  // on the second monitor, 3160 + 40 = 3200 is past it, and 1060 + 20 = 1080 is just below the
  // first.
  struct Case {
    Geo geo;
    bool usable;
  } cases[] = {
      {{100, 100, 1440, 900}, true},  {{100, 100, 600, 400}, true},
      {{100, 100, 599, 900}, false},  {{100, 100, 500, 800}, false},
      {{-40, -20, 1440, 900}, true},   // (x+40, y+20) = (0, 0): the first monitor's corner
      {{-41, -20, 1440, 900}, false},  // one pixel left of every monitor
      {{1880, 0, 800, 600}, true},     // its point lies on the second monitor
      {{3160, 0, 800, 600}, false},    // right edge of the second monitor is outside
      {{100, 1060, 800, 600}, false},  // below the first monitor, beside the second
      {{nan, 100, 1440, 900}, false}, {{100, 100, std::numeric_limits<double>::infinity(), 900}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(usable_geo(c.geo, monitors).has_value(), c.usable) << c.geo.x << "," << c.geo.y << " " << c.geo.w;
  EXPECT_FALSE(usable_geo(std::nullopt, monitors));
  // With no monitors the point can lie on none, so even a good geometry is refused.
  EXPECT_FALSE(usable_geo(Geo{100, 100, 1440, 900}, {}));
}

// The work area equals the bounds, as on a monitor without panels; tests that need a panel spell
// out both rectangles.
MonitorArea screen(Rect bounds, bool primary = false) { return {bounds, bounds, primary}; }

TEST(FitToWorkArea, ShrinksMovesInOrLeavesAPlaceOnTheMonitorItCoversMost) {
  const MonitorArea big = screen({0, 0, 1920, 1080});
  const MonitorArea small = screen({0, 0, 1280, 720});
  // Smaller than the 1080 x 700 minimum both ways, so the size stops at the minimum and only the
  // corner can be kept inside.
  const MonitorArea tiny = screen({0, 0, 1024, 600});
  // A strip of 32 at the top is taken: a place at y = 0 moves to 32, and a height of 1080 shrinks
  // to 1048.
  const MonitorArea panel{{0, 0, 1920, 1080}, {0, 32, 1920, 1048}, false};
  const MonitorArea right = screen({1920, 0, 1280, 720});
  // Differs from right only in the primary flag, which decides when a place covers no monitor.
  const MonitorArea right_primary = screen({1920, 0, 1280, 720}, true);
  struct Case {
    const char* what;
    std::vector<MonitorArea> monitors;
    // The place 1800, 100, 1440 x 900 covers 120 x 900 = 108000 of the first monitor and 1280 x
    // 620 = 793600 of the second, so it is fitted to the second. A 700 x 500 place is moved as if
    // 1080 wide, to x = 1920 - 1080 = 840, but its stored size stays 700 x 500.
    Geo place, fitted;
  } cases[] = {
      {"fits: unchanged", {big}, {100, 100, 1440, 900}, {100, 100, 1440, 900}},
      {"fits exactly: unchanged", {small}, {0, 0, 1280, 720}, {0, 0, 1280, 720}},
      {"larger than the screen: shrunk", {small}, {470, 100, 1440, 900}, {0, 0, 1280, 720}},
      {"too wide only", {small}, {300, 10, 1500, 700}, {0, 10, 1280, 700}},
      {"past the right and bottom: moved in", {big}, {1000, 500, 1200, 800}, {720, 280, 1200, 800}},
      {"past the left and top: moved in", {big}, {-50, -30, 1200, 800}, {0, 0, 1200, 800}},
      {"fractional places stay", {big}, {10.5, 20.25, 1200.5, 800.75}, {10.5, 20.25, 1200.5, 800.75}},
      {"a screen smaller than the minimum: corner at the work area's",
       {tiny},
       {470, 100, 1440, 900},
       {0, 0, 1080, 700}},
      {"under the minimum size: moved as the window shows", {big}, {1500, 100, 700, 500}, {840, 100, 700, 500}},
      {"the work area leaves out a panel", {panel}, {100, 0, 1440, 900}, {100, 32, 1440, 900}},
      {"a panel-high screen cut to the work area", {panel}, {100, 0, 1440, 1080}, {100, 32, 1440, 1048}},
      {"mostly on the second monitor: fitted there", {big, right}, {1800, 100, 1440, 900}, {1920, 0, 1280, 720}},
      {"mostly on the first: fitted there", {big, right}, {1000, 100, 1440, 900}, {480, 100, 1440, 900}},
      {"on no monitor: the primary one", {big, right_primary}, {5000, 5000, 1200, 800}, {2000, 0, 1200, 720}},
      {"on no monitor, none primary: the first", {big, right}, {-5000, 100, 1200, 800}, {0, 100, 1200, 800}},
      {"no monitors: unchanged", {}, {5000, 5000, 1440, 900}, {5000, 5000, 1440, 900}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_to_work_area(c.place, c.monitors), c.fitted) << c.what;
}

TEST(FitToWorkArea, KeepsTheWindowManagersFrameInsideToo) {
  // Borders of 10 and a title bar of 37, as metacity draws them.
  const webview::FrameExtents frame{10, 10, 37, 10};
  const MonitorArea big = screen({0, 0, 1920, 1080});
  // The work area ends 32 above the bottom edge. Its height less the frame is 736 - 47 = 689,
  // under the minimum of 700, so the height stays 700 and the frame's top stays at 0.
  const MonitorArea laptop{{0, 0, 1366, 768}, {0, 0, 1366, 736}, false};
  struct Case {
    const char* what;
    MonitorArea monitor;
    // The corner is the frame's and the size is the content's, so the frame adds 20 across and 47
    // down. A place at x = 800 just fits, as 800 + 1100 + 20 = 1920, and the lowest y for a height
    // of 700 is 1080 - 747 = 333.
    Geo place, fitted;
  } cases[] = {
      {"fits with its frame: unchanged", big, {800, 100, 1100, 700}, {800, 100, 1100, 700}},
      {"the right border past the edge: moved in", big, {810, 100, 1100, 700}, {800, 100, 1100, 700}},
      {"the bottom border past the edge: moved up", big, {100, 380, 1100, 700}, {100, 333, 1100, 700}},
      {"wider than the work area with its frame: shrunk by it", big, {0, 0, 1920, 800}, {0, 0, 1900, 800}},
      {"too high for the minimum with its title bar: the title bar stays in",
       laptop,
       {0, 0, 1440, 900},
       {0, 0, 1346, 700}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_to_work_area(c.place, {c.monitor}, frame), c.fitted) << c.what;
}

TEST(PlaceWindow, OpensTheSavedOrDefaultPlaceFittedWithTheMinimumSize) {
  const std::vector<MonitorArea> big = {screen({0, 0, 1920, 1080}, true)};
  const std::vector<MonitorArea> small = {screen({0, 0, 1280, 720}, true)};
  // The primary monitor is the smaller one: the default place stays on it.
  const std::vector<MonitorArea> two = {screen({0, 0, 1920, 1080}), screen({1920, 100, 1280, 720}, true)};
  struct Case {
    const char* what;
    std::optional<Geo> saved;
    std::vector<MonitorArea> monitors;
    // None means that the window system centres the window. The centred default on the large
    // monitor is (1920 - 1440) / 2 = 240 and (1080 - 900) / 2 = 90.
    std::optional<webview::Position> position;
    webview::Size size;
  } cases[] = {
      {"a usable place", Geo{120, 60, 1440, 900}, big, webview::Position{120, 60}, {1440, 900}},
      {"a usable place on a smaller screen", Geo{470, 100, 1440, 900}, small, webview::Position{0, 0}, {1280, 720}},
      {"none: centred", std::nullopt, big, webview::Position{240, 90}, {1440, 900}},
      {"none on a smaller screen: the screen", std::nullopt, small, webview::Position{0, 0}, {1280, 720}},
      {"none: centred on the primary monitor", std::nullopt, two, webview::Position{1920, 100}, {1280, 720}},
      {"an unusable place: centred", Geo{100, 100, 500, 800}, big, webview::Position{240, 90}, {1440, 900}},
      {"no monitors: centred by the window system", std::nullopt, {}, std::nullopt, {1440, 900}},
  };
  for (const auto& c : cases) {
    // Fresh options for each row, so no position or size carries over from the row before.
    webview::WindowOptions options;
    place_window(options, c.saved, c.monitors);
    // Stops the test here, because the next lines dereference the optional.
    ASSERT_TRUE(options.min_inner_size) << c.what;
    EXPECT_EQ(options.min_inner_size->width, 1080) << c.what;
    EXPECT_EQ(options.min_inner_size->height, 700) << c.what;
    // Centring and a position exclude each other: exactly one of them is set.
    EXPECT_EQ(options.center, !c.position) << c.what;
    EXPECT_EQ(options.position.has_value(), c.position.has_value()) << c.what;
    // Without this guard, a mismatch already reported above would go on to read an empty optional.
    if (options.position && c.position) {
      EXPECT_EQ(options.position->x, c.position->x) << c.what;
      EXPECT_EQ(options.position->y, c.position->y) << c.what;
    }
    EXPECT_EQ(options.inner_size.width, c.size.width) << c.what;
    EXPECT_EQ(options.inner_size.height, c.size.height) << c.what;
  }
}

TEST(PlaceWindow, PlacesAgainInTheFrameTheWindowGets) {
  webview::WindowOptions options;
  // This first placing knows no frame and so centres the bare content, at 240, 90.
  place_window(options, std::nullopt, {screen({0, 0, 1920, 1080}, true)});
  ASSERT_TRUE(options.place);
  // Stands in for the moment when the window manager names the frame; the callback overwrites the
  // position and size in the options it is handed.
  options.place(options, {10, 10, 37, 10});
  // 1440 x 900 in a frame of 1460 x 947, centred.
  ASSERT_TRUE(options.position);
  EXPECT_EQ(options.position->x, 230);
  // (1080 - 947) / 2 is 66.5, and the place is expected at the whole number 66.
  EXPECT_EQ(options.position->y, 66);
  EXPECT_EQ(options.inner_size.width, 1440);
  EXPECT_EQ(options.inner_size.height, 900);
}

}  // namespace
}  // namespace shell

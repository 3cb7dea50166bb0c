// Which saved geometry a window may open at.
#include "windows/placement.h"

#include <gtest/gtest.h>

#include <limits>

namespace shell {
namespace {

TEST(UsableGeo, NeedsAFiniteSizeOfAtLeast600By400WhoseCornerIsOnAMonitor) {
  const std::vector<Rect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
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
  EXPECT_FALSE(usable_geo(Geo{100, 100, 1440, 900}, {}));
}

}  // namespace
}  // namespace shell

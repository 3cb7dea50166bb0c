// The rules of team windows that need no window system: team ids, titles,
// labels, addresses, the geometry-save throttle and what waits for a save.
#include "windows/team_windows.h"

#include <gtest/gtest.h>

#include "windows/window_tracking.h"
#include "windows/windows.h"

namespace shell {
namespace {

// Covers the functions behind team windows and the in-memory Windows record without creating a
// window. Ids, titles, addresses and label numbers run through tables of inputs and results, and
// the save throttle gets made-up times counted from one t0, so nothing sleeps. The record tests
// take one Windows object through a series of calls, and each expectation rests on the state left
// by the calls before it, so their order matters.
TEST(ValidTeamId, AcceptsOneTo64AsciiLettersDigitsDashesAndUnderscores) {
  struct Case {
    // A std::string and not a C string, because the row with a NUL inside would otherwise end
    // after "a" and count as valid.
    std::string team;
    bool valid;
  } cases[] = {
      {"design-2", true},
      {"A_z-09", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {"a b", false},
      {"a.b", false},
      {"t\n", false},
      {"é", false},
      {std::string("a\0b", 3), false},
      {"a/b", false},
      {"a%20", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_team_id(c.team), c.valid) << c.team;
}

TEST(WindowTitle, DropsControlsKeeps80CharactersTrimsAndPrefixes) {
  std::string ten_thousand;
  for (int i = 0; i < 10000; ++i) ten_thousand += "\xC3\xA9";  // é
  // The 80 kept characters are 160 bytes, so a limit counted in bytes would fail this row.
  std::string eighty_e;
  for (int i = 0; i < 80; ++i) eighty_e += "\xC3\xA9";
  struct Case {
    // Only the control characters themselves go: an escape sequence loses its ESC but keeps
    // "[31m". The no-break and ideographic spaces are no controls; trimming removes them, and only
    // at the ends.
    std::string title, expected;
  } cases[] = {
      {"Design", "Lumareth \u00B7 Design"},
      {"  Design team \u3000", "Lumareth \u00B7 Design team"},
      {"", "Lumareth"},
      {" \t\n\x01\x7F \u0085\u00A0 ", "Lumareth"},
      {"a\x1B[31mb\u009Bc", "Lumareth \u00B7 a[31mbc"},
      {std::string(100, 'L'), "Lumareth \u00B7 " + std::string(80, 'L')},
      {ten_thousand, "Lumareth \u00B7 " + eighty_e},
      {std::string(79, ' ') + "xy", "Lumareth \u00B7 x"},
      {std::string(5, '\x07') + std::string(80, 'k') + "tail", "Lumareth \u00B7 " + std::string(80, 'k')},
  };
  for (const auto& c : cases) EXPECT_EQ(window_title(c.title), c.expected) << c.title;
}

TEST(TeamWindowAddress, IsTheServiceRootWithAFormEncodedQuery) {
  struct Case {
    // Form encoding differs from plain percent-encoding: a space becomes "+" and "~" becomes %7E,
    // while "*" stays.
    std::string service, label, team, expected;
  } cases[] = {
      {"http://127.0.0.1:43127/", "w3", "design-2", "http://127.0.0.1:43127/?window=w3&team=design-2"},
      {"http://127.0.0.1:43127/app/page?x=1#frag", "w2", "t", "http://127.0.0.1:43127/?window=w2&team=t"},
      {"http://127.0.0.1:43127", "w9999", "A_b", "http://127.0.0.1:43127/?window=w9999&team=A_b"},
      {"http://127.0.0.1:8/", "w2", "a b&c=d*~.é", "http://127.0.0.1:8/?window=w2&team=a+b%26c%3Dd*%7E.%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(team_window_address(c.service, c.label, c.team), c.expected) << c.team;
  EXPECT_FALSE(team_window_address("not a url", "w2", "t"));
}

TEST(LabelNumber, ReadsTheRestAsAnUnsigned32BitNumberOrZero) {
  struct Case {
    std::string label;
    // The first character is skipped whatever it is, so "x0012" gives 12. Zero stands for no
    // number, which includes a value one above the 32-bit maximum.
    std::uint32_t number;
  } cases[] = {{"w2", 2},          {"w10", 10}, {"w+7", 7}, {"w4294967295", 4294967295u},
               {"w4294967296", 0}, {"main", 0}, {"w", 0},   {"w+", 0},
               {"w-1", 0},         {"w2x", 0},  {"w ", 0},  {"", 0},
               {"x0012", 12}};
  for (const auto& c : cases) EXPECT_EQ(label_number(c.label), c.number) << c.label;
}

TEST(GeometrySaveDue, OncePerHalfSecondAndAtOnceBeforeTheFirstSave) {
  const SteadyTime t0 = std::chrono::steady_clock::now();
  using std::chrono::milliseconds;
  EXPECT_TRUE(geometry_save_due(std::nullopt, t0));
  EXPECT_FALSE(geometry_save_due(t0, t0));
  EXPECT_FALSE(geometry_save_due(t0, t0 + milliseconds(499)));
  // The limit itself counts as due: 499 ms is too early, 500 ms is enough.
  EXPECT_TRUE(geometry_save_due(t0, t0 + milliseconds(500)));
  EXPECT_FALSE(geometry_save_due(t0, t0 - milliseconds(5000)));  // a clock that went back
}

TEST(GeometrySaveWait, IsTheRestOfTheHalfSecondSinceTheLastSave) {
  const SteadyTime t0 = std::chrono::steady_clock::now();
  using std::chrono::milliseconds;
  struct Case {
    std::optional<SteadyTime> saved_at;
    SteadyTime now;
    // The wait stays between zero and 500 ms: 200 ms after a save leaves 300, 900 ms after leaves
    // none, and a time before the save gives 500, not 5500.
    std::chrono::nanoseconds wait;
  } cases[] = {
      {std::nullopt, t0, {}},
      {t0, t0, milliseconds(500)},
      {t0, t0 + milliseconds(200), milliseconds(300)},
      {t0, t0 + milliseconds(500), {}},
      {t0, t0 + milliseconds(900), {}},
      {t0, t0 - milliseconds(5000), milliseconds(500)},  // a clock that went back
  };
  for (const auto& c : cases) EXPECT_EQ(geometry_save_wait(c.saved_at, c.now), c.wait);
}

TEST(WindowsRecord, AGeometryChangeWaitsForTheNextSave) {
  Windows windows;
  const Geo place{20, 10, 1440, 900};
  // The main window's geometry is taken without an entry; a team window's needs one, as the "w2"
  // calls below show.
  EXPECT_TRUE(windows.record_geo("main", place));
  EXPECT_TRUE(windows.unsaved());
  // An empty writer is enough to clear the unsaved mark, so the test touches no disk.
  windows.save_with([](const WindowsFile&) {});
  EXPECT_FALSE(windows.unsaved());
  EXPECT_FALSE(windows.record_geo("main", place));  // no change, nothing to write
  EXPECT_FALSE(windows.unsaved());
  EXPECT_FALSE(windows.record_geo("w2", place));  // a window without an entry
  EXPECT_FALSE(windows.unsaved());
  windows.put_kept("w2", {"a", "A", {}});
  EXPECT_TRUE(windows.record_geo("w2", place));
  EXPECT_EQ(windows.kept("w2")->geo, place);
  EXPECT_TRUE(windows.unsaved());

  // The result tells the caller whether the trailing save is its to schedule; another can be armed
  // only after disarming.
  EXPECT_TRUE(windows.arm_trailing_save());
  EXPECT_FALSE(windows.arm_trailing_save());  // one trailing save at a time
  windows.disarm_trailing_save();
  EXPECT_TRUE(windows.arm_trailing_save());
}

TEST(WindowsRecord, FindsTeamsAndKeepsGeometryWhenATeamChanges) {
  Windows windows;
  windows.put_kept("w2", {"a", "A", Geo{1, 2, 700, 500}});
  windows.put_kept("w3", {"b", "B", {}});
  EXPECT_EQ(windows.window_for_team("a"), "w2");
  // The second argument names a label to leave out, and no other window shows "a".
  EXPECT_EQ(windows.window_for_team("a", std::string("w2")), std::nullopt);
  // The search compares team ids, and "A" is only the title.
  EXPECT_EQ(windows.window_for_team("A"), std::nullopt);
  // Replaces the team and title but keeps the geometry, which belongs to the window and not to the
  // team.
  windows.show_team("w2", "c", "C");
  EXPECT_EQ(windows.kept("w2"), (Kept{"c", "C", Geo{1, 2, 700, 500}}));
  // Showing a team creates a missing entry, while setting a geometry, as for "w9" below, does not.
  windows.show_team("main", "home", "H");
  EXPECT_EQ(windows.kept("main"), (Kept{"home", "H", {}}));
  EXPECT_FALSE(windows.set_kept_geo("w9", Geo{}));
  EXPECT_FALSE(windows.kept("w9"));
}

}  // namespace
}  // namespace shell

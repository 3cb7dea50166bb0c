// Reading and writing windows.json: the lenient all-or-nothing reader, the
// byte-exact writer, and the file's place on disk.
#include "windows/windows_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/atomic_file.h"
#include "test_support/temp_folder.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// Takes windows.json through both directions, text to WindowsFile and WindowsFile to exact bytes,
// and then through the store, where a Windows record saves and loads a real file in a temporary
// folder. A parse gives the whole file or nothing, and loading turns nothing into an empty
// WindowsFile. Saves may finish after the call returns, yet a load straight after one is expected
// to give what was just saved. For the reopen, load_at_setup comes first, and later saves carry
// the list it read until end_carry_over.
const Geo kMain{100, 50.5, 1440, 900};
// 86.4 has no exact binary form and -20 is left of zero's side, so both the shortest decimal text
// and the sign have to survive a round trip.
const Geo kTeam{86.4, -20, 1200, 800};

TEST(ParseWindowsFile, ReadsObjectsPositionalArraysAndIntegers) {
  struct Case {
    const char* text;
    // In the array form position stands for the name: main then windows, and team, title, then
    // geometry. A missing or null main or geometry reads as none, and unknown members are skipped.
    WindowsFile file;
  } cases[] = {
      {"{}", {}},
      {"[]", {}},
      {" \n{\"windows\": []}\t", {}},
      {R"({"main": null, "windows": []})", {}},
      {R"({"main": {"x": 100, "y": 50.5, "w": 1440, "h": 900}})", {kMain, {}}},
      {R"({"main": [100, 50.5, 1440, 900], "windows": [["t", "T"]]})", {kMain, {{"t", "T", {}}}}},
      {R"([[100, 50.5, 1440, 900]])", {kMain, {}}},
      {R"([null, [{"team": "t", "title": "T", "geo": null}]])", {{}, {{"t", "T", {}}}}},
      {R"({"windows": [["a b", "", [86.4, -20, 1200, 800]]]})", {{}, {{"a b", "", kTeam}}}},
      {R"({"extra": {"deep": [1, {"x": null}]}, "windows": [{"title": "T", "team": "t", "more": 1,
          "geo": {"h": 800, "w": 1200, "y": -20, "x": 86.4, "z": "?"}}]})",
       {{}, {{"t", "T", kTeam}}}},
  };
  for (const auto& c : cases) {
    auto file = parse_windows_file(c.text);
    ASSERT_TRUE(file) << c.text;
    EXPECT_EQ(*file, c.file) << c.text;
  }
}

// Unknown members are ignored whatever their value: nesting of any depth,
// and even a repeated key inside them.
TEST(ParseWindowsFile, SkipsUnknownMembersOfAnyDepth) {
  // A reader that called itself once per level would need 10,000 nested calls here.
  constexpr std::size_t kDeep = 10'000;
  std::string arrays = std::string(kDeep, '[') + std::string(kDeep, ']');
  std::string objects;
  // Each level repeats the key "a", which is accepted because the whole value is being skipped.
  for (std::size_t i = 0; i < kDeep; ++i) objects += R"({"a": 1, "a": )";
  objects += "null" + std::string(kDeep, '}');
  const std::string windows = R"("windows": [{"team": "t", "title": "T", "more": )" + arrays + "}]";
  for (const std::string& text :
       {R"({"x": )" + arrays + ", " + windows + "}", R"({"x": )" + objects + ", " + windows + "}",
        R"({"main": {"x": 1, "y": 2, "w": 3, "h": 4, "z": )" + objects + "}, " + windows + "}"}) {
    auto file = parse_windows_file(text);
    ASSERT_TRUE(file) << text.substr(0, 40);
    EXPECT_EQ(file->windows, (std::vector<Kept>{{"t", "T", {}}}));
  }
  // At the top level a repeated key is refused even when it is unknown.
  EXPECT_FALSE(parse_windows_file(R"({"x": )" + arrays + ", " + windows + ", \"x\": 1}"));
  // One opening bracket is missing, so skipped values still have to be well formed.
  EXPECT_FALSE(parse_windows_file(R"({"x": )" + arrays.substr(1) + ", " + windows + "}"));
}

TEST(ParseWindowsFile, AnyViolationMakesTheWholeFileEmpty) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // One bad part refuses everything: a valid main is not kept when a window entry lacks its title.
  // 1e999 is too large for a double and is refused, not read as infinity.
  const char* cases[] = {
      "",
      "{",
      R"({"windows": []} x)",
      R"({"windows": []}{})",
      R"({"windows": [], "windows": []})",
      R"({"main": {"x": 1, "x": 1, "y": 2, "w": 3, "h": 4}})",
      R"({"main": {"x": 1, "y": 2, "w": 3}, "windows": []})",
      R"({"main": {"x": "1", "y": 2, "w": 3, "h": 4}})",
      R"({"main": [1, 2, 3], "windows": []})",
      R"({"main": [1, 2, 3, 4, 5]})",
      R"({"main": 7})",
      R"({"windows": null})",
      R"({"windows": {}})",
      R"({"main": [1, 2, 3, 4], "windows": [{"team": "t"}]})",
      R"({"windows": [{"team": "t", "title": 5}]})",
      R"({"windows": [{"team": null, "title": "T"}]})",
      R"({"windows": [["t"]]})",
      R"({"windows": [["t", "T", null, 1]]})",
      R"({"windows": [{"team": "t", "title": "T", "geo": "none"}]})",
      R"({"windows": [{"team": "t", "title": "T", "geo": {"x": 1e999, "y": 0, "w": 1, "h": 1}}]})",
      R"([null, [], 3])",
      R"("windows")",
      "{\"windows\": [{\"team\": \"t\", \"title\": \"a\0b\"}]}",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_windows_file(text)) << text;
  // The depth is in a known member this time, where an array stands in the place of the team
  // string.
  EXPECT_FALSE(parse_windows_file(R"({"windows": )" + deep + "}"));
  EXPECT_FALSE(parse_windows_file(R"({"windows": [["t", "T", [1, 2, 3, [4]]]]})"));
  // The length is given because a C string would stop at the NUL: 15 characters of valid JSON and
  // the NUL make 16.
  std::string nul_inside("{\"windows\": []}\0", 16);
  EXPECT_FALSE(parse_windows_file(nul_inside));
}

TEST(SerializeWindowsFile, WritesTheFixedPrettyForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    WindowsFile file;
    // Whole numbers keep a ".0", an absent main or geometry is left out and not written as null,
    // and infinities and NaN become null because JSON has no form for them. No newline follows the
    // last brace.
    const char* bytes;
  } cases[] = {
      {{}, "{\n  \"windows\": []\n}"},
      {{kMain, {}},
       "{\n  \"main\": {\n    \"x\": 100.0,\n    \"y\": 50.5,\n    \"w\": 1440.0,\n    \"h\": 900.0\n  },\n"
       "  \"windows\": []\n}"},
      {{{}, {{"design-2", "Ünïcode \"q\" \\ \x01", kTeam}, {"t", "T", {}}}},
       "{\n  \"windows\": [\n    {\n      \"team\": \"design-2\",\n"
       "      \"title\": \"Ünïcode \\\"q\\\" \\\\ \\u0001\",\n"
       "      \"geo\": {\n        \"x\": 86.4,\n        \"y\": -20.0,\n        \"w\": 1200.0,\n"
       "        \"h\": 800.0\n      }\n    },\n    {\n      \"team\": \"t\",\n      \"title\": \"T\"\n    }\n  ]\n}"},
      {{Geo{0.1 + 0.2, inf, -inf, std::nan("")}, {}},
       "{\n  \"main\": {\n    \"x\": 0.30000000000000004,\n    \"y\": null,\n    \"w\": null,\n    \"h\": null\n"
       "  },\n  \"windows\": []\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_windows_file(c.file), c.bytes);
}

TEST(SerializeWindowsFile, ReadsBackWhatItWrote) {
  // Values that are easy to lose: an empty title, a line separator (U+2028), a tab, and a number
  // small enough for an exponent.
  WindowsFile file{kMain, {{"a", "x", kTeam}, {"b", "", {}}, {"c", "\xE2\x80\xA8 tab\t", Geo{1e-7, 123456.789, 3, 4}}}};
  EXPECT_EQ(parse_windows_file(serialize_windows_file(file)), file);
}

class WindowsStore : public ::testing::Test {
 protected:
  // Only names the path; the folders above it do not exist yet, so a save has to create them.
  void SetUp() override { path_ = dir_ / "data" / "dev.tessavar.lumareth" / "windows.json"; }
  std::string read() const {
    auto text = common::read_file(path_);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string.
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }
  void write(std::string_view bytes) const {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  test_support::TempFolder folder_{"windows-store"};
  // Declared after folder_, since members are initialised in order and dir_ reads folder_'s path.
  fs::path dir_ = folder_.path(), path_;
};

TEST_F(WindowsStore, WithoutAPathNothingIsReadOrWritten) {
  Windows windows;
  windows.put_kept("w2", {"t", "T", {}});
  save_windows_file(windows);
  // A save without a path does not count as one, unlike a save that fails on disk.
  EXPECT_FALSE(windows.saved_at());
  EXPECT_EQ(load_windows_file(windows), WindowsFile{});
}

TEST_F(WindowsStore, SavesTeamWindowsByLabelNumberWithoutMainsEntry) {
  Windows windows;
  windows.set_path(path_);
  // Put in before "w2" on purpose: sorted as text, "w10" would come first, but by number the file
  // lists two, three, ten.
  windows.put_kept("w10", {"ten", "", {}});
  windows.put_kept("main", {"home", "Home", kMain});
  windows.put_kept("w2", {"two", "", {}});
  windows.put_kept("w3", {"three", "", kTeam});
  // The file's main place comes from here; the "main" entry above must not show up among the team
  // windows.
  windows.set_main_geo(kMain);
  save_windows_file(windows);
  EXPECT_TRUE(windows.saved_at());
  // The file is read directly below, so the save has to be finished first.
  ASSERT_TRUE(wait_for_windows_saves(windows, std::chrono::seconds(10)));
  EXPECT_EQ(load_windows_file(windows), (WindowsFile{kMain, {{"two", "", {}}, {"three", "", kTeam}, {"ten", "", {}}}}));
  EXPECT_EQ(read().back(), '}');
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // umask can only be read by setting it, so the old value is put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The file gets the rights of a plainly created one: with a mask of 022 that is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  for (const auto& entry : fs::directory_iterator(path_.parent_path()))
    EXPECT_EQ(entry.path().filename(), "windows.json") << "a temporary file was left behind";
}

TEST_F(WindowsStore, ReadsDamagedMissingOrHugeFilesAsEmptyAndLeavesThemAlone) {
  Windows windows;
  windows.set_path(path_);
  EXPECT_EQ(load_windows_file(windows), WindowsFile{});
  const std::string valid = serialize_windows_file({kMain, {{"t", "T", {}}}});
  std::string huge = "{\"windows\": [], \"pad\": \"" + std::string(kMaxWindowsFileBytes, 'x') + "\"}";
  for (const std::string& bytes : {valid.substr(0, valid.size() / 2), std::string("\xFF\xFE"), huge}) {
    write(bytes);
    EXPECT_EQ(load_windows_file(windows), WindowsFile{});
    EXPECT_EQ(read(), bytes);
  }
  fs::remove(path_);
  // A folder now stands at the file's path, so the path exists but cannot be read as a file.
  fs::create_directories(path_);
  EXPECT_EQ(load_windows_file(windows), WindowsFile{});
}

TEST_F(WindowsStore, AFailedSaveLeavesTheFileAndStillCountsAsASave) {
  Windows windows;
  fs::create_directories(dir_);
  // A plain file in the place of a folder makes the save fail whatever rights the test runs with,
  // which a read-only folder would not do for root.
  std::ofstream(dir_ / "blocker") << "a file where the folder would be";
  windows.set_path(dir_ / "blocker" / "windows.json");
  save_windows_file(windows);
  // The time is set even so, and since the throttle counts from the last save, a failing disk is
  // not tried again at every change.
  EXPECT_TRUE(windows.saved_at());
  // A failed save is finished too; the wait must not go on for it until the timeout.
  EXPECT_TRUE(wait_for_windows_saves(windows, std::chrono::seconds(10)));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "blocker"));
}

TEST_F(WindowsStore, SavesCarryTheTeamWindowsReadAtSetupUntilTheReopen) {
  write(serialize_windows_file({kMain, {{"a", "A", kTeam}, {"b", "B", {}}}}));
  Windows windows;
  windows.set_path(path_);
  // Returns the main window's place and keeps the team windows for the saves that follow.
  EXPECT_EQ(load_at_setup(windows), kMain);
  windows.set_main_geo(Geo{1, 2, 1100, 800});
  windows.put_kept("main", {"home", "", {}});
  save_windows_file(windows);
  EXPECT_EQ(load_windows_file(windows), (WindowsFile{Geo{1, 2, 1100, 800}, {{"a", "A", kTeam}, {"b", "B", {}}}}));
  // Windows reopened from the carried list are in it already; others follow it.
  windows.put_kept("w2", {"a", "A", Geo{5, 5, 1000, 700}});
  windows.put_kept("w3", {"c", "C", {}});
  save_windows_file(windows);
  // While the list is carried, "a" is written with its saved geometry and not with the new 5, 5,
  // 1000 x 700; "c" is not in the list and is added at the end.
  EXPECT_EQ(load_windows_file(windows),
            (WindowsFile{Geo{1, 2, 1100, 800}, {{"a", "A", kTeam}, {"b", "B", {}}, {"c", "C", {}}}}));
  // From here on only the record counts, so "b", which never got a window, drops out of the file.
  windows.end_carry_over();
  windows.remove_kept("w3");
  windows.put_kept("w2", {"a", "A", kTeam});
  save_windows_file(windows);
  EXPECT_EQ(load_windows_file(windows), (WindowsFile{Geo{1, 2, 1100, 800}, {{"a", "A", kTeam}}}));
}

TEST_F(WindowsStore, ASaveBeforeTheMainWindowIsPlacedKeepsItsSavedPlace) {
  write(serialize_windows_file({kMain, {}}));
  Windows windows;
  windows.set_path(path_);
  EXPECT_EQ(load_at_setup(windows), kMain);
  windows.put_kept("main", {"home", "", {}});
  // No set_main_geo has run yet, so the save must write the place read at setup; otherwise an
  // early save would erase it.
  save_windows_file(windows);
  EXPECT_EQ(load_windows_file(windows).main, kMain);
  EXPECT_FALSE(windows.unsaved());
}

}  // namespace
}  // namespace shell

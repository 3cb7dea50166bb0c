/*
 * Pins down the files that record a model set's state on disk and the checks that rely on them.
 * Plain tests compare the JSON texts, read back good and bad records and replace a file
 * atomically. The fixture tests install a small set with no record, let a check hash it and write
 * `verified.json`, then change a file, the record or a load mark and look at what the next check
 * answers. Order matters in them, since a check also rewrites the record that later lines read.
 */
#include "download/data_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "download/downloader.h"
#include "download/load_mark.h"
#include "download/testing/model_fixture.h"
#include "test_support/temp_folder.h"

namespace speech {
namespace {
namespace fs = std::filesystem;
using testing::FixtureFile;

TEST(DataRootRecords, AreWrittenInTheirExactForms) {
  EXPECT_EQ(progress_json({"zh-en-2026-12", 0, 1446999970, 4242}),
            R"({"set":"zh-en-2026-12","done":0,"total":1446999970,"pid":4242})");
  EXPECT_EQ(partial_state_json({"s", {"00-00.gz", "01-00.gz"}, {"a/b"}}),
            R"({"set":"s","done":["00-00.gz","01-00.gz"],"reused":["a/b"]})");
  EXPECT_EQ(verified_json({"s", {{"a/b.onnx", 12, 34, std::nullopt, false}}}),
            "{\n  \"set\": \"s\",\n  \"files\": [\n    {\n      \"path\": \"a/b.onnx\",\n      \"size\": 12,\n"
            "      \"mtime_ns\": 34\n    }\n  ]\n}");
  // Optional fields appear only when they hold something: the stamp {56, 78} adds `inode` and
  // `ctime_ns` to "a", while "b" has no stamp and gets `damaged` instead.
  EXPECT_EQ(
      verified_json({"s", {{"a", 12, 34, FileStamp{56, 78}, false}, {"b", 0, 0, std::nullopt, true}}}),
      "{\n  \"set\": \"s\",\n  \"files\": [\n    {\n      \"path\": \"a\",\n      \"size\": 12,\n"
      "      \"mtime_ns\": 34,\n      \"inode\": 56,\n      \"ctime_ns\": 78\n    },\n    {\n"
      "      \"path\": \"b\",\n      \"size\": 0,\n      \"mtime_ns\": 0,\n      \"damaged\": true\n    }\n  ]\n}");
  EXPECT_EQ(verified_json({"s", {}}), "{\n  \"set\": \"s\",\n  \"files\": []\n}");
  // Counted library ends follow the fields earlier releases know.
  EXPECT_EQ(verified_json({"s", {}, 2}), "{\n  \"set\": \"s\",\n  \"files\": [],\n  \"library_ends\": 2\n}");
  // The count of earlier releases counted kills too: it is not read.
  test_support::TempFolder folder("data-root-verified");
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // next line reads it.
  std::ofstream(folder.path() / "verified.json") << R"({"set":"s","files":[],"stopped_loads":2})";
  EXPECT_EQ(read_verified(folder.path() / "verified.json"), (Verified{"s", {}, 0}));
}

TEST(DataRootRecords, ReadLenientlyAndTreatBadFilesAsAbsent) {
  test_support::TempFolder folder("data-root-records");
  const fs::path& dir = folder.path();
  // A missing `reused` reads as empty and an unknown key is skipped, but a missing `set` or a
  // number in `done` voids the whole record.
  struct Case {
    std::string text;
    std::optional<PartialState> want;
  } cases[] = {
      {R"({"set":"s","done":["a"]})", PartialState{"s", {"a"}, {}}},
      {R"({"extra":1,"set":"s","done":[],"reused":["f"]})", PartialState{"s", {}, {"f"}}},
      {R"({"done":[]})", std::nullopt},
      {R"({"set":"s","done":[1]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "state.json") << c.text;
    EXPECT_EQ(read_partial_state(dir / "state.json"), c.want) << c.text;
  }
  EXPECT_FALSE(read_partial_state(dir / "missing.json"));
  // 4294967295 is the largest 32-bit unsigned value, so a pid read through a signed 32-bit type
  // would fail here.
  std::ofstream(dir / "p.json") << R"({"set":"s","done":1,"total":2,"pid":4294967295})";
  EXPECT_EQ(read_progress(dir / "p.json"), (Progress{"s", 1, 2, 4294967295u}));
  std::ofstream(dir / "p.json") << R"({"set":"s","done":1,"total":2})";
  EXPECT_FALSE(read_progress(dir / "p.json"));
}

TEST(WriteAtomic, ReplacesTheTargetAndLeavesNoSibling) {
  test_support::TempFolder folder("data-root-atomic");
  const fs::path& dir = folder.path();
  ASSERT_TRUE(write_atomic(dir / ".progress.json", "one"));
  ASSERT_TRUE(write_atomic(dir / ".progress.json", "two"));
  std::string text;
  std::getline(std::ifstream(dir / ".progress.json"), text);
  EXPECT_EQ(text, "two");
  // The iterator lists dot files too, so a temporary file left beside the target would make the
  // count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(write_atomic(dir / "no-such-dir" / "state.json", "x"));
}

// Each test starts with both files in place and no `verified.json`. The downloader gets no other
// sets and null for its last two arguments, as nothing here downloads.
class InstalledSet : public ::testing::Test {
 protected:
  void SetUp() override {
    files = {{"m/a.onnx", testing::random_bytes_text(3000, 1), 0, ""}, {"b.txt", "tokens", 0, ""}};
    manifest = testing::make_set(root / "server", "set-1", files);
    d = std::make_unique<Downloader>(root, manifest, "", std::vector<Manifest>{}, nullptr, nullptr);
    testing::install_files(d->set_dir(), files);
  }
  // `folder` must stay above `root`, which is initialised from it. Members are destroyed in
  // reverse, so the downloader goes before its folder does.
  test_support::TempFolder folder{"data-root-set"};
  fs::path root = folder.path();
  std::vector<FixtureFile> files;
  Manifest manifest;
  std::unique_ptr<Downloader> d;
};

TEST_F(InstalledSet, TouchedFileIsRehashedAndRecordedAgain) {
  EXPECT_FALSE(is_verified(*d));
  EXPECT_EQ(verify_installed(*d), true);
  EXPECT_TRUE(is_verified(*d));
  // The content stays the same and only the time moves. A shift of five seconds shows even where
  // file times are coarse.
  fs::last_write_time(d->set_dir() / "b.txt", fs::last_write_time(d->set_dir() / "b.txt") + std::chrono::seconds(5));
  EXPECT_FALSE(is_verified(*d));
  EXPECT_EQ(verify_installed(*d), true);
  EXPECT_TRUE(is_verified(*d));
  EXPECT_EQ(d->state(), DownloadState::none());
}

TEST_F(InstalledSet, RecordInAnotherOrderIsStale) {
  ASSERT_EQ(verify_installed(*d), true);
  auto record = read_verified(d->set_dir() / "verified.json");
  // Both entries still describe their files correctly; their position against the manifest is all
  // that differs.
  std::swap(record->files[0], record->files[1]);
  ASSERT_TRUE(write_atomic(d->set_dir() / "verified.json", verified_json(*record)));
  EXPECT_FALSE(is_verified(*d));
}

TEST_F(InstalledSet, DamagedFilesAreMarkedAndTheOthersKeptForARepair) {
  fs::resize_file(d->set_dir() / "m/a.onnx", 2999);
  auto checked = d->check_installed(CheckDepth::Record);
  ASSERT_TRUE(checked);
  // A set that is present but damaged is what makes a download repair the listed files instead of
  // fetching the whole set.
  EXPECT_TRUE(checked->present);
  EXPECT_EQ(checked->damaged, std::vector<std::string>{"m/a.onnx"});
  EXPECT_TRUE(fs::exists(d->set_dir() / "b.txt"));
  // Read afresh from disk, which proves the check stored the damage and did not just return it.
  SetRecord reading = SetRecord::read(d->set_dir(), manifest);
  EXPECT_EQ(reading.verdict(), SetRecord::Verdict::Damaged);
  EXPECT_EQ(reading.damaged(), std::vector<std::string>{"m/a.onnx"});
  auto record = read_verified(d->set_dir() / "verified.json");
  EXPECT_TRUE(record->files[0].damaged);
  EXPECT_EQ(record->files[0].size, 0u);  // no earlier release takes it for a match
  EXPECT_TRUE(record->files[1].stamp);
  EXPECT_FALSE(is_verified(*d));
  EXPECT_EQ(verify_installed(*d), false);
}

// What a process start pays: only files whose stamp changed are read.
TEST_F(InstalledSet, ARecordOfAnEarlierReleaseReadsAndTheCheckBeforeALoadReadsOnlyChangedFiles) {
  // The size separates the two outcomes below: reading both files takes 1048576 + 6 bytes, just
  // over the 1 << 20 limit, while a check that trusts stamps stays under 65536.
  files[0].content = testing::random_bytes_text(1 << 20, 1);
  manifest = testing::make_set(root / "server", "set-1", files);
  d = std::make_unique<Downloader>(root, manifest, "", std::vector<Manifest>{}, nullptr, nullptr);
  testing::install_files(d->set_dir(), files);
  // As the earlier release wrote it: length and time only.
  std::string old_record = "{\n  \"set\": \"set-1\",\n  \"files\": [";
  for (const auto& f : files) {
    auto st = metadata_of(d->set_dir() / f.path);
    // `f` has to be a reference: the comma is left out only for the entry whose address is that of
    // `files[0]`.
    old_record += std::string(&f == &files[0] ? "" : ",") + "\n    {\n      \"path\": \"" + f.path +
                  "\",\n      \"size\": " + std::to_string(st->st_size) +
                  ",\n      \"mtime_ns\": " + std::to_string(modified_ns(*st)) + "\n    }";
  }
  std::ofstream(d->set_dir() / "verified.json") << old_record << "\n  ]\n}";
  EXPECT_TRUE(is_verified(*d));

  auto check_before_load = [](Downloader& set) { return set.check_installed(CheckDepth::Stamps)->damaged; };
  auto read_by = [](auto step) {
    std::uint64_t before = testing::bytes_read_so_far();
    step();
    return testing::bytes_read_so_far() - before;
  };
  // The old record has no inode or change time to compare, so both files are read once, and the
  // check adds the stamps that make the next one cheap.
  EXPECT_GT(read_by([&] { EXPECT_EQ(check_before_load(*d), std::vector<std::string>{}); }), 1u << 20);
  EXPECT_TRUE(read_verified(d->set_dir() / "verified.json")->files[0].stamp);
  EXPECT_LT(read_by([&] { EXPECT_EQ(check_before_load(*d), std::vector<std::string>{}); }), 64u << 10);

  // Damaged in place, its length and time kept: its change time gives it away.
  fs::path tokens = d->set_dir() / "b.txt";
  auto kept = fs::last_write_time(tokens);
  // Opening for input and output keeps the file from being truncated or replaced, and "TOKENS" has
  // the same six bytes of length as "tokens".
  std::ofstream(tokens, std::ios::in | std::ios::out | std::ios::binary) << "TOKENS";
  fs::last_write_time(tokens, kept);
  // This quick answer still goes by length and modification time, so it misses the change that the
  // deeper check on the next line finds.
  EXPECT_TRUE(is_verified(*d));
  EXPECT_LT(read_by([&] { EXPECT_EQ(check_before_load(*d), std::vector<std::string>{"b.txt"}); }), 64u << 10);
  EXPECT_EQ(SetRecord::read(d->set_dir(), manifest).damaged(), std::vector<std::string>{"b.txt"});
}

// Content changed under an unchanged stamp is found once a load of the set
// never ended: whatever check comes next reads every file.
TEST_F(InstalledSet, ALoadThatNeverEndedHasTheNextCheckReadEveryFile) {
  for (CheckDepth depth : {CheckDepth::Record, CheckDepth::Stamps}) {
    // Puts back good content, as the first round leaves `b.txt` damaged and marked so in the
    // record.
    testing::install_files(d->set_dir(), files);
    ASSERT_EQ(verify_installed(*d), true);
    testing::rot_under_the_record(d->set_dir(), manifest, "b.txt", 2);
    auto trusting = d->check_installed(CheckDepth::Stamps);
    EXPECT_TRUE(trusting->installed());
    // Both files were accepted by their stamps without being read, which is why the changed
    // content goes unnoticed here.
    EXPECT_EQ(trusting->unread, 2u);
    {
      // A load that runs holds its mark: no check takes it for one that died.
      LoadMark running = LoadMark::begin(d->set_dir());
      EXPECT_TRUE(LoadMark::left_unfinished(d->set_dir()).empty());
    }
    EXPECT_TRUE(LoadMark::left_unfinished(d->set_dir()).empty());
    testing::end_a_process_while_it_loads(d->set_dir());
    EXPECT_EQ(LoadMark::left_unfinished(d->set_dir()).size(), 1u);
    EXPECT_TRUE(is_verified(*d));  // lengths and times as recorded

    auto checked = d->check_installed(depth);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->damaged, std::vector<std::string>{"b.txt"});
    // Zero unread files at either depth: the unfinished load overrides the trust in stamps.
    EXPECT_EQ(checked->unread, 0u);
    EXPECT_EQ(SetRecord::read(d->set_dir(), manifest).damaged(), std::vector<std::string>{"b.txt"});
    // Read whole, the set needs the mark no more.
    EXPECT_TRUE(LoadMark::left_unfinished(d->set_dir()).empty());
  }
}

// A kill between a mark's creation and its naming leaves its unready file:
// the library had not been handed the set, so it tells of no load, and goes.
TEST_F(InstalledSet, TheLeftoverOfAMarkNeverNamedIsRemovedAndTellsOfNoLoad) {
  fs::path leftover = d->set_dir() / ".loading-999999.new";
  std::ofstream(leftover).close();
  // This call does the removal as well, so the next line holds only after it.
  EXPECT_TRUE(LoadMark::left_unfinished(d->set_dir()).empty());
  EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(InstalledSet, OtherProgressCountsOnlyWhileSomeoneHoldsTheLock) {
  ASSERT_TRUE(write_atomic(root / ".progress.json", progress_json({"set-1", 5, 9, 1})));
  EXPECT_FALSE(read_other_progress(*d));  // no lock file
  auto lock = LockFile::open(root / ".lock", true);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(read_other_progress(*d));  // nobody holds it: stale
  // The result carries either an error or whether the lock was taken. Comparing with true rejects
  // both an error and a lock held elsewhere; testing it as a condition would let the second pass.
  ASSERT_EQ(lock->try_lock(), true);
  EXPECT_EQ(read_other_progress(*d), (Progress{"set-1", 5, 9, 1}));
  // The lock is still held, so only the set's name can rule this progress out. A waiting download
  // would otherwise show another set's numbers as its own.
  ASSERT_TRUE(write_atomic(root / ".progress.json", progress_json({"other-set", 5, 9, 1})));
  EXPECT_FALSE(read_other_progress(*d));
}

TEST(FreeSpace, AnswersForTheNearestExistingAncestor) {
  test_support::TempFolder folder("data-root-space");
  const fs::path& dir = folder.path();
  auto here = free_space(dir);
  ASSERT_TRUE(here);
  auto deeper = free_space(dir / "not" / "yet" / "there");
  ASSERT_TRUE(deeper);
  // Other programs may write between the two queries, so the answers may differ by up to 64 MiB.
  EXPECT_NEAR(static_cast<double>(*deeper), static_cast<double>(*here), 64.0 * 1024 * 1024);
}

}  // namespace
}  // namespace speech

/*
 * Checks atomic file replacement, reading and the EINTR retry helper against real files, links and
 * pipes. Each fixture test gets its own temporary folder, so fixed file names cannot collide
 * between tests.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/eintr.h"
#include "test_support/temp_folder.h"

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  test_support::TempFolder folder_{"atomic"};
  // Initialised from `folder_`, which must therefore be declared first.
  fs::path dir_ = folder_.path();
};

TEST_F(AtomicFile, ReplacesWholeWithTheChosenMode) {
  auto target = dir_ / "store.json";
  ASSERT_TRUE(common::write_file_atomically(target, "old", {.temp = dir_ / "store.json.tmp", .mode = 0644}));
  // The second write has a different mode, so the check below tells the new file's mode from one
  // kept from the old file.
  ASSERT_TRUE(common::write_file_atomically(target, "new", {.temp = dir_ / "store.json.tmp", .mode = 0600}));
  EXPECT_EQ(common::read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "store.json.tmp"));
}

TEST_F(AtomicFile, NeverWritesThroughALinkedTemporary) {
  auto target = dir_ / "secret.json";
  auto elsewhere = dir_ / "elsewhere";
  ASSERT_TRUE(common::write_file_atomically(elsewhere, "untouched", {.temp = dir_ / "e.tmp"}));
  // The link sits where the temporary goes. A writer that followed it would put "key" into
  // `elsewhere`.
  fs::create_symlink(elsewhere, dir_ / "secret.json.tmp");
  ASSERT_TRUE(common::write_file_atomically(target, "key", {.temp = dir_ / "secret.json.tmp", .mode = 0600}));
  EXPECT_EQ(common::read_file(elsewhere), "untouched");
  EXPECT_EQ(common::read_file(target), "key");
}

TEST_F(AtomicFile, FailureLeavesTargetAndNoTemporary) {
  auto target = dir_ / "missing-folder" / "x.json";
  auto written = common::write_file_atomically(target, "x", {.temp = dir_ / "missing-folder" / "x.tmp"});
  EXPECT_EQ(written, std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_EQ(common::read_file(target), std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)));
}

TEST_F(AtomicFile, ReadsOnlyRegularFiles) {
  // Opening a pipe that has no writer normally blocks, so a plain open would hang here.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  for (const char* name : {"fifo", "folder"})
    EXPECT_EQ(common::read_file(dir_ / name), std::unexpected(common::make_error_code(common::FileError::NotRegular)))
        << name;
}

// The sync of a store is started again when a signal interrupts it.
TEST(RetryOnEintr, StartsAnInterruptedCallAgainAndKeepsOtherFailures) {
  struct Case {
    std::vector<int> errors;  // errno of each failing call before the last result
    int last;
    int calls;
  };
  // In the last case the first call fails with EINTR and is repeated; the second fails with EIO,
  // which ends it after 2 calls with -1.
  for (const Case& c : {Case{{}, 0, 1}, Case{{EINTR, EINTR}, 0, 3}, Case{{EINTR, EIO}, -1, 2}}) {
    int calls = 0;
    int result = common::retry_on_eintr([&] {
      int n = calls++;
      if (n < static_cast<int>(c.errors.size())) {
        errno = c.errors[static_cast<std::size_t>(n)];
        return -1;
      }
      return c.last;
    });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(result, c.last);
  }
}

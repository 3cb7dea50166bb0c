// The writer of windows.json: a save never waits for the disk, the newest
// snapshot wins, and what is on its way reads as saved.
#include "windows/windows_file_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "test_support/temp_folder.h"
#include "windows/windows_file.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

// A disk that holds every write until the test lets it go.
class HeldDisk {
 public:
  // The function captures this disk by pointer, so a test declares the disk before the writer that
  // calls it: locals are destroyed in reverse order and the disk goes last.
  WindowsFileWriter::WriteFn write() {
    return [this](const std::filesystem::path&, const std::string& bytes) {
      std::unique_lock guard(lock_);
      // Noted before the wait, so a test can tell a write in progress from one in written_, which
      // fills only after release.
      started_.push_back(bytes);
      changed_.notify_all();
      // Waiting gives up lock_, which lets the test take it to see the write started and to
      // release it. released_ stays true, so later writes pass straight through.
      changed_.wait(guard, [&] { return released_; });
      written_.push_back(bytes);
    };
  }
  bool wait_for_writes_started(std::size_t n) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 10s, [&] { return started_.size() >= n; });
  }
  void release() {
    std::scoped_lock guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> written() {
    std::scoped_lock guard(lock_);
    return written_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<std::string> started_, written_;
};

TEST(WindowsFileWriter, HandsOverWithoutWaitingAndWritesTheNewestSnapshotNext) {
  HeldDisk disk;
  WindowsFileWriter writer(disk.write());
  writer.submit("/store/windows.json", "a");
  // Without this wait "b" or "c" could arrive before the write of "a" has begun, and the list
  // checked at the end would depend on timing.
  ASSERT_TRUE(disk.wait_for_writes_started(1));
  // The disk holds "a": the next snapshots are handed over all the same.
  writer.submit("/store/windows.json", "b");
  writer.submit("/store/windows.json", "c");
  EXPECT_EQ(writer.pending("/store/windows.json"), "c");
  EXPECT_EQ(writer.pending("/elsewhere.json"), std::nullopt);
  EXPECT_FALSE(writer.wait_until_written(20ms));
  disk.release();
  EXPECT_TRUE(writer.wait_until_written(10s));
  // "b" never reaches the disk, as "c" took its place while "a" was still being written.
  EXPECT_EQ(disk.written(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(writer.pending("/store/windows.json"), std::nullopt);
}

TEST(WindowsFileWriter, ASaveOnItsWayToTheDiskReadsAsSavedAndLandsInTheFile) {
  test_support::TempFolder folder("windows-writer");
  const std::filesystem::path path = folder / "data" / "windows.json";
  HeldDisk disk;
  Windows windows([&](const std::filesystem::path& p, const std::string& bytes) {
    // This blocks until release, so the real file is written only afterwards and the check that it
    // does not exist yet can hold.
    disk.write()(p, bytes);
    WindowsFileWriter::write_whole_file(p, bytes);
  });
  windows.set_path(path);
  windows.set_main_geo({10, 20, 1440, 900});
  save_windows_file(windows);
  ASSERT_TRUE(disk.wait_for_writes_started(1));
  EXPECT_TRUE(windows.saved_at());
  EXPECT_FALSE(std::filesystem::exists(path));
  // There is no file to read at this point; the geometry comes from the bytes still pending in the
  // writer.
  EXPECT_EQ(load_windows_file(windows).main, (Geo{10, 20, 1440, 900}));
  disk.release();
  ASSERT_TRUE(wait_for_windows_saves(windows, 10s));
  EXPECT_EQ(test_support::read_text(path), serialize_windows_file({Geo{10, 20, 1440, 900}, {}}));
}

}  // namespace
}  // namespace shell

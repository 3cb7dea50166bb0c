// Writes windows.json away from the event loop: a save hands its bytes over
// and returns, and one thread of the writer's own waits for the disk.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {

// Owned by the window record; its calls may come from any thread. The thread
// "windows-writer" starts with the first snapshot and holds at most two: the
// one it writes and the newest one handed over after it, which replaces any
// older one still waiting (only the newest state of the record is worth
// writing). The writer's lock is taken inside the record's kept lock and
// never around a write.
class WindowsFileWriter {
 public:
  using WriteFn = std::function<void(const std::filesystem::path&, const std::string&)>;

  // `write` puts the bytes in place; by default a synced temporary sibling
  // renamed over the file.
  explicit WindowsFileWriter(WriteFn write = write_whole_file);
  // Does not wait: a write under way ends on the writer's thread, which then
  // writes what still waits and ends too.
  ~WindowsFileWriter();
  WindowsFileWriter(const WindowsFileWriter&) = delete;
  WindowsFileWriter& operator=(const WindowsFileWriter&) = delete;

  // Hands the bytes over for the path and returns without waiting for the
  // disk. Should the thread not start, the bytes are written by the caller.
  void submit(std::filesystem::path path, std::string bytes);
  // What the path holds once the snapshots handed over are written: the
  // newest of them for that path; none when nothing for it waits or is
  // being written.
  std::optional<std::string> pending(const std::filesystem::path& path) const;
  // Waits up to `bound` until every snapshot handed over is written; true
  // when they are.
  bool wait_until_written(std::chrono::nanoseconds bound) const;

  // Creates the missing folders, then writes a synced temporary sibling
  // (the path with ".tmp" appended) and renames it over the file; errors are
  // ignored.
  static void write_whole_file(const std::filesystem::path& path, const std::string& bytes);

  // What the writer shares with its thread, which outlives it.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell

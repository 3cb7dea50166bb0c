// The writer thread of windows.json.
#include "windows/windows_file_writer.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "common/atomic_file.h"
#include "common/detached_thread.h"

namespace shell {

struct WindowsFileWriter::State {
  struct Snapshot {
    std::filesystem::path path;
    std::string bytes;
  };

  explicit State(WriteFn w) : write(std::move(w)) {}

  const WriteFn write;
  mutable std::mutex lock;  // guards everything below
  mutable std::condition_variable changed;
  std::shared_ptr<const Snapshot> waiting;  // the newest snapshot, not yet taken up
  std::shared_ptr<const Snapshot> writing;  // the one on its way to the disk
  bool thread_started = false;
  bool owner_gone = false;
};

namespace {

using State = WindowsFileWriter::State;

void write_until_done(const std::shared_ptr<State>& state) {
  std::unique_lock guard(state->lock);
  for (;;) {
    state->changed.wait(guard, [&] { return state->waiting || state->owner_gone; });
    if (!state->waiting) return;
    auto snapshot = state->writing = std::exchange(state->waiting, nullptr);
    guard.unlock();
    state->write(snapshot->path, snapshot->bytes);
    guard.lock();
    state->writing = nullptr;
    state->changed.notify_all();
  }
}

bool start_thread(const std::shared_ptr<State>& state) {
  return common::start_detached_thread("windows-writer", [state] { write_until_done(state); }).has_value();
}

}  // namespace

WindowsFileWriter::WindowsFileWriter(WriteFn write) : state_(std::make_shared<State>(std::move(write))) {}

WindowsFileWriter::~WindowsFileWriter() {
  std::scoped_lock guard(state_->lock);
  state_->owner_gone = true;
  state_->changed.notify_all();
}

void WindowsFileWriter::submit(std::filesystem::path path, std::string bytes) {
  auto snapshot = std::make_shared<const State::Snapshot>(State::Snapshot{std::move(path), std::move(bytes)});
  {
    std::scoped_lock guard(state_->lock);
    if (state_->thread_started || (state_->thread_started = start_thread(state_))) {
      state_->waiting = std::move(snapshot);
      state_->changed.notify_all();
      return;
    }
  }
  state_->write(snapshot->path, snapshot->bytes);
}

std::optional<std::string> WindowsFileWriter::pending(const std::filesystem::path& path) const {
  std::scoped_lock guard(state_->lock);
  for (const auto& snapshot : {state_->waiting, state_->writing})
    if (snapshot && snapshot->path == path) return snapshot->bytes;
  return std::nullopt;
}

bool WindowsFileWriter::wait_until_written(std::chrono::nanoseconds bound) const {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, bound, [&] { return !state_->waiting && !state_->writing; });
}

void WindowsFileWriter::write_whole_file(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::path temp = path;
  temp += ".tmp";
  // The file is synced before the rename, so the name always holds a whole
  // file. The folder is not: a rename lost in a power cut leaves the old
  // file, which is whole too.
  (void)common::write_file_atomically(path, bytes, {.temp = temp, .mode = 0666, .sync_folder = false});
}

}  // namespace shell

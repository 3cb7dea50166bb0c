// The shell's record of its windows: the service URL team windows are built
// from, the store's path, the main window's geometry and what each window
// shows, with the time of the last save.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "windows/windows_file_writer.h"

namespace shell {

// A window's outer position and inner size in logical pixels.
struct Geo {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Geo&) const = default;
};

// What one window shows: the team id, the title text as the page gave it and
// the window's last known geometry.
struct Kept {
  std::string team;
  std::string title;
  std::optional<Geo> geo;
  bool operator==(const Kept&) const = default;
};

// The content of windows.json: the main window's geometry and the team
// windows in ascending order of their label number.
struct WindowsFile {
  std::optional<Geo> main;
  std::vector<Kept> windows;
  bool operator==(const WindowsFile&) const = default;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// One record per process, registered before the event loop starts and read
// from the event-loop thread (window events, commands, the reopen) and from
// the start-up thread (which only sets the service URL). Each field has a
// lock of its own, held only inside these operations. The record owns the
// writer that puts its saves on the disk, on a thread of the writer's own.
//
// Lock order: kept_lock_ before main_geo_lock_, kept_lock_ before
// saved_at_lock_, kept_lock_ before the writer's own lock. path_lock_ and
// service_url_lock_ are never held with another lock.
class Windows {
 public:
  Windows() = default;
  // Saves go through `write` instead of the file system's synced write.
  explicit Windows(WindowsFileWriter::WriteFn write) : writer_(std::move(write)) {}

  std::optional<std::string> service_url() const;
  void set_service_url(std::string url);

  std::optional<std::filesystem::path> path() const;
  void set_path(std::filesystem::path path);

  void set_main_geo(const Geo& geo);
  // Records a window's geometry: the main window's in main_geo, a team
  // window's in its entry (nothing without one). A change counts as unsaved
  // until the next save; true when there was one.
  bool record_geo(const std::string& label, const Geo& geo);

  // The label of the first entry showing `team` (byte for byte) other than
  // `pass_over`.
  std::optional<std::string> window_for_team(const std::string& team,
                                             const std::optional<std::string>& pass_over = std::nullopt) const;
  std::optional<Kept> kept(const std::string& label) const;
  // Stores the entry under the label, replacing any entry there.
  void put_kept(const std::string& label, Kept kept);
  // Replaces the team and title of the label's entry and keeps its geometry
  // (none when there was no entry), in one step.
  void show_team(const std::string& label, std::string team, std::string title);
  // Sets the geometry of the label's entry; false when it has none.
  bool set_kept_geo(const std::string& label, const Geo& geo);
  void remove_kept(const std::string& label);

  // The team windows read from the file at setup, written whole by every
  // save until end_carry_over, once the reopen has opened them again: a
  // save in between lists them, and then only the recorded team windows
  // whose team they do not hold.
  void carry_over(std::vector<Kept> windows);
  void end_carry_over();

  // Builds what a save writes and hands it to `write` while holding the
  // kept lock, then sets the time of the save, so that saves never
  // interleave and no entry changes while one is written.
  void save_with(const std::function<void(const WindowsFile&)>& write);
  // Where saves hand their bytes, in the order of the saves.
  WindowsFileWriter& writer() { return writer_; }
  const WindowsFileWriter& writer() const { return writer_; }
  std::optional<SteadyTime> saved_at() const;
  // Whether a recorded geometry change waits for a save.
  bool unsaved() const;
  // The one save that follows held-back geometry changes: true when it was
  // not armed yet (and now is).
  bool arm_trailing_save();
  void disarm_trailing_save();

 private:
  mutable std::mutex service_url_lock_;  // guards service_url_
  std::optional<std::string> service_url_;
  mutable std::mutex path_lock_;  // guards path_
  std::optional<std::filesystem::path> path_;
  mutable std::mutex main_geo_lock_;  // guards main_geo_
  std::optional<Geo> main_geo_;
  mutable std::mutex kept_lock_;  // guards kept_ and carried_
  std::map<std::string, Kept> kept_;
  std::optional<std::vector<Kept>> carried_;
  mutable std::mutex saved_at_lock_;  // guards saved_at_, unsaved_ and trailing_save_armed_
  std::optional<SteadyTime> saved_at_;
  bool unsaved_ = false;
  bool trailing_save_armed_ = false;
  WindowsFileWriter writer_;
};

// The number after a label's first character as an unsigned 32-bit decimal
// (a leading "+" allowed); 0 when it does not read as one.
std::uint32_t label_number(const std::string& label);

}  // namespace shell

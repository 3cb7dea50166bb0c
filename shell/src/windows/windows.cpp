// The window record's operations, each taking its fields' locks in order.
#include "windows/windows.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

namespace shell {

std::optional<std::string> Windows::service_url() const {
  std::scoped_lock guard(service_url_lock_);
  return service_url_;
}
void Windows::set_service_url(std::string url) {
  std::scoped_lock guard(service_url_lock_);
  service_url_ = std::move(url);
}

std::optional<std::filesystem::path> Windows::path() const {
  std::scoped_lock guard(path_lock_);
  return path_;
}
void Windows::set_path(std::filesystem::path path) {
  std::scoped_lock guard(path_lock_);
  path_ = std::move(path);
}

// Unlike record_geo this does not mark the record unsaved, so a geometry just read from the file
// asks for no save.
void Windows::set_main_geo(const Geo& geo) {
  std::scoped_lock guard(main_geo_lock_);
  main_geo_ = geo;
}

bool Windows::record_geo(const std::string& label, const Geo& geo) {
  bool changed = false;
  if (label == "main") {
    std::scoped_lock guard(main_geo_lock_);
    // An empty optional differs from every geometry, so the first one recorded counts as a change.
    changed = main_geo_ != geo;
    main_geo_ = geo;
  } else {
    std::scoped_lock guard(kept_lock_);
    auto found = kept_.find(label);
    // A label without an entry is left alone: no entry is created and nothing is marked unsaved.
    if (found == kept_.end()) return false;
    changed = found->second.geo != geo;
    found->second.geo = geo;
  }
  // Marked after the change: a save in between writes it and the mark only
  // asks for one save more.
  if (changed) {
    std::scoped_lock guard(saved_at_lock_);
    unsaved_ = true;
  }
  return changed;
}

std::optional<std::string> Windows::window_for_team(const std::string& team,
                                                    const std::optional<std::string>& pass_over) const {
  std::scoped_lock guard(kept_lock_);
  // The map runs in text order, so with a team in both "w10" and "w2" the answer is "w10". An
  // empty pass_over equals no label and excludes nothing.
  for (const auto& [label, kept] : kept_)
    if (kept.team == team && label != pass_over) return label;
  return std::nullopt;
}

std::optional<Kept> Windows::kept(const std::string& label) const {
  std::scoped_lock guard(kept_lock_);
  auto found = kept_.find(label);
  if (found == kept_.end()) return std::nullopt;
  return found->second;
}

void Windows::put_kept(const std::string& label, Kept kept) {
  std::scoped_lock guard(kept_lock_);
  kept_.insert_or_assign(label, std::move(kept));
}

void Windows::show_team(const std::string& label, std::string team, std::string title) {
  std::scoped_lock guard(kept_lock_);
  std::optional<Geo> geo;
  // The old geometry is read and the entry replaced under one lock; a geometry recorded between
  // two separate steps would be overwritten by the older one.
  if (auto found = kept_.find(label); found != kept_.end()) geo = found->second.geo;
  kept_.insert_or_assign(label, Kept{std::move(team), std::move(title), geo});
}

bool Windows::set_kept_geo(const std::string& label, const Geo& geo) {
  std::scoped_lock guard(kept_lock_);
  auto found = kept_.find(label);
  if (found == kept_.end()) return false;
  found->second.geo = geo;
  return true;
}

void Windows::remove_kept(const std::string& label) {
  std::scoped_lock guard(kept_lock_);
  kept_.erase(label);
}

void Windows::carry_over(std::vector<Kept> windows) {
  std::scoped_lock guard(kept_lock_);
  // An empty list still counts as carried over until end_carry_over, but it holds no team, so the
  // recorded windows are all written.
  carried_ = std::move(windows);
}

void Windows::end_carry_over() {
  std::scoped_lock guard(kept_lock_);
  carried_.reset();
}

// The callback runs with kept_lock_ held and the mutex is not recursive: a callback that calls
// kept, put_kept or another operation taking that lock would deadlock.
void Windows::save_with(const std::function<void(const WindowsFile&)>& write) {
  std::scoped_lock guard(kept_lock_);
  // Pointers into the map suffice here, because kept_lock_ is held to the end and no entry can
  // move or vanish.
  std::vector<std::pair<std::string, const Kept*>> team_windows;
  for (const auto& [label, kept] : kept_)
    if (label != "main") team_windows.emplace_back(label, &kept);
  // The map's text order puts "w10" before "w2"; sorting by number gives 2, then 10. Labels with
  // equal numbers, such as those that read as 0, keep their text order.
  std::stable_sort(team_windows.begin(), team_windows.end(),
                   [](const auto& a, const auto& b) { return label_number(a.first) < label_number(b.first); });
  WindowsFile file;
  {
    // Held only for the copy, so main_geo_lock_ is free again before the callback runs.
    std::scoped_lock main_guard(main_geo_lock_);
    file.main = main_geo_;
  }
  if (carried_) file.windows = *carried_;
  for (const auto& [label, kept] : team_windows) {
    // While the carried list stands in the file, a window reopened from it is
    // already there.
    bool carried = carried_ && std::any_of(carried_->begin(), carried_->end(),
                                           [&](const Kept& entry) { return entry.team == kept->team; });
    if (!carried) file.windows.push_back(*kept);
  }
  write(file);
  std::scoped_lock saved_guard(saved_at_lock_);
  // Set after the callback returns, so the interval between geometry saves counts from the
  // handover. If the callback throws, the time and the unsaved mark stay as they were.
  saved_at_ = std::chrono::steady_clock::now();
  unsaved_ = false;
}

std::optional<SteadyTime> Windows::saved_at() const {
  std::scoped_lock guard(saved_at_lock_);
  return saved_at_;
}

bool Windows::unsaved() const {
  std::scoped_lock guard(saved_at_lock_);
  return unsaved_;
}

bool Windows::arm_trailing_save() {
  std::scoped_lock guard(saved_at_lock_);
  // The exchange returns the old flag, so only the first caller after a disarm gets true and sets
  // up the timer.
  return !std::exchange(trailing_save_armed_, true);
}

void Windows::disarm_trailing_save() {
  std::scoped_lock guard(saved_at_lock_);
  trailing_save_armed_ = false;
}

// "w12" gives 12 and "w+7" gives 7, whatever the first character is; "w", "w1x" and "w-3" give 0.
std::uint32_t label_number(const std::string& label) {
  // Checked first because substr(1) on an empty view throws.
  if (label.empty()) return 0;
  std::string_view rest = std::string_view(label).substr(1);
  // from_chars does not accept a plus sign, so one is removed here; a second one, as in "w++7",
  // makes the label read as 0.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return 0;
  std::uint32_t n = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // The first test catches text without a leading digit and numbers past 4294967295, the second
  // catches characters left after the digits.
  if (error != std::errc() || end != rest.data() + rest.size()) return 0;
  return n;
}

}  // namespace shell

/*
 * Keeps the open recordings in a mutex-guarded map and hands out shared pointers, so an entry
 * stays alive for its holder after another thread takes it out.
 */
#include "service/recording_table.h"

namespace speech {

bool RecordingTable::insert_if_room(const std::string& id, std::shared_ptr<RecordingEntry> entry,
                                    std::size_t max_open) {
  std::lock_guard guard(lock_);
  // Counted under the same lock as the insert, so concurrent opens cannot overshoot: with max_open
  // 2 and two entries, even an id already present is refused.
  if (entries_.size() >= max_open) return false;
  entries_[id] = std::move(entry);
  return true;
}

std::shared_ptr<RecordingEntry> RecordingTable::find(const std::string& id) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<RecordingEntry> RecordingTable::take(const std::string& id) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  std::shared_ptr<RecordingEntry> entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

void RecordingTable::take_if_same(const std::string& id, const std::shared_ptr<RecordingEntry>& entry) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(id);
  // Compares pointers, so a newer entry stored under a reused id stays.
  if (it != entries_.end() && it->second == entry) entries_.erase(it);
}

std::vector<std::string> RecordingTable::ids_where(const std::function<bool(RecordingEntry&)>& test) const {
  std::lock_guard guard(lock_);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : entries_) {
    std::lock_guard entry_guard(entry->lock);
    // Runs under both locks; a test calling back into this table would deadlock.
    if (test(*entry)) ids.push_back(id);
  }
  // An id may be gone once the lock is released.
  return ids;
}

std::size_t RecordingTable::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

}  // namespace speech

// The table of open recordings: recording id → shared entry.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/recording_entry.h"

namespace speech {

// Owned by the Service; used by every request thread and the sweep. Its lock
// guards only the map and is taken before an entry's lock, never after: the
// look-ups that ask about entries (owner, staleness) lock each entry while
// the table is held, in that order.
class RecordingTable {
 public:
  // Inserts the entry unless `max_open` recordings are open already.
  bool insert_if_room(const std::string& id, std::shared_ptr<RecordingEntry> entry, std::size_t max_open);
  // The entry under the id, or null.
  std::shared_ptr<RecordingEntry> find(const std::string& id) const;
  // Takes the entry under the id out of the table; null when there is none.
  std::shared_ptr<RecordingEntry> take(const std::string& id);
  // Takes it out only while the id still names this very entry.
  void take_if_same(const std::string& id, const std::shared_ptr<RecordingEntry>& entry);
  // The ids of the entries for which `test` holds; each entry is given locked.
  std::vector<std::string> ids_where(const std::function<bool(RecordingEntry&)>& test) const;
  std::size_t size() const;

 private:
  mutable std::mutex lock_;  // guards entries_; taken before an entry's lock
  std::map<std::string, std::shared_ptr<RecordingEntry>> entries_;
};

}  // namespace speech

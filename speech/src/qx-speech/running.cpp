#include "qx-speech/running.h"

namespace speech {

void RunningRequests::insert(const std::string& key, CancelTokenPtr token) {
  CancelTokenPtr replaced;  // released after the lock
  std::lock_guard guard(lock_);
  auto [it, inserted] = tokens_.try_emplace(key, token);
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(token);
  }
}

void RunningRequests::remove(const std::string& key) {
  std::lock_guard guard(lock_);
  tokens_.erase(key);
}

CancelTokenPtr RunningRequests::find(const std::string& key) const {
  std::lock_guard guard(lock_);
  auto it = tokens_.find(key);
  return it == tokens_.end() ? nullptr : it->second;
}

}  // namespace speech

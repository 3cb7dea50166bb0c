/*
 * Keeps each request's cancel token in one of several hashed shards: a call picks the shard from
 * the key, locks it and touches one map entry, so calls on different shards do not block each
 * other.
 */
#include "qx-speech/running.h"

#include <functional>

namespace speech {

RunningRequests::Shard& RunningRequests::shard_of(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

void RunningRequests::insert(const std::string& key, CancelTokenPtr token) {
  CancelTokenPtr replaced;  // released after the lock
  Shard& shard = shard_of(key);
  std::lock_guard guard(shard.lock);
  // `token` is passed without a move because it is still needed below when the key is already
  // present.
  auto [it, inserted] = shard.tokens.try_emplace(key, token);
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(token);
  }
}

void RunningRequests::remove(const std::string& key) {
  Shard& shard = shard_of(key);
  std::lock_guard guard(shard.lock);
  shard.tokens.erase(key);
}

CancelTokenPtr RunningRequests::find(const std::string& key) const {
  Shard& shard = shard_of(key);
  std::lock_guard guard(shard.lock);
  auto it = shard.tokens.find(key);
  return it == shard.tokens.end() ? nullptr : it->second;
}

}  // namespace speech

// The requests in flight, by the compact JSON text of their id, so that
// abort can reach each one's cancel token.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cancel/cancel_token.h"

namespace speech {

// Part of the Server: request threads insert and remove their entries, the
// main loop looks one up for abort; every call holds one shard's lock only
// for the one change or look-up.
class RunningRequests {
 public:
  // Registers a request; an earlier entry under the same key is replaced, and
  // that earlier request can no longer be aborted.
  void insert(const std::string& key, CancelTokenPtr token);
  // Removes the entry under the key, whichever token it holds.
  void remove(const std::string& key);
  // The token under the key, or null.
  CancelTokenPtr find(const std::string& key) const;

 private:
  // The table is cut by key into shards, each with its own lock, so that
  // request threads starting and ending at once seldom meet.
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::mutex lock;  // the `running` lock: never held with the spaces or runners locks
    std::unordered_map<std::string, CancelTokenPtr> tokens;
  };
  Shard& shard_of(const std::string& key) const;

  mutable std::array<Shard, kShards> shards_;
};

}  // namespace speech

// The requests in flight, by the compact JSON text of their id, so that
// abort can reach each one's cancel token.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "cancel/cancel_token.h"

namespace speech {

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
  mutable std::mutex lock_;  // the `running` lock: never held with the spaces or runners locks
  std::unordered_map<std::string, CancelTokenPtr> tokens_;
};

}  // namespace speech

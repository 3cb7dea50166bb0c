// Opens by one owner take turns. An open closes the owner's earlier
// recordings before it makes its own, so with one open of an owner at a time
// the owner has at most one open recording at every moment, and its own
// opens never use up the limit against each other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace speech {

// Owned by the Service; used by every open. Its lock guards only the table
// of owners whose opens run or wait; it is taken alone and never held while
// an open works.
class OwnerTurns {
  struct Owner {
    std::size_t opens = 0;  // running or waiting
    bool running = false;
    std::condition_variable turn_over;
  };

 public:
  // The turn of one open, from its start to its end.
  class Turn {
   public:
    Turn(OwnerTurns& turns, const std::string& owner);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    OwnerTurns& turns_;
    std::map<std::string, Owner>::iterator owner_;
  };

  // Waits until no other open of this owner runs.
  Turn wait_turn(const std::string& owner) { return Turn(*this, owner); }

 private:
  std::mutex lock_;  // guards owners_
  std::map<std::string, Owner> owners_;
};

}  // namespace speech

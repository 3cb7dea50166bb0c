#include "host/channel_inbox.h"

#include <boost/asio/post.hpp>
#include <cstdio>
#include <exception>

namespace relaykit {

void ChannelInbox::run(const asyncrt::Executor& executor, Item item, Where where) {
  {
    std::lock_guard lock(mutex_);
    if (where == Where::Behind || pending_ > 0) {
      if (!strand_) strand_.emplace(boost::asio::make_strand(executor));
      ++pending_;
      boost::asio::post(*strand_, [self = shared_from_this(), item = std::move(item)]() mutable {
        run_reporting(item);
        self->finish_one();
      });
      return;
    }
  }
  // Only the relay client's task gives items, so nothing can be queued meanwhile: what
  // was given before has finished, and this one runs in its place in the order.
  run_reporting(item);
}

bool ChannelInbox::idle() {
  std::lock_guard lock(mutex_);
  return pending_ == 0;
}

void ChannelInbox::run_reporting(Item& item) {
  try {
    item();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relaykit: a screen's channel message failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "relaykit: a screen's channel message failed\n");
  }
}

void ChannelInbox::finish_one() {
  std::lock_guard lock(mutex_);
  --pending_;
}

}  // namespace relaykit

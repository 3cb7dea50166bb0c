// The suspension point every asyncrt channel is built on: a coroutine waits until the
// channel's state may have changed, then looks at the state again itself.
//
// A wake carries no value, so a wait that is cancelled (for example the losing side of a
// `||` race or a time-out) never swallows a message: the message stays in the channel.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace asyncrt::detail {

class WaitNode;

// Keeps track of the waits suspended on one execution context, so that the context's
// shutdown destroys their coroutines (as it does for its own operations) instead of
// leaving them owned by the channels they wait on.
class WaitService : public boost::asio::execution_context::service {
 public:
  using key_type = WaitService;
  inline static boost::asio::execution_context::id id;

  explicit WaitService(boost::asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<WaitNode>& node) {
    std::lock_guard lock(mutex_);
    nodes_[node.get()] = node;
  }
  void remove(WaitNode* node) {
    std::lock_guard lock(mutex_);
    nodes_.erase(node);
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::unordered_map<WaitNode*, std::weak_ptr<WaitNode>> nodes_;
};

// One suspended wait. It completes exactly once: woken, or cancelled through the
// awaiting coroutine's cancellation slot. Guarded by its own mutex because a
// cancellation may arrive on any thread.
class WaitNode : public std::enable_shared_from_this<WaitNode> {
 public:
  using Handler = std::move_only_function<void(boost::system::error_code)>;

  // Returns false when the node was cancelled before it could be armed; the caller then
  // completes it with operation_aborted.
  bool arm(Handler handler, boost::asio::any_io_executor executor) {
    auto& service =
        boost::asio::use_service<WaitService>(boost::asio::query(executor, boost::asio::execution::context));
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    executor_ = std::move(executor);
    service_ = &service;
    service_->add(shared_from_this());
    armed_ = true;
    return !cancelled_;
  }

  // Resumes the waiter unless it already completed; true when this call resumed it.
  //
  // A wake may come from a thread outside the runtime while the context shuts down. The
  // resumption is posted with the node's lock held and before the node leaves the wait
  // service, so that the context's shutdown, which first abandons the nodes its service
  // still holds, comes after the post either way (through the node's lock or the
  // service's): the context then destroys the posted resumption with its other work. A
  // wake after the abandoning finds the node unarmed and touches the context no more.
  // Every caller holds a reference to the node, so the resumed coroutine cannot destroy
  // it under the lock.
  bool complete(boost::system::error_code ec) {
    std::lock_guard lock(mutex_);
    if (!armed_) {
      if (ec) cancelled_ = true;
      return false;
    }
    armed_ = false;
    auto handler = std::move(handler_);
    handler_ = nullptr;
    auto executor = std::move(executor_);
    executor_ = {};
    boost::asio::post(executor, [h = std::move(handler), ec]() mutable { h(ec); });
    service_->remove(this);
    return true;
  }

  bool pending() {
    std::lock_guard lock(mutex_);
    return armed_;
  }

  // The context shuts down: the waiting coroutine is destroyed without resuming.
  void abandon() {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      if (!armed_) return;
      armed_ = false;
      handler = std::move(handler_);
      handler_ = nullptr;
      executor_ = {};
    }
  }

 private:
  std::mutex mutex_;
  Handler handler_;
  boost::asio::any_io_executor executor_;
  WaitService* service_ = nullptr;
  bool armed_ = false;
  bool cancelled_ = false;
};

inline void WaitService::shutdown() {
  std::vector<std::shared_ptr<WaitNode>> pending;
  {
    std::lock_guard lock(mutex_);
    for (auto& [raw, weak] : nodes_) {
      if (auto node = weak.lock()) pending.push_back(std::move(node));
    }
    nodes_.clear();
  }
  for (auto& node : pending) node->abandon();
}

// The waiters of one channel. Every member is called with the owning channel's mutex held,
// except wait(), which takes that mutex itself while it registers.
class WaitList {
 public:
  // Suspends until a wake after registration. When `ready()` already holds at
  // registration (checked under `mutex`), it returns at once. A cancelled wait throws
  // boost::system::system_error (operation_aborted), as every Asio operation does.
  template <class Ready>
  boost::asio::awaitable<void> wait(std::mutex& mutex, Ready ready) {
    auto node = std::make_shared<WaitNode>();
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        // Captures only references and pointers: gcc 12 may destroy a temporary of a
        // co_await expression twice, which a captured shared_ptr would not survive.
        [&mutex, &ready, raw = node.get(), this](auto handler) {
          // Once the node completes, the coroutine may resume on another thread and destroy
          // this function object and everything it refers to: only stack copies are used then.
          auto keep = raw->shared_from_this();
          std::weak_ptr<WaitNode> weak = keep;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto executor = boost::asio::get_associated_executor(handler);
          if (slot.is_connected()) {
            slot.assign([weak](boost::asio::cancellation_type) {
              if (auto target = weak.lock()) target->complete(boost::asio::error::operation_aborted);
            });
          }
          bool resume_now = false;
          boost::system::error_code ec;
          {
            std::lock_guard lock(mutex);
            if (!keep->arm(std::move(handler), std::move(executor))) {
              resume_now = true;
              ec = boost::asio::error::operation_aborted;
            } else if (ready()) {
              resume_now = true;
            } else {
              std::erase_if(nodes_, [](const std::shared_ptr<WaitNode>& n) { return !n->pending(); });
              nodes_.push_back(keep);
            }
          }
          if (resume_now) keep->complete(ec);
        },
        boost::asio::use_awaitable);
  }

  // Whether a wait is suspended here now.
  bool has_waiters() {
    return std::any_of(nodes_.begin(), nodes_.end(), [](const std::shared_ptr<WaitNode>& n) { return n->pending(); });
  }

  void wake_all() {
    for (auto& node : nodes_) node->complete({});
    nodes_.clear();
  }

  // Wakes the oldest waiter that is still waiting.
  void wake_one() {
    while (!nodes_.empty()) {
      auto node = std::move(nodes_.front());
      nodes_.erase(nodes_.begin());
      if (node->complete({})) return;
    }
  }

 private:
  std::vector<std::shared_ptr<WaitNode>> nodes_;
};

}  // namespace asyncrt::detail

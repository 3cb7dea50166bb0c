// Events for pages: listeners of framework events (named by pages, sent with
// plugin:event|emit and emit_to) and of application events (the run events
// "window-event" and "page-loaded"), and the channel through which each
// listening document receives what is delivered to it.
//
// A document's bridge asks for its deliveries with a pull that the hub keeps
// open until something arrives (or the document's listeners are gone); the
// reply carries every delivery queued since, oldest first. Listeners belong to
// the document that made them: a new page in the window or the window's end
// drops them.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "webview/app.h"

namespace webview {

class EventHub {
 public:
  enum class Kind { Event, App };

  // Bounds of what pages can make the hub hold.
  static constexpr std::size_t kMaxListenersPerWindow = 1000;
  static constexpr std::size_t kMaxDocumentsPerWindow = 64;
  static constexpr std::size_t kMaxQueuedPerDocument = 256;
  static constexpr std::size_t kMaxQueuedBytesPerDocument = 8 << 20;
  static constexpr std::size_t kMaxPayloadBytes = 1 << 20;

  // The document that calls: its window and the id its bridge gave it.
  struct Caller {
    std::string window;
    std::string frame;
  };

  // The new listener's id, or why none was made (a bad name, too many).
  std::expected<std::uint64_t, std::string> listen(Kind kind, const Caller& caller, const std::string& event,
                                                   std::uint64_t handler);
  // Whether a listener of that kind and id, made in the caller's window, was
  // removed; what was queued for it goes too.
  bool unlisten(Kind kind, const Caller& caller, std::uint64_t id);
  // Hands the payload (JSON text) to every listener of the event: in every
  // window, or in `window` only.
  void emit(Kind kind, const std::string& event, const std::string& payload,
            const std::optional<std::string>& window = {});
  // The caller's bridge waits for its next deliveries.
  void pull(const Caller& caller, std::shared_ptr<Invoke::Reply> reply);
  // The window's documents are gone: their listeners and channels go.
  void forget_window(const std::string& window);
  void clear();

  // The names pages may give framework events: 1 to 256 of A-Z a-z 0-9 - / : _.
  static bool valid_event_name(const std::string& event);

 private:
  struct Listener {
    Kind kind;
    std::string event;
    std::uint64_t handler;
    std::pair<std::string, std::string> document;  // window, frame
  };
  struct Delivery {
    std::uint64_t listener;
    std::string text;  // the delivery as the bridge gets it
  };
  struct Channel {
    std::shared_ptr<Invoke::Reply> pull;
    std::deque<Delivery> queued;
    std::size_t queued_bytes = 0;
  };

  std::size_t count_in_window(const std::string& window) const;
  void queue(Channel& channel, Delivery delivery);
  void flush(Channel& channel);

  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Listener> listeners_;
  std::map<std::pair<std::string, std::string>, Channel> channels_;
};

// Hands a run event to the listeners of its application event, if it has one.
void deliver_run_event(EventHub& hub, const RunEvent& event);

}  // namespace webview

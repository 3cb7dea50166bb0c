// The host's record of one screen's relay connection. Shared by the connection table,
// the request and stream tasks and the sending path; lives as long as its last holder.
// Its locks come after the host's link lock and before its log lock, never the reverse.
// Of its own locks only two are ever held together: streams_mutex, then keys_mutex (a
// stream task queueing under its stream id).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "asyncrt/budget.h"
#include "asyncrt/counted.h"
#include "common/json.h"
#include "crypto/channel.h"
#include "handler/app_handler.h"
#include "host/channel_inbox.h"
#include "host/link_load.h"

namespace relaykit {

// One open stream in a connection's table; the serial tells which task owns the id. Its
// queue counts what waits in it, and then at the application, in the stream's account
// toward the application.
struct StreamSlot {
  std::uint64_t serial = 0;
  asyncrt::CountedSender<StreamMessage> queue;
};

// The JSON message being put together: the text of its pieces so far, joined in the
// buffer that becomes the message's own once its last piece is there, and counted in the
// link's account of messages being put together (`held`, empty before the first piece).
struct MessagePieces {
  Bytes text;
  std::size_t count = 0;
  bool no_json = false;  // a piece held a byte no JSON text holds
  asyncrt::Budget::Room held;
  void clear() {
    text = Bytes();
    count = 0;
    no_json = false;
    held = asyncrt::Budget::Room();
  }
};

struct ScreenConnection {
  ScreenConnection(std::uint32_t cid, std::string screen_id, common::json::Value info,
                   std::shared_ptr<LinkLoad> load = std::make_shared<LinkLoad>())
      : cid(cid),
        screen_id(std::move(screen_id)),
        info(std::move(info)),
        load(std::move(load)),
        account(this->load->screen_account(this->screen_id)),
        request_turns(asyncrt::make_budget(this->load->limits.screen_requests)) {}

  const std::uint32_t cid;
  const std::string screen_id;
  const common::json::Value info;  // an object or null

  // What the relay link the connection came on holds, the account of the screen's
  // requests and stream data on it (shared with the screen's other connections there),
  // and this connection's turns at the application (closed once the connection has left
  // the table).
  const std::shared_ptr<LinkLoad> load;
  const std::shared_ptr<asyncrt::Budget> account;
  const std::shared_ptr<asyncrt::Budget> request_turns;
  // When the relay announced it among the link's connections (RelayLink::opened), set
  // under the link lock; the oldest of a screen's connections is the first replaced.
  std::uint64_t opened = 0;

  std::mutex keys_mutex;  // guards keys; channel is raised under it
  std::optional<ChannelKeys> keys;
  // Which of the connection's channels the keys belong to: raised as a channel ends
  // (drop_channel). Work its frames left in the inbox carries the number it came with,
  // so that what a screen sent on a channel that has ended is dropped and opens no
  // stream. A new key agreement keeps the number: the channel goes on under new keys.
  std::atomic<std::uint64_t> channel{0};

  std::mutex pieces_mutex;  // guards pieces
  MessagePieces pieces;

  // Where complete messages and stream data go to be handled, in arrival order.
  const std::shared_ptr<ChannelInbox> inbox = std::make_shared<ChannelInbox>();

  std::mutex streams_mutex;  // guards streams
  std::map<std::uint32_t, StreamSlot> streams;

  std::mutex channel_log_mutex;  // guards channel_log
  std::optional<std::uint64_t> channel_log;

  std::mutex pairing_logs_mutex;  // guards pairing_logs
  std::vector<std::uint64_t> pairing_logs;

  std::atomic<bool> greeted{false};

  bool has_keys() {
    std::lock_guard lock(keys_mutex);
    return keys.has_value();
  }
};

}  // namespace relaykit

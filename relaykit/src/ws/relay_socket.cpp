// The WebSocket client of the relay link, over TCP or TLS. Beast lives here and in
// http_client.cpp only.
//
// A connection lives on the runtime's lane: the connect, the reader, the writer and the
// connection's timers all run on that one thread, so they need no strand, and the relay
// client and the senders reach the connection only through its two queues.
//
// Time limits: the whole connect attempt is bounded by one deadline (the TCP stream's
// expiry up to the end of TLS, Beast's handshake timeout for the upgrade). Once open, the
// link's watchdog (ws/link_watchdog.h) pings the relay and wants its pongs, and ends a
// connection whose relay does not answer or whose bytes the relay's TCP no longer
// acknowledges. It is one timer per connection, moved on at each look, rather than
// Beast's idle timeout and keep-alive pings, which count any byte as hearing the relay.
//
// Between Beast and the socket (or TLS) sits a tap of the link's own, TappedStream: it
// follows the frames the relay sends (ws/frame_scanner.h), so that the watchdog sees
// each pong as it arrives, and it hands the kernel only as much as the path needs
// (ws/flight_limit.h), so that the network's queue stays short; the writer's small
// frames wait in it while more are queued behind them, and go to the kernel together.
// The kernel keeps little unsent (TCP_NOTSENT_LOWAT), so that a ping or the next message
// leaves soon after it is written, ends a connection whose data stays unacknowledged
// somewhat past the watchdog's own stall limit (TCP_USER_TIMEOUT: the watchdog decides),
// and retransmits at least every few seconds (TCP_RTO_MAX_MS, where the kernel has it),
// so that a link whose network comes back within the limit carries on.
//
// The reader keeps reading while the host holds what it may (RelaySocketLimits::intake):
// Beast answers pings and sees the close only while a read is pending. What it reads
// meanwhile waits in the connection's park, at most as much again as the limit, and goes
// on to the host in order once it holds less; only a full park stops the reading. Once
// the connection ends, what the park holds is dropped and the end goes on at once. The
// messages the reader finds read already go on together, so that the host wakes once for
// a burst rather than once for each.
#include "ws/relay_socket.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "asyncrt/lane.h"
#include "asyncrt/no_throw.h"
#include "asyncrt/notify.h"
#include "ws/endpoint.h"
#include "ws/flight_limit.h"
#include "ws/frame_scanner.h"
#include "ws/header_check.h"
#include "ws/link_watchdog.h"
#include "ws/lookup.h"
#include "ws/tcp_progress.h"
#include "ws/tls_context.h"

namespace relaykit {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asyncrt::kNoThrow;
using Clock = std::chrono::steady_clock;
using Connected = std::expected<RelaySocket, SocketError>;
using boost::system::error_code;

constexpr std::size_t kBufferBytes = 128 * 1024;
// Most bytes the kernel holds written and not yet sent: frames wait in the outgoing
// queue, where the connections take turns and relay ops go first, rather than in the
// kernel, whose send buffer grows to megabytes on a slow link.
constexpr std::size_t kUnsentBytes = 64 * 1024;
// The longest frame written: a ping waits for the frame before it to be written.
constexpr std::size_t kWritePart = 32 * 1024;
// What the kernel may always hold for the path, in flight and unsent.
constexpr std::size_t kFlightFloor = 32 * 1024;
// Most bytes of small frames the tap holds back to go to the kernel in one write.
constexpr std::size_t kCoalesceBytes = 16 * 1024;
// Most messages the reader gathers before it hands them on together.
constexpr std::size_t kHandOnBatch = 64;

std::atomic<std::size_t> g_open_connections{0};

// The kernel's limits for a connection whose liveness limit is `liveness`: unacknowledged
// data ends it a little after the watchdog's stall limit would (the watchdog decides, and
// the kernel ends a link only once the watchdog cannot: its timer runs on the lane), and
// retransmissions come at least every twelfth of it.
TcpQueueLimits queue_limits(std::chrono::milliseconds liveness) {
  return {liveness + liveness / 3, kUnsentBytes, liveness / 12};
}

std::unexpected<SocketError> failure(std::string text) { return std::unexpected(SocketError{std::move(text), {}}); }

// What a connection learns from its own bytes, shared by its stream's tap, the tap's
// operations (which may finish after the stream is gone) and its tasks; used on the lane
// only.
struct LinkState {
  bool tap_open = true;  // the tap's stream still exists
  FrameScanner scanner;
  std::optional<LinkWatchdog> watchdog;  // from the upgrade on
  FlightLimit flight{kFlightFloor};
  std::size_t write_room = 0;  // what may still be written before the kernel is asked again
  std::chrono::milliseconds write_wait{1};
  // Frames written to the tap and not yet to the kernel: the writer's small frames while
  // more are queued behind them. They go to the kernel, in order, ahead of the next write
  // that is not held back (the writer's next frame, a ping, a pong, a close), and with it
  // in one write where it fits (one system call, one TLS record, and one wake-up of the
  // relay instead of one per message).
  std::vector<std::uint8_t> held_back;  // at most kCoalesceBytes
  std::size_t held_back_sent = 0;       // of those, handed to the kernel already
  bool hold_next_frame = false;         // the writer has more queued behind the frame it writes
  bool mid_frame = false;               // the last write took part of what it was given

  std::size_t held_back_bytes() const { return held_back.size() - held_back_sent; }

  template <class Buffers>
  void bytes_read(const Buffers& buffers, std::size_t size) {
    auto read = beast::buffers_prefix(size, buffers);
    for (auto it = asio::buffer_sequence_begin(read); it != asio::buffer_sequence_end(read); ++it) {
      asio::const_buffer buffer = *it;
      scanner.feed(std::span(static_cast<const std::uint8_t*>(buffer.data()), buffer.size()),
                   [this](std::uint8_t opcode, std::string_view payload) {
                     if (opcode == FrameScanner::kPong && watchdog) watchdog->pong(Clock::now(), payload);
                   });
    }
  }

  // What may be written now; nothing, with write_wait set, while the kernel holds enough.
  std::size_t room_for_writes(int fd) {
    if (write_room > 0) return write_room;
    auto tcp = tcp_progress(fd);
    if (!tcp) return std::numeric_limits<std::size_t>::max();  // the write finds out why
    write_room = flight.room(*tcp);
    if (write_room == 0) write_wait = flight.wait(*tcp);
    return write_room;
  }

  void bytes_written(std::size_t size) {
    write_room -= std::min(size, write_room);
    if (watchdog) watchdog->bytes_written(Clock::now());
  }
};

// Whether a write starts with the header of a data frame (text, binary, continuation)
// rather than a control frame's.
template <class Buffers>
bool starts_data_frame(const Buffers& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    asio::const_buffer buffer = *it;
    if (buffer.size() > 0) return (*static_cast<const std::uint8_t*>(buffer.data()) & 0x08) == 0;
  }
  return false;
}

// The layer between Beast's WebSocket and the socket (or TLS): every read goes through
// the link's frame scanner, and a write waits while the kernel holds what the path needs.
template <class Next>
class TappedStream {
 public:
  using executor_type = beast::executor_type<Next>;

  template <class... Args>
  explicit TappedStream(std::shared_ptr<LinkState> link, Args&&... args)
      : link_(std::move(link)), next_(std::forward<Args>(args)...), timer_(next_.get_executor()) {}
  ~TappedStream() { link_->tap_open = false; }
  TappedStream(TappedStream&&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token = asio::default_completion_token_t<executor_type>>
  auto async_read_some(const Buffers& buffers, Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          ReadOp<std::decay_t<decltype(handler)>, Buffers>(std::move(handler), *this, buffers);
        },
        token, buffers);
  }

  template <class Buffers, class Token = asio::default_completion_token_t<executor_type>>
  auto async_write_some(const Buffers& buffers, Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          WriteOp<std::decay_t<decltype(handler)>, Buffers>(std::move(handler), *this, buffers);
        },
        token, buffers);
  }

 private:
  template <class Handler, class Buffers>
  class ReadOp : public beast::async_base<Handler, executor_type> {
   public:
    ReadOp(Handler handler, TappedStream& stream, const Buffers& buffers)
        : beast::async_base<Handler, executor_type>(std::move(handler), stream.get_executor()),
          link_(stream.link_),
          buffers_(buffers) {
      stream.next_.async_read_some(buffers_, std::move(*this));
    }
    void operator()(error_code error, std::size_t size) {
      link_->bytes_read(buffers_, size);
      this->complete_now(error, size);
    }

   private:
    std::shared_ptr<LinkState> link_;
    Buffers buffers_;
  };

  // A write, which Beast makes for one frame (or the rest of one) at a time. A frame the
  // writer has more queued behind is copied to the held-back bytes and done at once, if
  // it fits; any other write first hands the held-back bytes to the kernel, together with
  // its own where they fit. The continuation of a frame the kernel took only part of is
  // never held back: what Beast writes next is the rest of that frame.
  template <class Handler, class Buffers>
  class WriteOp : public beast::async_base<Handler, executor_type> {
   public:
    WriteOp(Handler handler, TappedStream& stream, const Buffers& buffers)
        : beast::async_base<Handler, executor_type>(std::move(handler), stream.get_executor()),
          stream_(&stream),
          link_(stream.link_),
          buffers_(buffers) {
      auto& link = *link_;
      auto size = beast::buffer_bytes(buffers_);
      if (!link.mid_frame && size > 0 && link.held_back.size() + size <= kCoalesceBytes) {
        // Only the writer's data frame is held; a control frame Beast writes meanwhile
        // (a ping, a pong, a close) goes out at once, with what is held before it.
        bool hold = link.hold_next_frame && starts_data_frame(buffers_);
        if (hold || !link.held_back.empty()) {
          auto at = link.held_back.size();
          link.held_back.resize(at + size);
          asio::buffer_copy(asio::buffer(link.held_back.data() + at, size), buffers_);
          if (hold) {
            link.hold_next_frame = false;
            this->complete(false, error_code{}, size);
            return;
          }
          copied_ = size;
        }
      }
      write();
    }
    // The wait for room is over (or the connection is closing: the write then fails).
    void operator()(error_code error) {
      if (error || !link_->tap_open) {
        this->complete_now(error ? error : asio::error::operation_aborted, 0);
        return;
      }
      write();
    }
    void operator()(error_code error, std::size_t size) {
      auto& link = *link_;
      link.bytes_written(size);
      if (!flushing_) {
        link.mid_frame = !error && size < beast::buffer_bytes(buffers_);
        this->complete_now(error, size);
        return;
      }
      flushing_ = false;
      link.held_back_sent += size;
      if (link.held_back_bytes() == 0) {
        link.held_back.clear();
        link.held_back_sent = 0;
      }
      if (error || !link.tap_open) {
        this->complete_now(error ? error : asio::error::operation_aborted, 0);
        return;
      }
      if (link.held_back_bytes() == 0 && copied_ > 0) {
        link.mid_frame = false;
        this->complete_now(error_code{}, copied_);
        return;
      }
      write();
    }

   private:
    void write() {
      auto& link = *link_;
      auto fd = beast::get_lowest_layer(stream_->next_).socket().native_handle();
      bool flush = link.held_back_bytes() > 0;
      auto room = !flush && beast::buffer_bytes(buffers_) == 0 ? 1 : link.room_for_writes(fd);
      if (room == 0) {
        stream_->timer_.expires_after(link.write_wait);
        stream_->timer_.async_wait(std::move(*this));
        return;
      }
      if (flush) {
        flushing_ = true;
        auto size = std::min(room, link.held_back_bytes());
        stream_->next_.async_write_some(asio::buffer(link.held_back.data() + link.held_back_sent, size),
                                        std::move(*this));
        return;
      }
      stream_->next_.async_write_some(beast::buffers_prefix(room, buffers_), std::move(*this));
    }

    std::size_t copied_ = 0;  // this write's bytes, copied to the held-back ones
    bool flushing_ = false;   // the write under way hands the kernel held-back bytes

    TappedStream* stream_;  // used only while link_->tap_open
    std::shared_ptr<LinkState> link_;
    Buffers buffers_;
  };

  std::shared_ptr<LinkState> link_;
  Next next_;
  asio::steady_timer timer_;  // a write's wait for room; one write is under way at a time
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, TappedStream<Next>& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, TappedStream<Next>& stream, error_code& error) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), error);
}

// What the reader has read and the host may not take yet, in order. Used on the lane.
struct Park {
  std::deque<SocketMessage> messages;
  std::size_t bytes = 0;
  bool delivering = false;  // a task hands the messages on as the host makes room
  bool ending = false;      // the connection is ending: what the host cannot take is dropped
  // The reader's end, once it has ended: the relay's close, or none.
  std::optional<std::optional<SocketMessage>> end;
  asyncrt::Notify room;  // the reader waits here while the park is full
};

// One connection, shared by its reader, its writer and its watchdog; used on the lane only.
template <class NextLayer>
struct Connection {
  template <class... Args>
  Connection(std::shared_ptr<asio::ssl::context> tls, Args&&... args)
      : ws(link, std::forward<Args>(args)...), tls(std::move(tls)), look_timer(ws.get_executor()) {
    ++g_open_connections;
  }
  ~Connection() {
    // Should the reader have stopped without handing on what it gathered.
    if (intake) {
      for (const auto& message : gathered) intake->release(payload_bytes(message));
    }
    --g_open_connections;
  }
  std::shared_ptr<LinkState> link = std::make_shared<LinkState>();  // before the stream, which taps into it
  websocket::stream<TappedStream<NextLayer>> ws;
  std::shared_ptr<asio::ssl::context> tls;  // kept alive for the TLS stream
  std::shared_ptr<asyncrt::Budget> intake;  // what the host holds of what was read, if counted
  // Messages read for the host and counted in `intake`, not yet on `incoming`: they go on
  // together once the reader has no further whole message at hand, so that the host
  // wakes once for them rather than once for each. Empty while the park holds any.
  std::vector<SocketMessage> gathered;
  std::uint64_t messages_read = 0;
  Park park;
  std::optional<asyncrt::UnboundedSender<SocketMessage>> incoming;  // until the reader's end has gone on
  asio::steady_timer look_timer;                                    // the watchdog's next look

  int fd() { return beast::get_lowest_layer(ws).socket().native_handle(); }
};

// The connection is ending: the reader and what waits in its park no longer wait for the
// host, so that the reader sees the end and passes it on at once. What the host has no
// room for is dropped: the link it came over is gone.
template <class NextLayer>
void stop_holding_reads(Connection<NextLayer>& connection) {
  connection.park.ending = true;
  connection.park.room.notify_one();
  if (connection.intake) connection.intake->close();
}

template <class NextLayer>
void end_connection(Connection<NextLayer>& connection) {
  // The reader and the writer fail on the closed socket and end the connection.
  beast::get_lowest_layer(connection.ws).close();
  stop_holding_reads(connection);
}

template <class NextLayer>
void look_at_link(const std::shared_ptr<Connection<NextLayer>>& connection);

template <class NextLayer>
void schedule_look(const std::shared_ptr<Connection<NextLayer>>& connection) {
  auto& c = *connection;
  auto next = c.link->watchdog->next_look();
  if (next == LinkWatchdog::TimePoint::max()) return;
  c.look_timer.expires_at(next);
  c.look_timer.async_wait([weak = std::weak_ptr(connection)](const error_code& error) {
    auto alive = weak.lock();
    if (!error && alive) look_at_link(alive);
  });
}

template <class NextLayer>
void send_ping(const std::shared_ptr<Connection<NextLayer>>& connection) {
  auto& c = *connection;
  websocket::ping_data payload(c.link->watchdog->ping_payload().c_str());
  c.ws.async_ping(payload, [weak = std::weak_ptr(connection)](const error_code& error) {
    auto alive = weak.lock();
    if (error || !alive) return;
    // Where the ping ended in the stream, as the kernel counts acknowledged bytes (a ping
    // is never held back, and the frames held back before it went out with it).
    if (auto tcp = tcp_progress(alive->fd())) {
      alive->link->watchdog->ping_written(Clock::now(), tcp->bytes_acked + tcp->bytes_queued);
    }
  });
}

template <class NextLayer>
void look_at_link(const std::shared_ptr<Connection<NextLayer>>& connection) {
  auto& c = *connection;
  auto tcp = tcp_progress(c.fd());
  if (!tcp) return;  // closed: the reader and the writer see it
  switch (c.link->watchdog->look(Clock::now(), *tcp)) {
    case LinkWatchdog::Verdict::Keep:
      break;
    case LinkWatchdog::Verdict::Ping:
      send_ping(connection);
      break;
    case LinkWatchdog::Verdict::NoPong:
    case LinkWatchdog::Verdict::Stalled:
      end_connection(c);
      return;
  }
  schedule_look(connection);
}

// From here on the relay must answer. The watchdog sees pongs through the tap, not
// through Beast's control callback: a read that finds a control frame already buffered
// and has a callback to call posts itself while it holds the read lock, and a close
// frame found so makes it wait for the write lock that async_close holds while
// async_close waits for the read lock, for ever. The closing handshake gets the liveness
// limit.
template <class NextLayer>
void watch_liveness(const std::shared_ptr<Connection<NextLayer>>& connection, Clock::duration liveness) {
  auto& c = *connection;
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = liveness;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  c.ws.set_option(limits);
  c.link->watchdog.emplace(WatchdogLimits::for_liveness(liveness), Clock::now());
  schedule_look(connection);
}

std::optional<std::uint16_t> close_code_of(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return std::nullopt;
  return static_cast<std::uint16_t>(reason.code);
}

// Whether the host holds its limit now.
template <class NextLayer>
bool host_holds_limit(const Connection<NextLayer>& connection) {
  auto* intake = connection.intake.get();
  return intake && intake->held() >= intake->limit();
}

// One message on to the host; false when nobody takes messages any more.
template <class NextLayer>
bool deliver(Connection<NextLayer>& connection, SocketMessage message) {
  if (!connection.incoming) return false;
  auto bytes = payload_bytes(message);
  if (connection.intake) connection.intake->add(bytes);
  if (connection.incoming->send(std::move(message))) return true;
  if (connection.intake) connection.intake->release(bytes);
  return false;
}

template <class NextLayer>
void empty_park(Connection<NextLayer>& connection) {
  connection.park.messages.clear();
  connection.park.bytes = 0;
}

// The gathered messages on to the host, in order.
template <class NextLayer>
void pass_gathered(Connection<NextLayer>& connection) {
  for (auto& message : connection.gathered) {
    auto bytes = payload_bytes(message);
    if (connection.incoming && connection.incoming->send(std::move(message))) continue;
    if (connection.intake) connection.intake->release(bytes);
    connection.incoming.reset();
  }
  connection.gathered.clear();
}

// Whether the WebSocket holds another whole message, which the next read then takes
// without waiting: the tap's scanner has seen the end of more than were read, and no
// ping or close that Beast answers (and so may wait to write) lies before it.
template <class NextLayer>
bool whole_message_at_hand(const Connection<NextLayer>& connection) {
  const auto& scanner = connection.link->scanner;
  auto answered = scanner.ended_at_last_answered();
  return !scanner.lost() && scanner.messages_ended() > connection.messages_read &&
         (!answered || *answered < connection.messages_read);
}

// After the last message, the reader's end: the relay's close, then the end of the queue.
template <class NextLayer>
void deliver_end(Connection<NextLayer>& connection) {
  if (!connection.incoming) return;
  if (auto& close = *connection.park.end) (void)connection.incoming->send(std::move(*close));
  connection.incoming.reset();
}

// Hands the parked messages on as the host makes room, then the end if it has come.
template <class NextLayer>
asio::awaitable<void> deliver_parked(std::shared_ptr<Connection<NextLayer>> connection) {
  auto& c = *connection;
  auto& park = c.park;
  while (!park.messages.empty()) {
    if (host_holds_limit(c)) {
      if (!park.ending && co_await c.intake->room_for(1)) continue;
      empty_park(c);
      break;
    }
    auto message = std::move(park.messages.front());
    park.messages.pop_front();
    park.bytes -= payload_bytes(message);
    park.room.notify_one();
    if (!deliver(c, std::move(message))) {
      empty_park(c);
      c.incoming.reset();
    }
  }
  park.room.notify_one();
  park.delivering = false;
  if (park.end) deliver_end(c);
}

// A message read: on to the host (with the others gathered) if it has room and nothing
// waits before it, else into the park (or nowhere, once the connection is ending).
template <class NextLayer>
void hand_on(const std::shared_ptr<Connection<NextLayer>>& connection, SocketMessage message) {
  auto& c = *connection;
  auto& park = c.park;
  if (park.messages.empty() && !host_holds_limit(c)) {
    if (!c.incoming) return;
    if (c.intake) c.intake->add(payload_bytes(message));
    c.gathered.push_back(std::move(message));
    if (c.gathered.size() >= kHandOnBatch) pass_gathered(c);
    return;
  }
  pass_gathered(c);
  if (park.ending) return;
  park.bytes += payload_bytes(message);
  park.messages.push_back(std::move(message));
  if (!park.delivering) {
    park.delivering = true;
    asio::co_spawn(c.ws.get_executor(), deliver_parked(connection), asio::detached);
  }
}

// The reader has ended; its end goes on at once, after what the host has room for.
template <class NextLayer>
void reader_ended(Connection<NextLayer>& connection, std::optional<SocketMessage> close) {
  pass_gathered(connection);
  stop_holding_reads(connection);
  connection.park.end = std::move(close);
  if (!connection.park.delivering) deliver_end(connection);
}

// Returns once the park has room (or the connection is ending). Meanwhile nothing is
// read: the relay's answers may wait behind what it sent, which the watchdog knows.
template <class NextLayer>
asio::awaitable<void> wait_for_park_room(Connection<NextLayer>& connection) {
  auto& park = connection.park;
  if (!connection.intake) co_return;
  auto full = [&] { return !park.ending && connection.incoming && park.bytes >= connection.intake->limit(); };
  if (!full()) co_return;
  pass_gathered(connection);
  connection.link->watchdog->reading_paused(Clock::now(), true);
  while (full()) co_await park.room.notified();
  connection.link->watchdog->reading_paused(Clock::now(), false);
}

template <class NextLayer>
asio::awaitable<void> relay_socket_reader(std::shared_ptr<Connection<NextLayer>> connection) {
  auto& ws = connection->ws;
  beast::flat_buffer buffer;
  buffer.reserve(kBufferBytes);
  while (connection->incoming) {
    co_await wait_for_park_room(*connection);
    buffer.clear();
    // A message in parts, so that the frames behind a large one are not kept waiting.
    do {
      auto [error, size] = co_await ws.async_read_some(buffer, kBufferBytes, kNoThrow);
      if (error == websocket::error::closed) {
        const auto& reason = ws.reason();
        reader_ended(*connection,
                     SocketMessage{SocketMessage::Close{std::string(reason.reason.c_str()), close_code_of(reason)}});
        co_return;
      }
      if (error) {
        reader_ended(*connection, std::nullopt);
        co_return;
      }
    } while (!ws.is_message_done());
    auto bytes = buffer.cdata();
    const auto* data = static_cast<const char*>(bytes.data());
    ++connection->messages_read;
    hand_on(connection, ws.got_text() ? SocketMessage{SocketMessage::Text{std::string(data, bytes.size())}}
                                      : SocketMessage{SocketMessage::Binary{Bytes(data, data + bytes.size())}});
    if (!whole_message_at_hand(*connection)) pass_gathered(*connection);
  }
  reader_ended(*connection, std::nullopt);
}

// One message, in frames of at most kWritePart, so that a ping goes out between two of
// them rather than behind the whole message; false when it failed. With `more` queued
// behind it, its last frame may wait in the tap for the next write. The watchdog closes
// the connection under a write the relay's TCP no longer takes (the relay stopped
// reading, or the route is gone).
template <class NextLayer>
asio::awaitable<bool> write_message(Connection<NextLayer>& connection, bool text, asio::const_buffer bytes, bool more) {
  connection.ws.text(text);
  do {
    auto part = std::min(bytes.size(), kWritePart);
    bool last = part == bytes.size();
    connection.link->hold_next_frame = last && more;
    auto [error, size] = co_await connection.ws.async_write_some(last, asio::buffer(bytes.data(), part), kNoThrow);
    connection.link->hold_next_frame = false;
    if (error) co_return false;
    bytes += size;
  } while (bytes.size() > 0);
  co_return true;
}

template <class NextLayer>
asio::awaitable<void> relay_socket_writer(std::shared_ptr<Connection<NextLayer>> connection, OutgoingReceiver outgoing,
                                          std::shared_ptr<asyncrt::Budget> budget) {
  auto& ws = connection->ws;
  bool close_sent = false;
  for (;;) {
    // What is queued already is taken without suspending; only an empty queue is awaited.
    auto item = outgoing.try_recv();
    if (!item) {
      // What was queued behind the last frame was dropped meanwhile: the frames the tap
      // holds back go out ahead of a pong, which the relay takes and does not answer.
      if (connection->link->held_back_bytes() > 0) {
        auto [error] = co_await ws.async_pong({}, kNoThrow);
        if (error) break;
      }
      item = co_await outgoing.recv();
    }
    if (!item) break;
    // Only this writer takes from the queue, so what is queued now is what it sends next.
    bool more = outgoing.has_queued();
    auto bytes = payload_bytes(*item);
    bool sent = true;
    if (auto* text = std::get_if<SocketMessage::Text>(&item->value)) {
      sent = co_await write_message(*connection, true, asio::buffer(text->text), more);
    } else if (auto* binary = std::get_if<SocketMessage::Binary>(&item->value)) {
      sent = co_await write_message(*connection, false, asio::buffer(binary->bytes), more);
    } else {
      const auto& close = std::get<SocketMessage::Close>(item->value);
      websocket::close_reason reason;
      if (close.code) {
        reason.code = *close.code;
        reason.reason = close.reason.substr(0, 123);  // a close frame carries at most 123 bytes of reason
      }
      close_sent = true;
      (void)co_await ws.async_close(reason, kNoThrow);
      break;
    }
    item.reset();
    budget->release(bytes);
    if (!sent) break;
  }
  // What is still queued is dropped at once, not when the last sender lets go.
  outgoing.close();
  budget->close();
  stop_holding_reads(*connection);
  while (outgoing.try_recv()) {
  }
  if (!close_sent && ws.is_open()) (void)co_await ws.async_close(websocket::close_reason{}, kNoThrow);
}

void configure(auto& ws, std::vector<HttpHeader> headers, std::string protocols, Clock::duration handshake_limit) {
  ws.read_message_max(kRelayMessageMax);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kBufferBytes);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::max<Clock::duration>(handshake_limit, std::chrono::milliseconds(1));
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.set_option(websocket::stream_base::decorator(
      [headers = std::move(headers), protocols = std::move(protocols)](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
        if (!protocols.empty()) request.set(beast::http::field::sec_websocket_protocol, protocols);
      }));
}

struct Attempt {
  Endpoint endpoint;
  std::vector<HttpHeader> headers;
  std::string protocols;
  std::vector<std::string> offered;
  RelaySocketLimits limits;
  Clock::time_point deadline;
};

// The upgrade, the subprotocol check and the start of both tasks.
template <class NextLayer>
asio::awaitable<Connected> upgrade(std::shared_ptr<Connection<NextLayer>> connection, Attempt& attempt) {
  auto& ws = connection->ws;
  beast::get_lowest_layer(ws).expires_never();
  configure(ws, std::move(attempt.headers), attempt.protocols, attempt.deadline - Clock::now());
  websocket::response_type response;
  const auto& endpoint = attempt.endpoint;
  auto [error] = co_await ws.async_handshake(response, endpoint.host_header, endpoint.target, kNoThrow);
  if (error == websocket::error::upgrade_declined) {
    auto status = response.result_int();
    co_return std::unexpected(SocketError{"Unexpected server response: " + std::to_string(status), status});
  }
  if (error) co_return failure(error.message());
  const auto& offered = attempt.offered;
  if (!offered.empty()) {
    auto chosen = response.find(beast::http::field::sec_websocket_protocol);
    if (chosen == response.end()) co_return failure("server sent no subprotocol");
    if (std::find(offered.begin(), offered.end(), std::string_view(chosen->value())) == offered.end()) {
      co_return failure("server sent an invalid subprotocol");
    }
  }
  connection->intake = attempt.limits.intake;
  watch_liveness(connection, attempt.limits.liveness);
  auto budget = asyncrt::make_budget(attempt.limits.outgoing_bytes);
  auto [out_sender, out_receiver] = outgoing_queue();
  auto [in_sender, in_receiver] = asyncrt::unbounded_channel<SocketMessage>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, relay_socket_writer(connection, std::move(out_receiver), budget), asio::detached);
  connection->incoming = std::move(in_sender);
  asio::co_spawn(executor, relay_socket_reader(connection), asio::detached);
  co_return RelaySocket{RelayWriter(std::move(out_sender), std::move(budget)), std::move(in_receiver)};
}

// Name lookup, TCP and TLS, all before the attempt's deadline.
asio::awaitable<Connected> connect_on_lane(Attempt attempt) {
  auto addresses = co_await look_up(attempt.endpoint, attempt.deadline);
  if (!addresses) co_return failure(addresses.error());
  beast::tcp_stream tcp(co_await asio::this_coro::executor);
  tcp.expires_at(attempt.deadline);
  auto [connect_error, peer] = co_await tcp.async_connect(*addresses, kNoThrow);
  if (connect_error) co_return failure(connect_error.message());
  // Small frames sent back to back must not wait for the previous one's ACK.
  boost::system::error_code ignored;
  tcp.socket().set_option(tcp::no_delay(true), ignored);
  limit_tcp_queue(tcp.socket().native_handle(), queue_limits(attempt.limits.liveness));

  if (!attempt.endpoint.tls) {
    auto connection = std::make_shared<Connection<beast::tcp_stream>>(nullptr, std::move(tcp));
    co_return co_await upgrade(connection, attempt);
  }
  using TlsStream = asio::ssl::stream<beast::tcp_stream>;
  auto context = client_tls_context();
  auto connection = std::make_shared<Connection<TlsStream>>(context, std::move(tcp), *context);
  auto& tls = connection->ws.next_layer().next_layer();
  if (auto problem = prepare_tls_connection(tls.native_handle(), attempt.endpoint.host); !problem.empty()) {
    co_return failure(problem);
  }
  auto [tls_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (tls_error) co_return failure(tls_error.message());
  co_return co_await upgrade(connection, attempt);
}

}  // namespace

bool RelayWriter::send(SocketMessage message) const { return queue(std::nullopt, std::move(message)); }

bool RelayWriter::send(std::uint32_t connection, SocketMessage message) const {
  return queue(connection, std::move(message));
}

asyncrt::Task<RelayWriter::Room> RelayWriter::room_for(std::uint32_t connection, std::size_t bytes) const {
  if (queue_.is_closed()) co_return Room();
  if (!queue_.holds(connection)) co_return budget_->hold(bytes);
  co_return co_await budget_->room_for(bytes);
}

bool RelayWriter::queue(std::optional<std::uint32_t> connection, SocketMessage message) const {
  auto bytes = payload_bytes(message);
  budget_->add(bytes);
  if (connection ? queue_.send(*connection, std::move(message)) : queue_.send(std::move(message))) return true;
  budget_->release(bytes);
  return false;
}

asyncrt::Task<std::expected<RelaySocket, SocketError>> connect_relay_socket(std::string url,
                                                                            std::vector<HttpHeader> headers,
                                                                            std::vector<std::string> subprotocols,
                                                                            RelaySocketLimits limits) {
  auto deadline = Clock::now() + limits.connect;
  auto endpoint = parse_endpoint(url, "ws", "wss");
  if (!endpoint) co_return failure(endpoint.error());
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) co_return failure("invalid HTTP header name");
    if (!valid_header_value(value)) co_return failure("failed to parse header value");
  }
  std::string protocols;
  for (const auto& p : subprotocols) protocols += (protocols.empty() ? "" : ", ") + p;
  if (!valid_header_value(protocols)) co_return failure("failed to parse header value");

  Attempt attempt{
      std::move(*endpoint), std::move(headers), std::move(protocols), std::move(subprotocols), limits, deadline};
  // co_spawn hands back a value it can default-construct.
  auto on_lane = [](Attempt attempt) -> asio::awaitable<std::optional<Connected>> {
    co_return co_await connect_on_lane(std::move(attempt));
  };
  auto lane = asyncrt::lane_executor(co_await asio::this_coro::executor);
  auto connected = co_await asio::co_spawn(lane, on_lane(std::move(attempt)), asio::use_awaitable);
  co_return std::move(*connected);
}

std::size_t open_relay_socket_count() { return g_open_connections.load(); }

}  // namespace relaykit

#include "host/channel_frames.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "crypto/frame.h"
#include "host/channel_messages.h"
#include "host/host.h"
#include "host/relay_send.h"

namespace relaykit {

namespace {

using Writer = RelayWriter;

enum class PieceOutcome { Taken, TooManyPieces, TooLarge };

std::optional<Writer> relay_writer(Host& host) {
  std::lock_guard lock(host.link_mutex);
  return host.link.writer;
}

std::uint32_t read_stream_id(ByteView bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

// Asks the relay to drop the screen and ends the connection, unless it ended already.
void fail_connection(Host& host, ScreenConnection& connection, std::string_view reason) {
  auto kick = relay_op("kick", connection.cid);
  kick["reason"] = kFrameFailed;
  std::lock_guard lock(host.link_mutex);
  queue_relay_message(host.link, kick);
  auto found = host.link.connections.find(connection.cid);
  if (found != host.link.connections.end() && found->second.get() == &connection) {
    close_connection(host, host.link, connection.cid, reason);
  }
}

void deliver_message(Host& host, const std::shared_ptr<ScreenConnection>& connection, std::string_view text) {
  auto message = common::json::read(text);
  if (message) handle_channel_message(host, connection, std::move(*message));
}

// A piece of a JSON message; a complete message goes to the multiplexer.
PieceOutcome take_message_piece(Host& host, const std::shared_ptr<ScreenConnection>& connection, std::uint8_t kind,
                                ByteView bytes) {
  std::unique_lock lock(connection->pieces_mutex);
  auto& pieces = connection->pieces;
  if (kind == kPieceLast && pieces.empty()) {
    lock.unlock();
    deliver_message(host, connection, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    return PieceOutcome::Taken;
  }
  auto outcome = pieces.size() >= kPiecesPerMessageMax                          ? PieceOutcome::TooManyPieces
                 : connection->pieces_bytes + bytes.size() > kChannelMessageMax ? PieceOutcome::TooLarge
                                                                                : PieceOutcome::Taken;
  if (outcome != PieceOutcome::Taken) {
    pieces.clear();
    connection->pieces_bytes = 0;
    return outcome;
  }
  if (kind == kPieceMore) {
    pieces.emplace_back(bytes.begin(), bytes.end());
    connection->pieces_bytes += bytes.size();
    return PieceOutcome::Taken;
  }
  std::string text;
  text.reserve(connection->pieces_bytes + bytes.size());
  for (const auto& piece : pieces) text.append(piece.begin(), piece.end());
  text.append(bytes.begin(), bytes.end());
  pieces.clear();
  connection->pieces_bytes = 0;
  lock.unlock();
  deliver_message(host, connection, text);
  return PieceOutcome::Taken;
}

void take_stream_data(ScreenConnection& connection, ByteView piece) {
  constexpr std::size_t kHeader = 1 + 4;
  if (piece.size() < kHeader) return;
  auto stream_id = read_stream_id(piece.subspan(1, 4));
  auto data = piece.subspan(kHeader);
  std::lock_guard lock(connection.streams_mutex);
  auto found = connection.streams.find(stream_id);
  if (found == connection.streams.end()) return;
  (void)found->second.queue.send(StreamMessage{StreamMessage::Binary{Bytes(data.begin(), data.end())}});
}

PieceOutcome take_piece(Host& host, const std::shared_ptr<ScreenConnection>& connection, ByteView piece) {
  if (piece.empty()) return PieceOutcome::Taken;
  auto kind = piece[0];
  if (kind == kPieceLast || kind == kPieceMore) return take_message_piece(host, connection, kind, piece.subspan(1));
  if (kind == kPieceStream) take_stream_data(*connection, piece);
  return PieceOutcome::Taken;
}

constexpr std::size_t kPieceFrameMax = kFrameHeaderSize + 1 + kPieceMax + kGcmTagSize;
// The first piece of a message starts this small and grows as its text comes; later
// pieces start at their full size, as the message is known to be long by then.
constexpr std::size_t kFirstPieceText = 128;

// Writes one JSON message's text straight into its pieces, each a frame of its own:
// a piece is sealed in place and queued once it is full and more text follows, so every
// byte of text is written once, into the frame that carries it, and no frame is
// zero-filled first. Used under the connection's keys lock, so that the pieces take
// consecutive counters and no other message comes between them.
class PieceWriter final : public common::TextSink {
 public:
  PieceWriter(ChannelKeys& keys, std::uint32_t cid, const Writer& writer) : keys_(keys), cid_(cid), writer_(writer) {
    start_piece(kFirstPieceText);
  }

  void append(std::string_view text) override {
    while (!text.empty() && sealed_) {
      if (text_size() == kPieceMax) {
        queue(kPieceMore);
        start_piece(kPieceMax);
      }
      auto take = std::min(kPieceMax - text_size(), text.size());
      grow_for(take);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
      frame_.insert(frame_.end(), bytes, bytes + take);
      text.remove_prefix(take);
    }
  }

  // Seals and queues the last piece; false once the key is used up (the pieces before
  // may have gone out).
  bool finish() {
    if (sealed_) queue(kPieceLast);
    return sealed_;
  }

 private:
  std::size_t text_size() const { return frame_.size() - kFrameHeaderSize - 1; }

  // [connection id][counter, written when sealed][kind, likewise], then the text.
  void start_piece(std::size_t text_capacity) {
    frame_ = Bytes();
    frame_.reserve(kFrameHeaderSize + 1 + text_capacity + kGcmTagSize);
    frame_.resize(kFrameHeaderSize + 1);
    for (std::size_t i = 0; i < kFrameIdSize; ++i) frame_[i] = static_cast<std::uint8_t>(cid_ >> (8 * (3 - i)));
  }

  // Room for `more` bytes of text and the tag, doubling up to a whole piece.
  void grow_for(std::size_t more) {
    auto needed = frame_.size() + more + kGcmTagSize;
    if (needed > frame_.capacity()) frame_.reserve(std::min(kPieceFrameMax, std::max(needed, 2 * frame_.capacity())));
  }

  void queue(std::uint8_t kind) {
    frame_[kFrameHeaderSize] = kind;
    if (!seal_frame_in_place(keys_, frame_)) {
      sealed_ = false;
      return;
    }
    (void)writer_.send(SocketMessage{SocketMessage::Binary{std::move(frame_)}});
  }

  ChannelKeys& keys_;
  const std::uint32_t cid_;
  const Writer& writer_;
  Bytes frame_;
  bool sealed_ = true;
};

// Writes one JSON message with `write` into sealed pieces under the keys lock; nothing
// without keys. False once the key is used up.
bool write_and_queue(ScreenConnection& connection, const Writer& writer, const MessageWrite& write) {
  std::lock_guard lock(connection.keys_mutex);
  if (!connection.keys) return true;
  PieceWriter pieces(*connection.keys, connection.cid, writer);
  write(pieces);
  return pieces.finish();
}

// Cuts stream data into kind-2 pieces and queues them sealed under the keys lock, so that
// they take consecutive counters. Nothing without keys; false once the key is used up.
bool seal_and_queue_data(ScreenConnection& connection, const Writer& writer, ByteView data, std::uint32_t stream_id) {
  std::lock_guard lock(connection.keys_mutex);
  if (!connection.keys) return true;
  const std::array<std::uint8_t, 5> head{
      kPieceStream, static_cast<std::uint8_t>(stream_id >> 24), static_cast<std::uint8_t>(stream_id >> 16),
      static_cast<std::uint8_t>(stream_id >> 8), static_cast<std::uint8_t>(stream_id)};
  std::size_t offset = 0;
  do {
    auto length = std::min(kPieceMax, data.size() - offset);
    auto frame = seal_channel_frame(*connection.keys, connection.cid, head, data.subspan(offset, length));
    if (!frame) return false;
    (void)writer.send(SocketMessage{SocketMessage::Binary{std::move(*frame)}});
    offset += length;
  } while (offset < data.size());
  return true;
}

}  // namespace

void handle_channel_frame(Host& host, Bytes frame) {
  auto cid = frame_connection_id(frame);
  if (!cid) return;
  auto connection = find_connection(host, *cid);
  if (!connection) return;
  std::span<std::uint8_t> piece;
  {
    std::unique_lock lock(connection->keys_mutex);
    if (!connection->keys) return;
    auto opened = open_frame(*connection->keys, frame);
    if (!opened) {
      lock.unlock();
      fail_connection(host, *connection, "bad frame");
      return;
    }
    piece = *opened;
  }
  bool greeted_before = connection->greeted.exchange(true);
  switch (take_piece(host, connection, piece)) {
    case PieceOutcome::TooManyPieces:
      fail_connection(host, *connection, "bad frame");
      return;
    case PieceOutcome::TooLarge:
      fail_connection(host, *connection, "message too large");
      return;
    case PieceOutcome::Taken:
      break;
  }
  if (!greeted_before) send_channel_message(host, *connection, host_greeting(host));
}

void send_channel_json(Host& host, ScreenConnection& connection, const MessageWrite& write) {
  auto writer = relay_writer(host);
  if (!writer) return;
  if (!write_and_queue(connection, *writer, write)) fail_connection(host, connection, "bad frame");
}

void send_channel_message(Host& host, ScreenConnection& connection, const common::json::Value& message) {
  send_channel_json(host, connection, [&](common::TextSink& sink) { common::json::write_to(message, sink); });
}

void send_channel_text(Host& host, ScreenConnection& connection, std::string_view text) {
  send_channel_json(host, connection, [&](common::TextSink& sink) { sink.append(text); });
}

void send_stream_data(Host& host, ScreenConnection& connection, std::uint32_t stream_id, ByteView data) {
  auto writer = relay_writer(host);
  if (!writer) return;
  if (!seal_and_queue_data(connection, *writer, data, stream_id)) fail_connection(host, connection, "bad frame");
}

namespace {

// Holds the streams lock across the ownership check and the queueing; the keys lock is
// taken inside it (streams_mutex before keys_mutex), the link lock before it.
template <class Queue>
bool send_as_owner(Host& host, ScreenConnection& connection, StreamOwner owner, SlotAfterSend after, Queue queue) {
  auto writer = relay_writer(host);
  bool sealed = true;
  {
    std::lock_guard lock(connection.streams_mutex);
    auto found = connection.streams.find(owner.sid);
    if (found == connection.streams.end() || found->second.serial != owner.serial) return false;
    if (after == SlotAfterSend::Release) connection.streams.erase(found);
    if (writer) sealed = queue(*writer);
  }
  if (!sealed) fail_connection(host, connection, "bad frame");
  return true;
}

}  // namespace

bool send_channel_message_as(Host& host, ScreenConnection& connection, StreamOwner owner,
                             const common::json::Value& message, SlotAfterSend after) {
  return send_as_owner(host, connection, owner, after, [&](const Writer& writer) {
    return write_and_queue(connection, writer, [&](common::TextSink& sink) { common::json::write_to(message, sink); });
  });
}

bool send_stream_data_as(Host& host, ScreenConnection& connection, StreamOwner owner, ByteView data) {
  return send_as_owner(host, connection, owner, SlotAfterSend::Keep,
                       [&](const Writer& writer) { return seal_and_queue_data(connection, writer, data, owner.sid); });
}

common::json::Value host_greeting(Host& host) {
  common::json::Value greeting = common::json::Value::object();
  greeting["t"] = "host";
  greeting["name"] = host_name(host);
  greeting["platform"] = host.config.platform;
  return greeting;
}

}  // namespace relaykit

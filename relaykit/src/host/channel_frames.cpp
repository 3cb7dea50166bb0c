#include "host/channel_frames.h"

#include <array>
#include <string>
#include <vector>

#include "crypto/frame.h"
#include "host/channel_messages.h"
#include "host/host.h"
#include "host/relay_send.h"

namespace relaykit {

namespace {

using Writer = asyncrt::UnboundedSender<SocketMessage>;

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

// Cuts `data` into pieces and queues them sealed, all under the keys lock so that they
// take consecutive counters: JSON text in kind 1 and 0 pieces, stream data in kind 2
// pieces. Nothing without keys; false once the key is used up.
bool seal_and_queue(ScreenConnection& connection, const Writer& writer, ByteView data,
                    std::optional<std::uint32_t> stream_id) {
  std::lock_guard lock(connection.keys_mutex);
  if (!connection.keys) return true;
  std::size_t offset = 0;
  do {
    auto length = std::min(kPieceMax, data.size() - offset);
    bool last = offset + length == data.size();
    std::array<std::uint8_t, 5> head{last ? kPieceLast : kPieceMore};
    std::size_t head_size = 1;
    if (stream_id) {
      head = {kPieceStream, static_cast<std::uint8_t>(*stream_id >> 24), static_cast<std::uint8_t>(*stream_id >> 16),
              static_cast<std::uint8_t>(*stream_id >> 8), static_cast<std::uint8_t>(*stream_id)};
      head_size = head.size();
    }
    auto frame = seal_channel_frame(*connection.keys, connection.cid, ByteView(head).first(head_size),
                                    data.subspan(offset, length));
    if (!frame) return false;
    (void)writer.send(SocketMessage{SocketMessage::Binary{std::move(*frame)}});
    offset += length;
  } while (offset < data.size());
  return true;
}

// A JSON message's text cut as seal_and_queue cuts it, written straight into
// pieces: a piece is started only once more text follows a full one.
std::vector<std::string> message_pieces(const common::json::Value& message) {
  std::vector<std::string> pieces(1);
  common::json::write_to(message, [&](std::string_view text) {
    while (!text.empty()) {
      if (pieces.back().size() == kPieceMax) pieces.emplace_back().reserve(kPieceMax);
      auto take = std::min(kPieceMax - pieces.back().size(), text.size());
      pieces.back().append(text.substr(0, take));
      text.remove_prefix(take);
    }
  });
  return pieces;
}

// Seals and queues the pieces of one JSON message under the keys lock, so that
// they take consecutive counters; the same frames as seal_and_queue of the
// joined text.
bool seal_and_queue_pieces(ScreenConnection& connection, const Writer& writer, const std::vector<std::string>& pieces) {
  std::lock_guard lock(connection.keys_mutex);
  if (!connection.keys) return true;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::array<std::uint8_t, 1> head{i + 1 == pieces.size() ? kPieceLast : kPieceMore};
    auto frame = seal_channel_frame(*connection.keys, connection.cid, ByteView(head), bytes_of(pieces[i]));
    if (!frame) return false;
    (void)writer.send(SocketMessage{SocketMessage::Binary{std::move(*frame)}});
  }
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

void send_channel_message(Host& host, ScreenConnection& connection, const common::json::Value& message) {
  if (!relay_writer(host)) return;
  auto pieces = message_pieces(message);
  auto writer = relay_writer(host);
  if (!writer) return;
  if (!seal_and_queue_pieces(connection, *writer, pieces)) fail_connection(host, connection, "bad frame");
}

void send_channel_text(Host& host, ScreenConnection& connection, std::string_view text) {
  auto writer = relay_writer(host);
  if (!writer) return;
  if (!seal_and_queue(connection, *writer, bytes_of(text), std::nullopt)) {
    fail_connection(host, connection, "bad frame");
  }
}

void send_stream_data(Host& host, ScreenConnection& connection, std::uint32_t stream_id, ByteView data) {
  auto writer = relay_writer(host);
  if (!writer) return;
  if (!seal_and_queue(connection, *writer, data, stream_id)) {
    fail_connection(host, connection, "bad frame");
  }
}

namespace {

// Holds the streams lock across the ownership check and the queueing; the keys lock is
// taken inside it (streams_mutex before keys_mutex), the link lock before it.
bool send_as_owner(Host& host, ScreenConnection& connection, StreamOwner owner, ByteView data,
                   std::optional<std::uint32_t> stream_id, SlotAfterSend after) {
  auto writer = relay_writer(host);
  bool sealed = true;
  {
    std::lock_guard lock(connection.streams_mutex);
    auto found = connection.streams.find(owner.sid);
    if (found == connection.streams.end() || found->second.serial != owner.serial) return false;
    if (after == SlotAfterSend::Release) connection.streams.erase(found);
    if (writer) sealed = seal_and_queue(connection, *writer, data, stream_id);
  }
  if (!sealed) fail_connection(host, connection, "bad frame");
  return true;
}

}  // namespace

bool send_channel_message_as(Host& host, ScreenConnection& connection, StreamOwner owner,
                             const common::json::Value& message, SlotAfterSend after) {
  auto text = common::json::write(message);
  return send_as_owner(host, connection, owner, bytes_of(text), std::nullopt, after);
}

bool send_stream_data_as(Host& host, ScreenConnection& connection, StreamOwner owner, ByteView data) {
  return send_as_owner(host, connection, owner, data, owner.sid, SlotAfterSend::Keep);
}

common::json::Value host_greeting(Host& host) {
  common::json::Value greeting = common::json::Value::object();
  greeting["t"] = "host";
  greeting["name"] = host_name(host);
  greeting["platform"] = host.config.platform;
  return greeting;
}

}  // namespace relaykit

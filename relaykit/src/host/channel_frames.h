// The encrypted channel on the relay WebSocket: frames in, JSON messages and stream data
// out. A frame's plaintext is one piece; its first byte is the kind:
//   0 [bytes]                  the last (or only) piece of a JSON message
//   1 [bytes]                  a piece of a JSON message; more follow
//   2 [stream id: 4, BE][data] data of one stream, never part of a JSON message
// Other kinds are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "crypto/secret.h"

namespace relaykit {

class Host;
struct ScreenConnection;

constexpr std::uint8_t kPieceLast = 0;
constexpr std::uint8_t kPieceMore = 1;
constexpr std::uint8_t kPieceStream = 2;
constexpr std::size_t kPieceMax = 196'608;  // bytes of text or data in one piece
constexpr std::size_t kPiecesPerMessageMax = 4096;
constexpr std::size_t kChannelMessageMax = std::size_t{64} << 20;  // bytes of one reassembled message
// A complete message up to this long is read and handled on the caller (a few ms),
// when nothing of its screen waits before it; a longer one away from it.
constexpr std::size_t kMessageHandledHereMax = std::size_t{8} << 20;
constexpr std::string_view kFrameFailed = "A frame failed to decrypt.";
constexpr std::string_view kMessageTooLarge = "A message was larger than 64 MiB.";

// Why a screen is kicked whose piece would take the messages being put together on the
// link past their limit (LinkLimits::assembly_bytes, named in whole MiB).
std::string messages_too_large(std::size_t assembly_limit);

// Called by the relay client with each binary message, in arrival order, by one caller
// at a time. Frames are opened and pieces joined here; complete messages and stream data
// go to the connection's inbox, which reads a message longer than kMessageHandledHereMax
// on the runtime, away from the caller, and anything else here when nothing of that
// screen waits before it. A frame that fails, too many pieces, a message over the cap or
// a piece that would take the messages being put together on the link past their limit
// get the screen kicked and its connection closed; frames for unknown connections or
// before the keys are ignored.
void handle_channel_frame(Host& host, Bytes frame);

// Whether every open connection's inbox has handled all it was given (for tests).
bool channel_inboxes_idle(Host& host);

// Seals one JSON object for the screen of `connection` and queues it on the relay link in
// pieces with consecutive counters; sends nothing without a relay link or channel keys.
// May be called from any thread.
void send_channel_message(Host& host, ScreenConnection& connection, const common::json::Value& message);

// Writes the text of one JSON message into a sink.
using MessageWrite = std::function<void(common::TextSink&)>;

// The same for a message whose compact JSON text `write` makes: it is written straight
// into the sealed pieces as it comes, under the connection's keys lock, so `write` must
// not wait or take the connection's locks. For messages too large to build as a value.
void send_channel_json(Host& host, ScreenConnection& connection, const MessageWrite& write);

// The same for a message already written as compact JSON text.
void send_channel_text(Host& host, ScreenConnection& connection, std::string_view text);

// Sends stream data in kind-2 pieces; empty data still sends one frame.
void send_stream_data(Host& host, ScreenConnection& connection, std::uint32_t stream_id, ByteView data);

// A stream task's claim on a stream id: the slot under `sid` is the task's while it holds
// `serial`. A screen may reuse a stream id at any time; the claim tells the old stream from
// the new one.
struct StreamOwner {
  std::uint32_t sid = 0;
  std::uint64_t serial = 0;
};

// Whether the slot is kept or given up once a stream's message has been sent.
enum class SlotAfterSend { Keep, Release };

// For stream tasks: send_channel_message and send_stream_data, but only while `owner` still
// holds its slot, deciding and queueing under the streams lock so that a stream that reuses
// the id never gets a message of the one before it. With SlotAfterSend::Release the slot is
// removed in the same step. False (and nothing sent) when the slot is no longer the owner's.
bool send_channel_message_as(Host& host, ScreenConnection& connection, StreamOwner owner,
                             const common::json::Value& message, SlotAfterSend after);
bool send_stream_data_as(Host& host, ScreenConnection& connection, StreamOwner owner, ByteView data);

// {"t": "host", "name": the computer's current name, "platform": the configured platform}.
common::json::Value host_greeting(Host& host);

}  // namespace relaykit

#include "host/channel_frames.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "crypto/frame.h"
#include "host/channel_messages.h"
#include "host/channel_reader.h"
#include "host/host.h"
#include "host/relay_send.h"

namespace relaykit {

namespace {

using Writer = RelayWriter;

enum class PieceOutcome { Taken, TooManyPieces, TooLarge, AssemblyFull };
using Where = ChannelInbox::Where;

// Room a message's text keeps behind it for the reader. A message of one piece has it
// in the tag behind its text.
constexpr std::size_t kTextEnd = kChannelTextPadding;
static_assert(kGcmTagSize >= kChannelTextPadding);
constexpr std::uintptr_t kPageSize = 4096;

std::optional<Writer> relay_writer(Host& host) {
  return host.with_link([](const RelayLink& link) { return link.writer; });
}

std::uint32_t read_stream_id(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

// Asks the relay to drop the screen and ends the connection, unless it ended already.
void fail_connection(Host& host, ScreenConnection& connection, std::string_view reason,
                     std::string_view kick_reason = kFrameFailed) {
  auto kick = relay_op("kick", connection.cid);
  kick["reason"] = kick_reason;
  host.with_link([&](RelayLink& link) {
    queue_relay_message(link, kick);
    auto found = link.connections.find(connection.cid);
    if (found != link.connections.end() && found->second.get() == &connection) {
      close_connection(host, link, connection.cid, reason);
    }
  });
}

// The text of a message of several pieces goes into one buffer. It starts at 4 MiB, which
// the allocator hands out again warm from message to message; a longer message moves
// once into a buffer reserved for the largest message (address space only: pages are
// taken as the text reaches them). A fresh 4 KiB page costs a fault (about 10 us on a
// VM, a quarter of opening the 4 KiB), a transparent huge page one per 2 MiB. So each
// buffer is asked for in whole 2 MiB less what glibc adds to a block (its header, then
// the rounding of a block that gets a mapping of its own), which makes such a mapping a
// whole number of huge pages on a 2 MiB boundary, marked for huge pages before any text
// lands in it.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kAllocatorOverhead = 32;
#ifdef MADV_COLLAPSE
constexpr int kMadviseCollapse = MADV_COLLAPSE;
#else
constexpr int kMadviseCollapse = 25;  // Linux 6.1 on; older kernels refuse it
#endif

// The smallest request of at least `bytes` whose block is a whole number of huge pages.
constexpr std::size_t in_huge_pages(std::size_t bytes) {
  return (bytes + kAllocatorOverhead + kHugePage - 1) / kHugePage * kHugePage - kAllocatorOverhead;
}

constexpr std::size_t kFirstTextReserve = in_huge_pages((std::size_t{4} << 20) - kAllocatorOverhead);
constexpr std::size_t kLargeTextReserve = in_huge_pages(kChannelMessageMax + kTextEnd);
static_assert(kFirstTextReserve == (std::size_t{4} << 20) - kAllocatorOverhead);

// Whether the 2 MiB at `region` hold no page yet but their first.
bool only_first_page_taken(std::uintptr_t region) {
  std::array<unsigned char, kHugePage / kPageSize> resident{};
  if (mincore(reinterpret_cast<void*>(region), kHugePage, resident.data()) != 0) return false;
  return std::none_of(resident.begin() + 1, resident.end(), [](unsigned char page) { return page & 1; });
}

// Marks for huge pages a buffer that opens a mapping on a 2 MiB boundary, as a block
// with a mapping of its own does; a block inside the heap, whose pages are warm, is left
// alone. The allocator wrote its header into the mapping's first page before the mark,
// which would leave the first 2 MiB to 4 KiB pages: while that page is the only one taken
// there, those 2 MiB become one huge page at once.
void advise_huge_pages(const Bytes& buffer) {
  auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  auto first = start & ~(kHugePage - 1);
  auto end = (start + buffer.capacity() + kPageSize - 1) & ~(kPageSize - 1);
  if (start - first >= kPageSize || end - first < kHugePage) return;
  if (madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE) != 0) return;
  if (only_first_page_taken(first)) (void)madvise(reinterpret_cast<void*>(first), kHugePage, kMadviseCollapse);
}

void reserve_message_text(Bytes& text, std::size_t more) {
  auto needed = text.size() + more + kTextEnd;
  if (needed <= text.capacity()) return;
  Bytes larger;
  larger.reserve(needed <= kFirstTextReserve ? kFirstTextReserve : kLargeTextReserve);
  advise_huge_pages(larger);
  larger.insert(larger.end(), text.begin(), text.end());
  text = std::move(larger);
}

// The connection a frame came on, with the number of the channel it opened under.
struct FrameSource {
  std::shared_ptr<ScreenConnection> connection;
  std::uint64_t channel = 0;
};

// Runs `item` through the connection's inbox, unless the frame's channel has ended by
// the time its turn comes: then it is dropped unread. The connection lives while the
// item does, so the item may point to it plainly.
void run_in_channel(Host& host, const FrameSource& source, ChannelInbox::Item item, Where where) {
  auto in_channel = [connection = source.connection, channel = source.channel, item = std::move(item)]() mutable {
    if (connection->channel.load() == channel) item();
  };
  source.connection->inbox->run(host.executor, std::move(in_channel), where);
}

// A complete message, text[offset, offset + size), to be read and handed to the
// multiplexer through the connection's inbox. Its pieces were looked at for the control
// bytes the reader's scan misses as they came, and held none.
void hand_on_message(Host& host, const FrameSource& source, Bytes text, std::size_t offset, std::size_t size,
                     Where where) {
  auto held = source.connection->load->held->hold(text.size());
  auto read_and_handle = [weak = host.weak(), source, text = std::move(text), offset, size,
                          held = std::move(held)]() mutable {
    auto host = weak.lock();
    if (!host) return;
    auto message = read_channel_message(std::move(text), offset, size, ControlBytes::NoneFound);
    if (message) handle_channel_message(*host, source.connection, source.channel, std::move(*message));
  };
  run_in_channel(host, source, std::move(read_and_handle), where);
}

// Counts a piece of `size` bytes in the link's account of messages being put together,
// unless it would pass its limit.
bool count_piece(ScreenConnection& connection, MessagePieces& pieces, std::size_t size) {
  if (!pieces.held) pieces.held = connection.load->assembly->hold(0);
  return pieces.held.try_grow(size);
}

// Where a complete message of `size` bytes is read.
Where where_to_read(std::size_t size) { return size <= kMessageHandledHereMax ? Where::HereWhenIdle : Where::Behind; }

// A piece of a JSON message, frame[offset, offset + size) after its kind byte. A message
// of one piece is read from its own frame (the tag behind its text leaves room for the
// end byte; a relay message may be far longer than a piece), one of several from the
// buffer its pieces were joined in.
PieceOutcome take_message_piece(Host& host, const FrameSource& source, std::uint8_t kind, Bytes frame,
                                std::size_t offset, std::size_t size) {
  // Looked at here, where the piece just opened is still in the cache, not in the whole
  // message's text: a message with such a byte is ignored, as any text that is not JSON.
  bool no_json = holds_control_bytes_the_scan_misses(ByteView(frame.data() + offset, size));
  std::unique_lock lock(source.connection->pieces_mutex);
  auto& pieces = source.connection->pieces;
  if (kind == kPieceLast && pieces.count == 0) {
    lock.unlock();
    if (!no_json) hand_on_message(host, source, std::move(frame), offset, size, where_to_read(size));
    return PieceOutcome::Taken;
  }
  auto outcome = pieces.count >= kPiecesPerMessageMax             ? PieceOutcome::TooManyPieces
                 : pieces.text.size() + size > kChannelMessageMax ? PieceOutcome::TooLarge
                                                                  : PieceOutcome::Taken;
  if (outcome == PieceOutcome::Taken && !count_piece(*source.connection, pieces, size))
    outcome = PieceOutcome::AssemblyFull;
  if (outcome != PieceOutcome::Taken) {
    pieces.clear();
    return outcome;
  }
  reserve_message_text(pieces.text, size);
  pieces.text.insert(pieces.text.end(), frame.begin() + offset, frame.begin() + offset + size);
  ++pieces.count;
  pieces.no_json |= no_json;
  if (kind == kPieceMore) return PieceOutcome::Taken;
  auto text = std::move(pieces.text);
  no_json = pieces.no_json;
  pieces.clear();
  lock.unlock();
  if (no_json) return PieceOutcome::Taken;
  auto text_size = text.size();
  text.resize(text_size + kTextEnd);  // within the reserve
  hand_on_message(host, source, std::move(text), 0, text_size, where_to_read(text_size));
  return PieceOutcome::Taken;
}

// Stream data, frame[offset, offset + size) from the kind byte on, for the stream's queue.
void take_stream_data(Host& host, const FrameSource& source, Bytes frame, std::size_t offset, std::size_t size) {
  constexpr std::size_t kHeader = 1 + 4;
  if (size < kHeader) return;
  auto stream_id = read_stream_id(frame.data() + offset + 1);
  auto held = source.connection->load->held->hold(frame.size());
  auto deliver = [weak = host.weak(), connection = source.connection.get(), frame = std::move(frame), offset, size,
                  stream_id, held = std::move(held)]() mutable {
    auto host = weak.lock();
    if (!host) return;
    frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(offset + kHeader));
    frame.resize(size - kHeader);
    deliver_stream_message(*host, *connection, stream_id, StreamMessage{StreamMessage::Binary{std::move(frame)}});
  };
  run_in_channel(host, source, std::move(deliver), Where::HereWhenIdle);
}

// The opened piece is frame[offset, offset + size).
PieceOutcome take_piece(Host& host, const FrameSource& source, Bytes frame, std::size_t offset, std::size_t size) {
  if (size == 0) return PieceOutcome::Taken;
  auto kind = frame[offset];
  if (kind == kPieceLast || kind == kPieceMore)
    return take_message_piece(host, source, kind, std::move(frame), offset + 1, size - 1);
  if (kind == kPieceStream) take_stream_data(host, source, std::move(frame), offset, size);
  return PieceOutcome::Taken;
}

void greet(Host& host, const FrameSource& source) {
  auto send_greeting = [weak = host.weak(), connection = source.connection.get()] {
    if (auto host = weak.lock()) send_channel_message(*host, *connection, host_greeting(*host));
  };
  run_in_channel(host, source, std::move(send_greeting), Where::HereWhenIdle);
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
    (void)writer_.send(cid_, SocketMessage{SocketMessage::Binary{std::move(frame_)}});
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
    (void)writer.send(connection.cid, SocketMessage{SocketMessage::Binary{std::move(*frame)}});
    offset += length;
  } while (offset < data.size());
  return true;
}

}  // namespace

void handle_channel_frame(Host& host, Bytes frame) {
  auto cid = frame_connection_id(frame);
  if (!cid) return;
  FrameSource source{find_connection(host, *cid)};
  auto& connection = source.connection;
  if (!connection) return;
  std::size_t offset = 0, size = 0;
  {
    std::unique_lock lock(connection->keys_mutex);
    if (!connection->keys) return;
    source.channel = connection->channel.load();
    auto opened = open_frame(*connection->keys, frame);
    if (!opened) {
      lock.unlock();
      fail_connection(host, *connection, "bad frame");
      return;
    }
    offset = static_cast<std::size_t>(opened->data() - frame.data());
    size = opened->size();
  }
  bool greeted_before = connection->greeted.exchange(true);
  switch (take_piece(host, source, std::move(frame), offset, size)) {
    case PieceOutcome::TooManyPieces:
      fail_connection(host, *connection, "bad frame");
      return;
    case PieceOutcome::TooLarge:
      fail_connection(host, *connection, "message too large", kMessageTooLarge);
      return;
    case PieceOutcome::AssemblyFull:
      fail_connection(host, *connection, "message too large",
                      messages_too_large(connection->load->limits.assembly_bytes));
      return;
    case PieceOutcome::Taken:
      break;
  }
  if (!greeted_before) greet(host, source);
}

bool channel_inboxes_idle(Host& host) {
  std::vector<std::shared_ptr<ChannelInbox>> inboxes;
  host.with_link([&](const RelayLink& link) {
    for (const auto& [cid, connection] : link.connections) inboxes.push_back(connection->inbox);
  });
  return std::all_of(inboxes.begin(), inboxes.end(), [](const auto& inbox) { return inbox->idle(); });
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

std::string messages_too_large(std::size_t assembly_limit) {
  return "The messages being received were larger than " + std::to_string(assembly_limit >> 20) + " MiB in all.";
}

common::json::Value host_greeting(Host& host) {
  common::json::Value greeting = common::json::Value::object();
  greeting["t"] = "host";
  greeting["name"] = host_name(host);
  greeting["platform"] = host.config.platform;
  return greeting;
}

}  // namespace relaykit

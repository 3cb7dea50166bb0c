// The order in which the relay writer takes what is queued: ops first, then the screens'
// frames in turn; a connection's frames dropped; the room they held given back.
#include "ws/outgoing_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asyncrt/timer.h"
#include "ws/relay_socket.h"

namespace relaykit {
namespace {

using namespace std::chrono_literals;

SocketMessage text(std::string name) { return SocketMessage{SocketMessage::Text{std::move(name)}}; }

// A frame known by its one byte.
SocketMessage frame(char name, std::size_t size = 1) {
  return SocketMessage{SocketMessage::Binary{Bytes(size, static_cast<std::uint8_t>(name))}};
}

std::string name_of(const SocketMessage& item) {
  if (const auto* t = std::get_if<SocketMessage::Text>(&item.value)) return t->text;
  if (const auto* b = std::get_if<SocketMessage::Binary>(&item.value)) return std::string(1, char(b->bytes.at(0)));
  return "close";
}

// Everything queued, in the order the writer takes it.
std::string taken(OutgoingReceiver& receiver) {
  std::string out;
  while (auto item = receiver.try_recv()) out += (out.empty() ? "" : " ") + name_of(*item);
  return out;
}

struct Queued {
  std::optional<std::uint32_t> connection;  // none: an op
  std::string name;
};

TEST(OutgoingQueueTest, OpsGoFirstThenOneFrameOfEachConnectionInTurn) {
  struct Case {
    std::string what;
    std::vector<Queued> queued;
    std::string order;
  };
  const std::vector<Case> cases{
      {"one connection keeps its order", {{1, "a"}, {1, "b"}, {1, "c"}}, "a b c"},
      {"an op passes the frames queued before it", {{1, "a"}, {1, "b"}, {std::nullopt, "hs2"}}, "hs2 a b"},
      {"ops keep their order among themselves",
       {{std::nullopt, "op1"}, {1, "a"}, {std::nullopt, "op2"}, {std::nullopt, "close"}},
       "op1 op2 close a"},
      {"a large answer queued first does not keep a small one waiting",
       {{1, "a"}, {1, "b"}, {1, "c"}, {1, "d"}, {2, "x"}},
       "a x b c d"},
      {"three connections, one frame each per round",
       {{1, "a"}, {1, "b"}, {1, "c"}, {2, "x"}, {3, "p"}, {3, "q"}},
       "a x p b q c"},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = outgoing_queue();
    for (const auto& [connection, name] : c.queued) {
      auto item = name.size() == 1 ? frame(name[0]) : text(name);
      ASSERT_TRUE(connection ? sender.send(*connection, std::move(item)) : sender.send(std::move(item)));
    }
    EXPECT_EQ(taken(receiver), c.order) << c.what;
  }
}

TEST(OutgoingQueueTest, AConnectionWhoseFramesComeLaterJoinsTheRoundAtItsEnd) {
  auto [sender, receiver] = outgoing_queue();
  for (char name : std::string("abc")) sender.send(1, frame(name));
  sender.send(2, frame('x'));
  EXPECT_EQ(name_of(*receiver.try_recv()), "a");
  sender.send(3, frame('p'));  // behind 2, whose turn comes first
  sender.send(1, frame('d'));
  EXPECT_EQ(taken(receiver), "x b p c d");
}

TEST(OutgoingQueueTest, DropTakesOnlyThatConnectionsFramesAndCountsTheirBytes) {
  auto [sender, receiver] = outgoing_queue();
  sender.send(1, frame('a', 10));
  sender.send(2, frame('x', 3));
  sender.send(1, frame('b', 20));
  sender.send(text("kick"));
  sender.send(3, frame('p', 5));
  EXPECT_EQ(sender.drop(1), 30u);
  EXPECT_EQ(sender.drop(1), 0u);
  EXPECT_EQ(sender.drop(7), 0u);  // never queued anything
  sender.send(1, frame('c'));     // the connection starts a new round at the end
  EXPECT_EQ(taken(receiver), "kick x p c");
}

TEST(OutgoingQueueTest, TheReceiverWaitsForAnItemAndEndsWithTheLastSender) {
  asyncrt::Runtime rt{2};
  auto [sender, receiver] = outgoing_queue();
  auto copy = sender;
  rt.spawn([](OutgoingSender sender) -> asyncrt::Task<void> {
    co_await asyncrt::sleep_for(20ms);
    sender.send(4, frame('a'));
  }(std::move(copy)));
  auto first = rt.block_on(asyncrt::with_timeout(receiver.recv(), 10s));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(name_of(**first), "a");
  sender.reset();  // the last sender: the spawned task's went with it
  auto end = rt.block_on(asyncrt::with_timeout(receiver.recv(), 10s));
  ASSERT_TRUE(end.has_value()) << "the receiver was not woken";
  EXPECT_FALSE(end->has_value());
  EXPECT_TRUE(receiver.is_finished());
}

TEST(OutgoingQueueTest, SendsFailOnceTheReceiverIsClosed) {
  auto [sender, receiver] = outgoing_queue();
  sender.send(1, frame('a'));
  receiver.close();
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send(1, frame('b')));
  EXPECT_FALSE(sender.send(text("op")));
  EXPECT_EQ(taken(receiver), "a");
}

// A writer on the queue whose budget holds 100 bytes.
class LimitedWriterTest : public ::testing::Test {
 protected:
  asyncrt::Runtime rt{2};
  std::pair<OutgoingSender, OutgoingReceiver> queue = outgoing_queue();
  OutgoingReceiver& receiver = queue.second;
  RelayWriter writer{queue.first, asyncrt::make_budget(100)};
};

// The writer's budget counts a connection's frames until they are sent or dropped: a
// drop makes room for the sender that waits for it.
TEST_F(LimitedWriterTest, DroppedFramesGiveTheirRoomBack) {
  writer.send(1, frame('a', 60));
  writer.send(2, frame('x', 30));
  writer.send(text("hs2"));
  EXPECT_EQ(writer.queued_bytes(), 93u);
  auto room = rt.block_on([](RelayWriter writer) -> asyncrt::Task<std::optional<asyncrt::Budget::Room>> {
    auto waiting = writer.room_for(50);
    auto granted = co_await asyncrt::with_timeout(std::move(waiting), 50ms);
    if (granted) co_return std::nullopt;  // room it should not have had yet
    writer.drop(1);
    auto after_drop = co_await asyncrt::with_timeout(writer.room_for(50), 10s);
    if (!after_drop) co_return std::nullopt;
    co_return std::move(*after_drop);
  }(writer));
  ASSERT_TRUE(room.has_value() && *room) << "no room after the drop";
  EXPECT_EQ(writer.queued_bytes(), 33u + 50u);
  EXPECT_EQ(taken(receiver), "hs2 x");
}

// One connection's message larger than the limit fills the queue: the others still get
// room for theirs at once, while that connection's next waits.
TEST_F(LimitedWriterTest, AConnectionThatFillsTheQueueKeepsOnlyItselfWaitingForRoom) {
  writer.send(1, frame('a', 150));
  auto granted = rt.block_on([](RelayWriter writer) -> asyncrt::Task<std::string> {
    std::string out;
    auto other = co_await asyncrt::with_timeout(writer.room_for(2, 10), 10s);
    out += other && *other ? "other " : "-other ";
    auto same = co_await asyncrt::with_timeout(writer.room_for(1, 10), 50ms);
    out += same ? "same" : "-same";
    co_return out;
  }(writer));
  EXPECT_EQ(granted, "other -same");
  EXPECT_EQ(writer.queued_bytes(), 150u) << "the rooms went back when dropped";
  receiver.close();
  auto closed = rt.block_on(writer.room_for(2, 10));
  EXPECT_FALSE(closed) << "no room once the writer has ended";
}

}  // namespace
}  // namespace relaykit

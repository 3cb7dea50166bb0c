/*
 * Exercises the unbounded, broadcast, watch, oneshot and notify channels from outside the runtime:
 * the test thread drives the receiving coroutines through block_on, while plain threads often do
 * the sending. Short time-outs show that nothing is there to receive, and long ones keep a lost
 * wake-up from hanging the test. Several tests then receive again after a time-out, to show that a
 * cancelled wait took nothing with it. Senders are dropped at chosen points, because the end of a
 * channel is reported through their destruction.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asyncrt/broadcast.h"
#include "asyncrt/notify.h"
#include "asyncrt/oneshot.h"
#include "asyncrt/timer.h"
#include "asyncrt/unbounded.h"
#include "asyncrt/watch.h"

namespace asyncrt {
namespace {

using namespace std::chrono_literals;

class Channels : public ::testing::Test {
 protected:
  // As a fixture member it outlives the locals of each test body, so the channels are destroyed
  // while the runtime still stands.
  Runtime rt{2};
};

TEST_F(Channels, UnboundedKeepsEachProducersOrderAndEndsWithTheLastSender) {
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each thread owns a copy of the sender, which goes away when the thread has finished.
    producers.emplace_back([p, tx] {
      for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
    });
  }
  // The test's own sender must go too, or the receiving loop below would wait forever after the
  // last value.
  tx.reset();
  for (auto& t : producers) t.join();
  auto received = rt.block_on([&]() -> Task<std::vector<int>> {
    std::vector<int> all;
    while (auto v = co_await rx.recv()) all.push_back(*v);
    co_return all;
  }());
  ASSERT_EQ(received.size(), 4000u);
  std::vector<int> last(4, -1);
  for (int v : received) {
    // A value encodes producer and position: 2005 is item 5 of producer 2, so last[2] must still
    // be below 5. Starting at -1 lets item 0 pass. Order between different producers is left open.
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST_F(Channels, UnboundedRefusesSendsOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<std::string>();
  EXPECT_TRUE(tx.send("kept"));
  rx.close();
  EXPECT_FALSE(tx.send("dropped"));
  EXPECT_TRUE(tx.is_closed());
  // Closing refuses new values but keeps the queued one, so the receiver counts as finished only
  // after this read.
  EXPECT_EQ(rx.try_recv(), "kept");
  EXPECT_TRUE(rx.is_finished());
}

TEST_F(Channels, ATimedOutReceiveLeavesTheValueInTheQueue) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(rt.block_on(with_timeout(rx.recv(), 5ms)), std::nullopt);
  tx.send(5);
  auto got = rt.block_on(with_timeout(rx.recv(), 2s));
  ASSERT_TRUE(got.has_value());
  // Two optionals are nested here: the outer one is empty on a time-out, the inner one when the
  // channel has ended.
  EXPECT_EQ(*got, std::optional<int>(5));
}

TEST_F(Channels, UnboundedWakesAWaitingReceiver) {
  auto [tx, rx] = unbounded_channel<int>();
  std::thread later([tx = tx] {
    std::this_thread::sleep_for(10ms);
    tx.send(9);
  });
  EXPECT_EQ(rt.block_on(rx.recv()), 9);
  later.join();
}

TEST_F(Channels, BroadcastDeliversOnlyWhatWasSentAfterSubscribing) {
  auto tx = broadcast_channel<int>(8);
  EXPECT_EQ(tx.send(1), 0u);  // nobody listens: dropped
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(a.try_recv(), 2);
  EXPECT_EQ(a.try_recv(), 3);
  EXPECT_EQ(b.try_recv(), 3);
  EXPECT_EQ(b.try_recv().error().kind, RecvError::Kind::Empty);
}

TEST_F(Channels, BroadcastReportsLagThenGoesOnWithTheOldestKept) {
  auto tx = broadcast_channel<int>(4);
  auto rx = tx.subscribe();
  // With room for 4, sending 0 to 9 pushes out 0 to 5. The receiver is told of 6 missed values,
  // then reads 6, 7, 8 and 9.
  for (int i = 0; i < 10; ++i) tx.send(i);
  auto lag = rt.block_on(rx.recv());
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, RecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().missed, 6u);
  for (int expected = 6; expected < 10; ++expected) EXPECT_EQ(rt.block_on(rx.recv()), expected);
}

TEST_F(Channels, BroadcastClosesWhenTheLastSenderIsGoneAfterDraining) {
  // Held by pointer so that each sender can be destroyed at a chosen moment; the copy keeps the
  // channel open after the first is reset.
  auto tx = std::make_unique<BroadcastSender<int>>(broadcast_channel<int>(4));
  auto rx = tx->subscribe();
  auto copy = std::make_unique<BroadcastSender<int>>(*tx);
  tx->send(1);
  tx.reset();
  EXPECT_EQ(rt.block_on(rx.recv()), 1);
  std::thread later([&] {
    std::this_thread::sleep_for(10ms);
    copy.reset();
  });
  auto end = rt.block_on(rx.recv());
  later.join();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind, RecvError::Kind::Closed);
}

TEST_F(Channels, WatchWakesOnChangeAndSeesTheLatestValue) {
  auto [tx, rx] = watch_channel<std::uint64_t>(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send_modify([](std::uint64_t& v) { ++v; });
  // Both changes came before this call, so the version went from 0 to 2 and one changed() marks
  // both as seen. The next call therefore times out, although two updates were made.
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow(), 2u);
  EXPECT_FALSE(rt.block_on(with_timeout(rx.changed(), 5ms)).has_value());
  // Subscribing counts the current value 2 as seen, so this receiver waits for the 3 sent by the
  // thread.
  auto other = tx.subscribe();
  std::thread later([&] {
    std::this_thread::sleep_for(10ms);
    tx.send(3);
  });
  EXPECT_TRUE(rt.block_on(other.changed()));
  later.join();
  EXPECT_EQ(other.borrow_and_update(), 3u);
}

TEST_F(Channels, WatchReportsClosedOnceTheSenderIsGone) {
  auto [tx, rx] = watch_channel<int>(5);
  { auto gone = std::move(tx); }
  // The initial value has version 0, which the receiver starts out having seen, so there is no
  // change to report before the closing. The value itself stays readable in the shared state.
  EXPECT_FALSE(rt.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow(), 5);
}

TEST_F(Channels, OneshotHandsOverOneValueOrReportsTheSenderGone) {
  auto [tx, rx] = oneshot_channel<std::string>();
  std::thread later([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    tx.send("done");
  });
  EXPECT_EQ(rt.block_on(rx.recv()), "done");
  later.join();

  auto [tx2, rx2] = oneshot_channel<int>();
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rt.block_on(rx2.recv()), std::nullopt);

  auto [tx3, rx3] = oneshot_channel<int>();
  { auto gone = std::move(rx3); }
  EXPECT_TRUE(tx3.is_closed());
  EXPECT_FALSE(tx3.send(1));
}

TEST_F(Channels, NotifyStoresOnePermit) {
  auto notify = std::make_shared<Notify>();
  notify->notify_one();
  notify->notify_one();
  EXPECT_TRUE(rt.block_on(with_timeout(notify->notified(), 2s)));
  // Two notifications before any wait leave a single permit, which the wait above has used up.
  EXPECT_FALSE(rt.block_on(with_timeout(notify->notified(), 5ms)));
}

TEST_F(Channels, NotifyWakesAWaiterAndACancelledWaitKeepsNoPermit) {
  auto notify = std::make_shared<Notify>();
  std::thread later([notify] {
    std::this_thread::sleep_for(10ms);
    notify->notify_one();
  });
  EXPECT_TRUE(rt.block_on(with_timeout(notify->notified(), 2s)));
  later.join();
  EXPECT_FALSE(rt.block_on(with_timeout(notify->notified(), 5ms)));
  // The wait that just timed out must not linger as a waiter and use up this notification, which
  // the next wait needs.
  notify->notify_one();
  EXPECT_TRUE(rt.block_on(with_timeout(notify->notified(), 2s)));
}

TEST_F(Channels, SelectingWithWaitReadyLosesNoValue) {
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<int>();
  std::thread producer([a = tx_a, b = tx_b] {
    // Odd numbers go to a and even ones to b, 1000 each.
    for (int i = 0; i < 2000; ++i) (i % 2 ? a : b).send(i);
  });
  tx_a.reset();
  tx_b.reset();
  auto count = rt.block_on([&]() -> Task<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    int received = 0;
    while (!(rx_a.is_finished() && rx_b.is_finished())) {
      // Whichever side loses the race is cancelled, which is harmless because wait_ready() takes
      // no value. The values are taken by the try_recv loops, which drain both queues whichever
      // side won.
      co_await (rx_a.wait_ready() || rx_b.wait_ready());
      while (rx_a.try_recv()) ++received;
      while (rx_b.try_recv()) ++received;
    }
    co_return received;
  }());
  producer.join();
  EXPECT_EQ(count, 2000);
}

TEST_F(Channels, WaitReadyOfABroadcastTakesNothing) {
  auto tx = broadcast_channel<int>(4);
  auto rx = tx.subscribe();
  // Nothing has been sent yet, so the wait times out. After the send it succeeds, and the value is
  // still there for try_recv.
  EXPECT_FALSE(rt.block_on(with_timeout(rx.wait_ready(), 5ms)));
  tx.send(1);
  EXPECT_TRUE(rt.block_on(with_timeout(rx.wait_ready(), 2s)));
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST_F(Channels, NotifiedForWaitsUpToItsLimitAndKeepsALatePermit) {
  auto notify = std::make_shared<Notify>();
  auto start = Clock::now();
  EXPECT_FALSE(rt.block_on(notify->notified_for(20ms)));
  EXPECT_GE(Clock::now() - start, 20ms);
  std::thread later([notify] {
    std::this_thread::sleep_for(5ms);
    notify->notify_one();
  });
  EXPECT_TRUE(rt.block_on(notify->notified_for(2s)));
  later.join();
  // The successful wait consumed the permit, so none is left over.
  EXPECT_FALSE(notify->try_notified());
}

}  // namespace
}  // namespace asyncrt

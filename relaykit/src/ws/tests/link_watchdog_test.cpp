// The link's watchdog against a simulated link: a clock of its own and a TCP source whose
// acknowledgements, arrivals and pongs the tests set, in steps of 100 ms, with the
// product's limits (a ping every 10 s, 30 s for a pong, 60 s for a stall).
#include "ws/link_watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace relaykit {
namespace {

using namespace std::chrono_literals;
using Verdict = LinkWatchdog::Verdict;
using Duration = std::chrono::steady_clock::duration;

constexpr auto kStep = 100ms;
constexpr std::uint64_t kPingBytes = 8;

// One link: what the host writes, what the relay's kernel acknowledges, whether the relay
// answers and what else it sends.
struct SimulatedLink {
  // Bytes the relay's kernel acknowledges a second (0: none, as in an outage or a full
  // receive buffer).
  std::uint64_t ack_rate = 1 << 20;
  // Whether the relay answers a ping its kernel took, and after how long (the pong waits
  // behind what the relay sends before it).
  bool relay_answers = true;
  Duration pong_delay = 50ms;
  // Bytes of the relay's own that arrive a second, and whether the reader reads them (a
  // pong behind them is seen once the reader reads on: pong_delay).
  std::uint64_t arrival_rate = 0;
  bool paused = false;
  // Bytes the host writes a second.
  std::uint64_t write_rate = 0;

  LinkWatchdog::TimePoint start{};
  LinkWatchdog::TimePoint now = start;
  TcpProgress tcp;
  LinkWatchdog watchdog{WatchdogLimits::for_liveness(60s), now};
  std::uint64_t ping_offset = 0;
  std::optional<LinkWatchdog::TimePoint> pong_at;
  std::optional<std::string> ping;
  bool paused_told = false;

  // Runs for `time`; the verdict that ended the link, with when, or none.
  std::optional<std::pair<Verdict, Duration>> run(Duration time) {
    for (auto until = now + time; now < until;) {
      step();
      if (now < watchdog.next_look()) continue;
      switch (auto verdict = watchdog.look(now, tcp)) {
        case Verdict::Keep:
          break;
        case Verdict::Ping:
          ping = watchdog.ping_payload();
          write(kPingBytes);
          ping_offset = tcp.bytes_acked + tcp.bytes_queued;
          watchdog.ping_written(now, ping_offset);
          break;
        default:
          return std::pair{verdict, now - start};
      }
    }
    return std::nullopt;
  }

  void write(std::uint64_t bytes) {
    tcp.bytes_queued += bytes;
    watchdog.bytes_written(now);
  }

  void step() {
    now += kStep;
    double seconds = std::chrono::duration<double>(kStep).count();
    if (write_rate > 0) write(static_cast<std::uint64_t>(static_cast<double>(write_rate) * seconds));
    auto acked = std::min(tcp.bytes_queued, static_cast<std::uint64_t>(static_cast<double>(ack_rate) * seconds));
    tcp.since_ack = acked > 0 ? 0ms : tcp.since_ack + kStep;
    tcp.bytes_acked += acked;
    tcp.bytes_queued -= acked;
    auto arrived = static_cast<std::uint64_t>(static_cast<double>(arrival_rate) * seconds);
    if (paused) tcp.unread_bytes += arrived;
    if (paused != paused_told) watchdog.reading_paused(now, paused_told = paused);
    if (ping && !pong_at && relay_answers && tcp.bytes_acked >= ping_offset) pong_at = now + pong_delay;
    if (pong_at && now >= *pong_at) {
      watchdog.pong(now, *ping);
      arrived += kPingBytes;
      ping.reset();
      pong_at.reset();
    }
    tcp.bytes_received += arrived;
    tcp.since_receive = arrived > 0 ? 0ms : tcp.since_receive + kStep;
  }
};

// How the link ended, for a failure message.
std::string ended(const std::optional<std::pair<Verdict, Duration>>& end) {
  if (!end) return "kept";
  auto seconds = std::chrono::duration<double>(end->second).count();
  return std::string(end->first == Verdict::NoPong ? "no pong" : "stalled") + " at " + std::to_string(seconds) + " s";
}

TEST(LinkWatchdogTest, ARelayThatAnswersIsKeptIdleOrBusyAndOneThatHangsIsLeftSoon) {
  struct Case {
    const char* name;
    std::uint64_t write_rate;  // what the host writes a second
  } cases[] = {{"idle", 0}, {"frames trickling out", 30'000}, {"a large answer at the path's rate", 250'000}};
  for (const auto& c : cases) {
    SimulatedLink link;
    link.ack_rate = 250'000;
    link.write_rate = c.write_rate;
    EXPECT_EQ(ended(link.run(10min)), "kept") << c.name;
    // Hung: its kernel takes everything, the relay answers nothing. Left within the ping
    // period, the pong wait and a look's delay after the last pong.
    link.relay_answers = false;
    auto hung = link.now;
    auto end = link.run(5min);
    ASSERT_TRUE(end && end->first == Verdict::NoPong) << c.name << ": " << ended(end);
    EXPECT_LE(end->second - (hung - link.start), 45s) << c.name;
  }
}

TEST(LinkWatchdogTest, APingBehindUnacknowledgedBytesIsNotDueUntilTheyAreAcknowledged) {
  SimulatedLink link;
  link.run(1s);
  // 1 MB waits at 10 kB/s: the ping behind it reaches the relay's kernel 100 s later,
  // past the pong wait and the stall limit, and the link is kept while it moves.
  link.ack_rate = 10'000;
  link.write(1'000'000);
  link.relay_answers = false;
  auto end = link.run(5min);
  ASSERT_TRUE(end && end->first == Verdict::NoPong) << ended(end);
  EXPECT_GE(end->second, 100s + 30s);
  EXPECT_LE(end->second, 100s + 30s + 10s);
}

TEST(LinkWatchdogTest, BytesLeftUnacknowledgedAreAStallUnlessTheyMoveAgainWithinTheLimit) {
  struct Case {
    const char* name;
    std::uint64_t write_rate;    // what the host writes a second
    std::uint64_t arrival_rate;  // the relay's own bytes a second meanwhile
    Duration outage;             // how long nothing of the host's is acknowledged
    bool survives;
  } cases[] = {
      {"busy, short outage", 30'000, 0, 20s, true},
      {"busy, outage within the limit", 30'000, 0, 55s, true},
      {"busy, outage past the limit", 30'000, 0, 80s, false},
      {"idle, outage past the limit", 0, 0, 80s, false},
      {"the relay sends but takes nothing", 30'000, 100'000, 80s, false},
  };
  for (const auto& c : cases) {
    SimulatedLink link;
    link.write_rate = c.write_rate;
    link.run(1min + 5s);
    // Nothing of the host's gets through, and no pong comes back.
    link.ack_rate = 0;
    link.relay_answers = false;
    link.arrival_rate = c.arrival_rate;
    auto outage = link.now;
    auto end = link.run(c.outage);
    link.ack_rate = 1 << 20;
    link.relay_answers = true;
    if (!end) end = link.run(2min);
    if (c.survives) {
      EXPECT_EQ(ended(end), "kept") << c.name;
    } else {
      ASSERT_TRUE(end && end->first == Verdict::Stalled) << c.name << ": " << ended(end);
      // Within the limit of the last thing heard, which was before the outage.
      EXPECT_LE(end->second - (outage - link.start), 60s + 1s) << c.name;
    }
  }
}

TEST(LinkWatchdogTest, APongMayWaitBehindTheRelaysOwnBytesButNotForEver) {
  struct Case {
    const char* name;
    std::uint64_t arrival_rate;  // the relay's own bytes a second
    bool paused;                 // the reader reads none of them
    Duration pong_delay;         // how long the pong waits behind them
    bool kept;
  } cases[] = {
      {"arriving at a working rate", 100'000, false, 50s, true},
      {"held back by the host", 100'000, true, 50s, true},
      {"chatter", 1'000, false, 50s, false},
      {"held back, nothing arriving", 0, true, 50s, false},
      {"arriving, pong never", 100'000, false, 10min, false},
      {"held back, pong never", 100'000, true, 10min, false},
  };
  for (const auto& c : cases) {
    SimulatedLink link;
    link.run(1min);
    link.arrival_rate = c.arrival_rate;
    link.paused = c.paused;
    link.pong_delay = c.pong_delay;
    auto end = link.run(5min);
    if (c.kept) {
      EXPECT_EQ(ended(end), "kept") << c.name;
      continue;
    }
    ASSERT_TRUE(end && end->first == Verdict::NoPong) << c.name << ": " << ended(end);
    // From the pong's becoming due: the pong wait, or the stall limit at the most.
    EXPECT_LE(end->second, 1min + 10s + 60s + 4s) << c.name;
  }
}

TEST(LinkWatchdogTest, OnlyAPongThatCarriesThePingsPayloadAnswersIt) {
  SimulatedLink link;
  link.relay_answers = false;
  link.run(11s);
  ASSERT_TRUE(link.ping.has_value());
  for (int i = 0; i < 10; ++i) link.watchdog.pong(link.now, "not " + *link.ping);
  auto end = link.run(5min);
  ASSERT_TRUE(end && end->first == Verdict::NoPong) << ended(end);
  EXPECT_LE(end->second, 10s + 30s + 1s) << "the first ping went unanswered";
}

}  // namespace
}  // namespace relaykit

/*
 * Tests the watcher that turns host events and screen renames into notices and counts them. The
 * fixture starts a disabled host and runs the watcher on a two-thread runtime, with a notifier
 * that records each notice beside the counter's value at that moment. Tests put events straight
 * into the host and move a fake clock to end the ten-second hold-back. Since the watcher works on
 * other threads, a test first waits for the counter, a recorded sleep or a notice before it takes
 * a step that depends on it.
 */
#include "host/host_events_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "asyncrt/watch.h"
#include "host/file_store.h"
#include "test_support/temp_folder.h"
#include "test_support/wait_until.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using relaykit::HostEvent;
using relaykit::Screen;
using test_support::wait_until;
using TimePoint = asyncrt::Clock::time_point;

const std::string kArrow = "\u2192";

std::string paired_body(const std::string& shown) {
  return shown + " can now work on Lumareth on this computer. Remove it in Settings " + kArrow + " Devices.";
}

// The three pairings cover the order of choice: a given name wins over the stored one, a stored
// name alone is put in brackets after "A tablet", and an empty stored name leaves no empty
// brackets.
TEST(Notices, NameTheTabletAsTheRulesSay) {
  struct Case {
    std::optional<std::string> name;
    std::string stored;
    std::string shown;
  };
  const Case paired[] = {
      {"Kitchen", "A screen", "Kitchen"},
      {std::nullopt, "A screen", "A tablet (A screen)"},
      {std::nullopt, "", "A tablet"},
  };
  for (const auto& c : paired) {
    Notice notice = paired_notice(c.name, c.stored);
    EXPECT_EQ(notice.title, "Lumareth: a tablet was paired");
    EXPECT_EQ(notice.body, paired_body(c.shown));
  }
  EXPECT_EQ(removed_notice("Den", std::nullopt).body, "Den was removed and can no longer reach this computer.");
  EXPECT_EQ(removed_notice("Den", "Hall").body, "Den was removed by Hall and can no longer reach this computer.");
  EXPECT_EQ(removed_notice("Den", std::nullopt).title, "Lumareth: a tablet was removed");
}

// A monotonic clock that moves only when the test moves it, and remembers
// every deadline the watcher slept towards.
class FakeClock : public HoldBackClock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  asyncrt::Task<void> sleep_until(TimePoint deadline) override {
    {
      // The lock ends with this block: now() takes the same mutex below, and it must not be held
      // while the task is suspended.
      std::lock_guard lock(mutex_);
      sleeps_.push_back(deadline);
    }
    // Subscribed before the clock is first read, so that an advance between the reading and the
    // wait is not lost. A deadline already reached returns without waiting.
    auto moved = ticks_.subscribe();
    while (now() < deadline) co_await moved.changed();
  }
  void advance(asyncrt::Clock::duration by) {
    {
      std::lock_guard lock(mutex_);
      now_ += by;
    }
    // Sent after now_ has moved, so a woken sleeper reads the new time. The number itself is not
    // used; only its change matters.
    ticks_.send_modify([](int& n) { ++n; });
  }
  // Tells whether the watcher has ever slept towards this exact deadline, not whether it still
  // does, as entries are never removed. Tests wait for it before moving the clock, so that a
  // hold-back is known to have begun at the old time.
  bool slept_towards(TimePoint deadline) {
    std::lock_guard lock(mutex_);
    return std::find(sleeps_.begin(), sleeps_.end(), deadline) != sleeps_.end();
  }
  // Must stay declared before now_, which is initialised from it: members are initialised in the
  // order of their declaration.
  const TimePoint start = TimePoint{} + 1h;

 private:
  std::mutex mutex_;  // guards now_ and sleeps_
  TimePoint now_ = start;
  std::vector<TimePoint> sleeps_;
  asyncrt::WatchSender<int> ticks_ = asyncrt::watch_channel(0).first;
};

struct Shown {
  Notice notice;
  std::uint64_t changes;  // the counter when the notice was shown
};

class HostEventsWatchTest : public ::testing::Test {
 protected:
  // Declared before the runtime, so that they outlive its worker threads.
  test_support::TempFolder dir;
  std::mutex shown_mutex;  // guards shown
  std::vector<Shown> shown;
  std::function<void()> before_notice = [] {};
  // A notifier may wait at this gate; it is open again before the runtime ends.
  std::mutex gate_mutex;  // guards gate_open
  std::condition_variable gate_changed;
  bool gate_open = false;

  asyncrt::Runtime rt{2};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<relaykit::Host> host;
  std::shared_ptr<ChangeCounter> changes = new_change_counter();

  void open_gate() {
    {
      std::lock_guard lock(gate_mutex);
      gate_open = true;
    }
    gate_changed.notify_all();
  }
  // Also runs when a failed ASSERT has ended the test early, before its own open_gate. A notifier
  // still waiting at the gate would otherwise block its thread for good.
  void TearDown() override { open_gate(); }

  void SetUp() override {
    relaykit::HostConfig config;
    config.relay = "http://127.0.0.1:9";
    config.start_disabled = true;
    config.store = std::make_shared<relaykit::FileStore>(dir.path() / "remote");
    auto started = relaykit::start_relay_host(std::move(config), rt.executor());
    ASSERT_TRUE(started.has_value());
    host = *started;
  }

  void start_watching() {
    // The notifier holds its own reference to the counter, so the count of owners falls back to
    // one only after the watcher has released its notifier too.
    Notifier notifier = [this, changes = changes](const Notice& notice) {
      // Called before shown_mutex is taken, so a hook that blocks does not lock out a test reading
      // the notices.
      before_notice();
      std::lock_guard lock(shown_mutex);
      shown.push_back(Shown{notice, changes->borrow()});
    };
    asyncrt::spawn(rt.executor(), watch_host_events(notifier, relaykit::subscribe_host_events(*host),
                                                    relaykit::subscribe_name_changes(*host), host->weak(), changes,
                                                    HostEventsWatch{.hold_back = 10s, .clock = clock}));
  }

  // Puts a screen into the host's stored state without sending an event, so the watcher can look
  // up its name by id and the counter stays as it was.
  void keep_screen(const std::string& id, const std::string& name) {
    host->with_state([&](relaykit::HostState& state) { state.screens.push_back(Screen{.id = id, .name = name}); });
  }
  void send(HostEvent::Paired paired) { relaykit::send_host_event(*host, HostEvent{std::move(paired)}); }
  void send(HostEvent::Revoked revoked) { relaykit::send_host_event(*host, HostEvent{std::move(revoked)}); }
  void send_rename(const std::string& id, const std::string& name) {
    host->name_changes.send(relaykit::ScreenNameChange{.screen_id = id, .name = name});
  }
  // Waits for at least the value, then asks for exactly it: too few counts run into the time
  // limit, and too many already made fail the comparison.
  bool changes_reach(std::uint64_t value) {
    return wait_until([&] { return changes->borrow() >= value; }) && changes->borrow() == value;
  }
  // Returns a copy made under the lock. It can hold more than count notices, so tests that need an
  // exact number check the size of the result.
  std::vector<Shown> shown_once(std::size_t count) {
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(shown_mutex);
      return shown.size() >= count;
    }));
    std::lock_guard lock(shown_mutex);
    return shown;
  }
};

TEST_F(HostEventsWatchTest, ARenameWithinTheHoldBackGivesOneNoticeAtTheRename) {
  start_watching();
  send(HostEvent::Paired{Screen{.id = "s1", .name = "A screen"}});
  // Events and renames arrive through separate subscriptions, so the test waits until the pairing
  // is counted. A rename handled first would find no notice held back.
  ASSERT_TRUE(changes_reach(1));
  send_rename("s1", "Kitchen");
  auto notices = shown_once(1);
  EXPECT_EQ(notices[0].notice.body, paired_body("Kitchen"));
  EXPECT_EQ(notices[0].changes, 1u);  // shown before the rename is counted
  ASSERT_TRUE(changes_reach(2));

  // Past the first deadline, a new pairing is held back on its own: nothing
  // else of the first was waiting.
  clock->advance(20s);
  send(HostEvent::Paired{Screen{.id = "s2", .name = "Den"}});
  // The clock stands at start + 20s, so the new hold-back ends at start + 30s. Once the watcher
  // sleeps towards that, it has handled the second pairing, and the single notice below shows that
  // the passed deadline brought no other.
  ASSERT_TRUE(wait_until([&] { return clock->slept_towards(clock->start + 30s); }));
  EXPECT_EQ(shown_once(1).size(), 1u);
}

TEST_F(HostEventsWatchTest, HeldBackNoticesFallDueInOrderWithoutRaisingTheCounter) {
  keep_screen("s1", "A screen");
  keep_screen("s2", "Den");  // renamed since it was paired as "Old"
  start_watching();
  send(HostEvent::Paired{Screen{.id = "s1", .name = "A screen"}});
  send(HostEvent::Paired{Screen{.id = "s2", .name = "Old"}});
  send(HostEvent::Paired{Screen{.id = "s3", .name = ""}});
  ASSERT_TRUE(changes_reach(3));
  // The clock has not moved since the three pairings, so they share the deadline start + 10s and
  // one advance makes them all due.
  ASSERT_TRUE(wait_until([&] { return clock->slept_towards(clock->start + 10s); }));
  clock->advance(10s);
  auto notices = shown_once(3);
  ASSERT_EQ(notices.size(), 3u);
  // The stored name at the deadline decides: s1 still has "A screen", which is not shown as a real
  // name, and s2 has become "Den". s3 is not stored and was paired without a name.
  EXPECT_EQ(notices[0].notice.body, paired_body("A tablet (A screen)"));
  EXPECT_EQ(notices[1].notice.body, paired_body("Den"));
  EXPECT_EQ(notices[2].notice.body, paired_body("A tablet"));
  // Counted events after the deadline show that the deadline itself was not counted.
  send(HostEvent::Revoked{Screen{.id = "s1", .name = "A screen"}, std::nullopt});
  // The removal's notice sees 3, for the three pairings: the deadline added nothing, and the
  // removal itself is counted after its notice.
  EXPECT_EQ(shown_once(4)[3].changes, 3u);
  EXPECT_TRUE(changes_reach(4));
}

TEST_F(HostEventsWatchTest, ASecondPairingRestartsTheHoldBack) {
  start_watching();
  send(HostEvent::Paired{Screen{.id = "s1", .name = "A screen"}});
  // Fixes the first deadline at start + 10s before the clock moves. Handled after the advance, the
  // first pairing would itself be due at start + 15s and the restart would not be tested.
  ASSERT_TRUE(wait_until([&] { return clock->slept_towards(clock->start + 10s); }));
  clock->advance(5s);
  send(HostEvent::Paired{Screen{.id = "s1", .name = "A screen"}});
  ASSERT_TRUE(wait_until([&] { return clock->slept_towards(clock->start + 15s); }));
  // From start + 5s this reaches start + 15s exactly, the second deadline. There is one notice for
  // the two pairings, though both were counted.
  clock->advance(10s);
  auto notices = shown_once(1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].changes, 2u);
  EXPECT_EQ(notices[0].notice.body, paired_body("A tablet (A screen)"));
}

TEST_F(HostEventsWatchTest, ARemovalWithinTheHoldBackAnnouncesThePairingFirst) {
  start_watching();
  send(HostEvent::Paired{Screen{.id = "s1", .name = "A screen"}});
  ASSERT_TRUE(changes_reach(1));
  // The clock is not moved here, so it is the removal that brings out the held-back notice. That
  // notice takes the name "Kitchen" from the removal event, although the pairing said "A screen".
  send(HostEvent::Revoked{Screen{.id = "s1", .name = "Kitchen"}, std::nullopt});
  auto notices = shown_once(2);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].notice.body, paired_body("Kitchen"));
  EXPECT_EQ(notices[1].notice.body, "Kitchen was removed and can no longer reach this computer.");
  EXPECT_TRUE(changes_reach(2));
}

TEST_F(HostEventsWatchTest, TheRemoverIsNamedOnlyWhenAnotherKnownScreenRemoved) {
  keep_screen("hall", "Hall");
  start_watching();
  // The remover is, in turn, absent, the removed screen itself, another stored screen, and an id
  // that is not stored. Only the third is named.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Den was removed and can no longer reach this computer."},
      {"den", "Den was removed and can no longer reach this computer."},
      {"hall", "Den was removed by Hall and can no longer reach this computer."},
      {"gone", "Den was removed and can no longer reach this computer."},
  };
  for (const auto& [by, body] : cases) send(HostEvent::Revoked{Screen{.id = "den", .name = "Den"}, by});
  auto notices = shown_once(4);
  ASSERT_EQ(notices.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(notices[i].notice.body, cases[i].second) << i;
}

TEST_F(HostEventsWatchTest, EveryEventRenameAndLagIsCountedOnce) {
  std::atomic<bool> held{false};
  before_notice = [&] {
    held = true;
    std::unique_lock lock(gate_mutex);
    gate_changed.wait(lock, [&] { return gate_open; });
  };
  start_watching();
  relaykit::send_host_event(*host, HostEvent{HostEvent::Connected{"h1"}});
  relaykit::send_host_event(*host, HostEvent{HostEvent::Disconnected{std::nullopt}});
  send_rename("unknown", "Kitchen");  // no held-back notice: nothing shown, still counted
  ASSERT_TRUE(changes_reach(3));

  // The watcher is held in the notifier while 300 events arrive: it misses 44.
  send(HostEvent::Revoked{Screen{.id = "den", .name = "Den"}, std::nullopt});
  // The watcher must already be inside the notifier before the burst starts. If it were still
  // reading, it would take some of the events and miss fewer than 44.
  ASSERT_TRUE(wait_until([&] { return held.load(); }));
  for (int i = 0; i < 300; ++i) relaykit::send_host_event(*host, HostEvent{HostEvent::ChannelClosed{"den", "bye", 1}});
  open_gate();
  // The sum is 261: three counted earlier, one removal, one for the lag however many events it
  // covers, and the 256 that were still queued, which is 300 less the 44 missed.
  EXPECT_TRUE(changes_reach(3 + 1 + 1 + 256));
  // The closed channels are counted but show nothing, so the removal's notice is the only one.
  EXPECT_EQ(shown_once(1).size(), 1u);
}

TEST_F(HostEventsWatchTest, TheWatcherEndsWhenTheHostIsGone) {
  start_watching();
  host.reset();
  // One owner left means the fixture's own: the watcher has ended and dropped its references.
  // Resetting host is enough to cause this because the watcher holds it weakly.
  EXPECT_TRUE(wait_until([&] { return changes.use_count() == 1; }));
}

}  // namespace
}  // namespace shell

#include "host/computer_name_watch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "relay_fixture.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using relaykit::testing::eventually;
using relaykit::testing::object;

// The name source the watcher reads, set by the test; counts its reads and
// notes a read on one of the runtime's workers.
struct NameSource {
  std::mutex mutex;  // guards name
  std::string name = "desk";
  std::atomic<int> reads{0};
  std::atomic<bool> read_on_a_worker{false};

  void set(std::string value) {
    std::lock_guard lock(mutex);
    name = std::move(value);
  }
  std::string read() {
    if (asyncrt::detail::on_runtime_thread()) read_on_a_worker = true;
    std::lock_guard lock(mutex);
    ++reads;
    return name;
  }
  // Waits until the watcher has read the current value and handled it (the
  // read after next begins only once the tick before it is done).
  bool read_twice_more() {
    int now = reads.load();
    return eventually([&] { return reads.load() >= now + 2; });
  }
};

class ComputerNameWatchTest : public relaykit::testing::RelayFixture {
 protected:
  std::shared_ptr<NameSource> source = std::make_shared<NameSource>();
  std::shared_ptr<ChangeCounter> changes = new_change_counter();
  relaykit::testing::ScreenSide screen{"tab", 7};

  void watch() {
    ComputerNameWatch params{.period = 5ms, .read_name = [source = source] { return source->read(); }};
    asyncrt::spawn(rt.executor(), watch_computer_name(params, host->weak(), changes));
  }
  bool greeted_with(const std::string& name) {
    const auto greeting = object({{"name", name}, {"platform", "linux"}, {"t", "host"}});
    std::vector<common::json::Value> seen;
    return eventually([&] {
      for (auto& message : channel_messages(screen)) seen.push_back(std::move(message));
      return std::find(seen.begin(), seen.end(), greeting) != seen.end();
    });
  }
};

TEST_F(ComputerNameWatchTest, AChangedNameIsStoredCountedAndSentToGreetedScreens) {
  pair(screen);
  handshake(screen);
  handle_channel_frame(*host, screen.message_piece(relaykit::kPieceLast, R"({"t":"ping"})"));
  ASSERT_TRUE(greeted_with("desk"));
  watch();
  ASSERT_TRUE(source->read_twice_more());
  EXPECT_EQ(changes->borrow(), 0u);  // the same name changes nothing

  source->set("  Studio \n");
  ASSERT_TRUE(eventually([&] { return relaykit::host_name(*host) == "Studio"; }));
  EXPECT_TRUE(greeted_with("Studio"));
  ASSERT_TRUE(source->read_twice_more());
  EXPECT_EQ(changes->borrow(), 1u);

  source->set(" \t");  // empty once trimmed: kept as it was
  ASSERT_TRUE(source->read_twice_more());
  EXPECT_EQ(relaykit::host_name(*host), "Studio");
  EXPECT_EQ(changes->borrow(), 1u);
  EXPECT_FALSE(source->read_on_a_worker.load());
}

TEST_F(ComputerNameWatchTest, TheWatcherEndsAtTheFirstTickWithoutTheHost) {
  watch();
  ASSERT_TRUE(source->read_twice_more());
  host.reset();
  EXPECT_TRUE(eventually([&] { return changes.use_count() == 1; }));
}

}  // namespace
}  // namespace shell

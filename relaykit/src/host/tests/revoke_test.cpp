/*
 * Checks what revoke_screen does to live connections, the stored state and the event queue. The
 * screens are paired and have finished a handshake, and the events of that setup are drained, so a
 * test sees only what its own revocation raises. Messages inside the channel are read with told,
 * the kicks around it with sent.
 */
#include "host/revoke.h"

#include "relay_fixture.h"

namespace relaykit {
namespace {

using testing::object;
using testing::ScreenSide;
using testing::Value;

class Revoke : public testing::RelayFixture {
 protected:
  ScreenSide paired(std::string id, std::uint32_t cid) {
    ScreenSide screen{std::move(id), cid};
    pair(screen);
    handshake(screen);
    drain_events();
    return screen;
  }
  // The fixture keeps one reading position for all screens. It is reset here, or progress left by
  // one screen would be carried over to the next, as when a, b and c are read in turn.
  std::vector<Value> told(ScreenSide& screen) {
    host_frames_seen = 0;
    host_pieces_pending.clear();
    return channel_messages(screen);
  }
  Value kick(std::uint32_t cid) {
    return object({{"cid", cid}, {"op", "kick"}, {"reason", "This screen was removed on the computer."}});
  }
};

TEST_F(Revoke, AnUnknownScreenIsNotRevokedAndNothingIsSent) {
  auto tab = paired("tab", 7);
  EXPECT_FALSE(revoke_screen(*host, "other", std::nullopt));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(sent_frames().empty());
  EXPECT_TRUE(drain_events().empty());
  EXPECT_EQ(screen_statuses(*host).size(), 1u);
}

TEST_F(Revoke, EveryConnectionOfTheScreenIsToldKickedAndClosed) {
  auto tab = paired("tab", 7);
  ScreenSide second{"tab", 8};  // a second connection of the same screen, without keys
  open(second);
  auto bystander = paired("other", 9);

  EXPECT_TRUE(revoke_screen(*host, "tab", std::nullopt));
  EXPECT_EQ(told(tab), std::vector<Value>{object({{"by", "computer"}, {"t", "revoked"}})});
  // Each kick follows its connection's frames: 8 had none to wait for.
  EXPECT_EQ(sent(), (std::vector<Value>{kick(8), kick(7)}));
  EXPECT_EQ(find_connection(*host, 7), nullptr);
  EXPECT_EQ(find_connection(*host, 8), nullptr);
  EXPECT_NE(find_connection(*host, 9), nullptr);
  // Two connections are closed but one screen is removed, so a single event is expected.
  int revoked = 0;
  for (auto& event : drain_events()) {
    if (auto* r = std::get_if<HostEvent::Revoked>(&event.value)) {
      ++revoked;
      EXPECT_EQ(r->screen.id, "tab");
      EXPECT_EQ(r->by, std::nullopt);
    }
  }
  EXPECT_EQ(revoked, 1);
  // Read back from the store, to show that the removal was saved and not just made in memory.
  auto stored = store->load_state();
  ASSERT_EQ((*stored)->screens.size(), 1u);
  EXPECT_EQ((*stored)->screens[0].id, "other");
  EXPECT_FALSE(revoke_screen(*host, "tab", std::nullopt));  // gone for good
}

TEST_F(Revoke, TheScreensAreToldWhoRemovedThem) {
  auto a = paired("a", 1);
  auto b = paired("b", 2);
  auto c = paired("c", 3);
  // The last argument is the id of the screen that asked: its own id gives "self", another's
  // "screen", none "computer".
  EXPECT_TRUE(revoke_screen(*host, "a", "a"));
  EXPECT_EQ(told(a), std::vector<Value>{object({{"by", "self"}, {"t", "revoked"}})});
  EXPECT_TRUE(revoke_screen(*host, "b", "c"));
  EXPECT_EQ(told(b), std::vector<Value>{object({{"by", "screen"}, {"t", "revoked"}})});
  EXPECT_TRUE(revoke_screen(*host, "c", std::nullopt));
  EXPECT_EQ(told(c), std::vector<Value>{object({{"by", "computer"}, {"t", "revoked"}})});
}

}  // namespace
}  // namespace relaykit

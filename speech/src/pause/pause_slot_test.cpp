/*
 * Runs the real worker thread against a model whose answer the test can hold back, so that a pass
 * can be observed while it is still running. The tests cover waiters sharing a pass, a
 * cancellation reaching all of them, and what a recording keeps once its slot is taken. Each test
 * starts a slot through the fixture, and the slot's stored outcome is what ends a wait.
 */
#include "pause/pause_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "test_support/thread_wakes.h"
#include "test_support/wait_until.h"
#include "testing/gated_fast_model.h"

namespace speech {
namespace {

using namespace std::chrono_literals;
using testing::GatedFastModel;

struct Fixture {
  // With `open` false the test decides when the model answers; the table test below passes true,
  // since nothing there opens it later.
  explicit Fixture(GatedFastModel::Answer answer, bool open = false)
      : model(std::make_shared<GatedFastModel>(std::move(answer), open)) {}

  PauseSlotPtr start(std::string source) {
    auto slot = std::make_shared<PauseSlot>(std::move(source));
    // Only the model is filled in; the context's other three members stay empty.
    start_pause_tidy(make_pause_tidy_call(SpaceContext{{}, {}, {}, model}), slot);
    return slot;
  }

  std::shared_ptr<GatedFastModel> model;
};

TEST(PauseSlot, WaitersOfOneSlotShareOnePass) {
  Fixture f("Hello, world.");
  PauseSlotPtr slot = f.start("hello world");
  auto first = std::async(std::launch::async, [&] { return wait_pause_outcome(*slot, CancelToken::make()); });
  auto second = std::async(std::launch::async, [&] { return wait_pause_outcome(*slot, nullptr); });
  // The pass has put its question by now and cannot have ended, so the answer is released only
  // while it is running.
  ASSERT_TRUE(f.model->wait_for_questions(1));
  f.model->open("Hello, world.");
  TidyOutcome a = first.get(), b = second.get();
  // Two waiters, one question: the second wait did not start a pass of its own.
  EXPECT_EQ(f.model->questions(), 1);
  EXPECT_EQ(f.model->last_message(), "<dictation>\nhello world\n</dictation>");
  EXPECT_EQ(tidy_reply(slot->source, a), (TidyReply{"Hello, world.", "hello world", true}));
  EXPECT_EQ(tidy_reply(slot->source, b), tidy_reply(slot->source, a));
}

// Waiters sleep until they are woken, also the one whose request may be
// aborted: any number of them cost nothing while the pass runs.
TEST(PauseSlot, AbortedWaiterCancelsThePassForEveryWaiter) {
  // The model is never opened here, so the pass can end only by being cancelled.
  Fixture f("never sent");
  PauseSlotPtr slot = f.start("hello world");
  CancelTokenPtr request = CancelToken::make();
  // Zero until the waiting thread has stored its id; the wake count below needs the id of that
  // very thread.
  std::atomic<pid_t> waiter{0};
  auto aborted = std::async(std::launch::async, [&] {
    waiter = test_support::this_thread_id();
    return wait_pause_outcome(*slot, request);
  });
  auto other = std::async(std::launch::async, [&] { return wait_pause_outcome(*slot, nullptr); });
  ASSERT_TRUE(f.model->wait_for_questions(1));
  ASSERT_TRUE(test_support::wait_until([&] { return waiter != 0; }));
  std::this_thread::sleep_for(100ms);  // the waiter is asleep by now
  // A waiter that looked every 10 ms would wake about 50 times in these 500 ms; the limit of 5
  // leaves room for a few stray wake-ups.
  auto wakes = test_support::wakes_during(waiter, 500ms);
  EXPECT_TRUE(wakes) << "the waiter stopped waiting";
  EXPECT_LT(wakes.value_or(0), 5) << "a waiter woke up while it waited";
  request->cancel();
  EXPECT_EQ(aborted.get().verdict, Verdict::cancelled());
  // This waiter passed no token of its own: the cancellation reached it through the outcome both
  // share.
  EXPECT_EQ(other.get().verdict, Verdict::cancelled());
  EXPECT_TRUE(slot->token->is_cancelled());
  EXPECT_FALSE(accepted_pause_outcome(*slot));
}

// What take_finished_pause leaves behind, by how the pass ended.
TEST(PauseSlot, OnlyAnAcceptedEndedPassIsRemembered) {
  struct Case {
    const char* name;
    GatedFastModel::Answer answer;
    bool accepted;
  };
  const Case cases[] = {
      {"accepted", std::string("Hello, world."), true},
      {"wrong language", std::string("你好世界"), false},
      {"failed", std::unexpected(AskError::failed("claude exited")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.answer, true);
    PauseSlotPtr slot = f.start("hello world");
    TidyOutcome outcome = wait_pause_outcome(*slot, nullptr);
    EXPECT_EQ(tidy_reply(slot->source, outcome).tidied, c.accepted);
    EXPECT_EQ(accepted_pause_outcome(*slot).has_value(), c.accepted);

    // An older pause is already remembered, so a rejected outcome must leave it in place and an
    // accepted one must replace it.
    std::optional<LastPause> last = LastPause{"older", {"Older.", std::nullopt, true}};
    PauseSlotPtr pending = slot;
    take_finished_pause(last, pending);
    // The ended slot is dropped in all three cases, whether or not its outcome was accepted.
    EXPECT_EQ(pending, nullptr);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->source, c.accepted ? "hello world" : "older");
  }
}

TEST(PauseSlot, RunningPassStaysPending) {
  Fixture f("Hello.");
  PauseSlotPtr slot = f.start("hello");
  ASSERT_TRUE(f.model->wait_for_questions(1));
  std::optional<LastPause> last;
  PauseSlotPtr pending = slot;
  // No outcome is stored yet, so the call returns early and changes neither argument.
  take_finished_pause(last, pending);
  EXPECT_EQ(pending, slot);
  EXPECT_FALSE(last);
  f.model->open("Hello.");
  EXPECT_EQ(accepted_pause_outcome(*slot)->text, "Hello.");
}

}  // namespace
}  // namespace speech

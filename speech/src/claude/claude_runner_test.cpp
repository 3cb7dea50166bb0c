/*
 * Drives a real ClaudeRunner against a fake claude program, which a JSON script steers and which
 * logs its starts, messages and ends to a file. A test sets the timers, builds the runner from a
 * script, asks questions, then compares both the answers and the logged events, so it sees which
 * child did what as well as what the caller got. Timers count only if they are set before the
 * runner is built. The log lags behind the answers and outlives a replaced runner, so tests wait
 * for the events they need and count from a baseline where several runners share one log.
 */
#include "claude/claude_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/atomic_file.h"
#include "common/json.h"
#include "test_support/temp_folder.h"
#include "test_support/thread_wakes.h"
#include "test_support/wait_until.h"

namespace speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::json::Value;

// Writing to a child that has died raises SIGPIPE, whose default action would end the whole test
// program. Ignored, the write fails with an error the runner can handle.
struct IgnoreBrokenPipes : ::testing::Environment {
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};
// The variable exists only to make the call run during static initialisation, ahead of the tests.
// GoogleTest takes ownership of the object and deletes it.
const auto* const kPipes = ::testing::AddGlobalTestEnvironment(new IgnoreBrokenPipes);

// Folds answer and failure into one string, so a single comparison covers both and a mismatch
// prints the reason. An answer that itself began with "error: " would look like a failure.
std::string text_of(const std::expected<std::string, AskError>& answer) {
  if (answer) return *answer;
  return "error: " + answer.error().display();
}

// Gives each test its own folder, log and runner. Tests adjust times_ first, then call runner().
class ClaudeRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    times_.answer_timeout = 10s;  // generous: machines under load start the fake slowly
    // The test of a child that ignores the end of its input measures this grace, so its lower
    // bound of 300 ms must change along with it.
    times_.stop_grace = 300ms;
  }
  // Lets go of the runner while the folder still exists, since the children run in it and write
  // their log there.
  void TearDown() override { runner_.reset(); }

  // Builds a runner with the current times_ and keeps it in runner_. A second call in the same
  // test replaces the first runner, so references returned earlier must not be used afterwards.
  // The log path stays the same, so events of both runners add up.
  ClaudeRunner& runner(const std::string& script) {
    if (!std::getenv("FAKE_CLAUDE")) throw std::runtime_error("FAKE_CLAUDE names the fake claude program");
    auto settings = ClaudeSettings::make(std::getenv("FAKE_CLAUDE"), dir_.string());
    settings.env = {{"FAKE_CLAUDE_LOG", log_path()}, {"FAKE_CLAUDE_SCRIPT_JSON", script}};
    runner_ = ClaudeRunner::make(settings, times_);
    return *runner_;
  }
  std::string log_path() const { return (dir_ / "log.jsonl").string(); }

  // Reads the whole log afresh and returns the events of one kind in the order they were logged.
  // Only lines that end in a line feed count, so one still being written is left for a later call:
  // a log of one whole line and half of another yields at most one event. A log that can't be read
  // gives an empty list.
  std::vector<Value> events(std::string_view kind) const {
    std::string text = common::read_file(log_path()).value_or("");
    std::vector<Value> found;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      auto value = common::json::read(std::string_view(text).substr(start, end - start));
      if (value && (*value)["event"] == kind) found.push_back(*value);
    }
    return found;
  }
  // The fake logs a line once it has read it, a moment after we wrote it.
  std::vector<std::string> messages(std::size_t expected = 0) const {
    // Waits up to about 30 s (3000 rounds of 10 ms), and not at all for 0. Running out of time is
    // no error here: the list is returned as it stands, short or long, and the caller's comparison
    // has to notice.
    for (int i = 0; i < 3000 && events("message").size() < expected; ++i) std::this_thread::sleep_for(10ms);
    std::vector<std::string> texts;
    for (const auto& event : events("message")) texts.push_back(event.at("text").get<std::string>());
    return texts;
  }
  // Gives up silently after about 30 s, like messages(), so callers still check the events
  // afterwards.
  void wait_for_start(std::size_t count = 1) const {
    for (int i = 0; i < 3000 && events("start").size() < count; ++i) std::this_thread::sleep_for(10ms);
  }
  // Signal 0 delivers nothing and only tests whether the process exists. A zombie still exists, so
  // false means that the child has been reaped as well as ended.
  static bool alive(const Value& start) { return ::kill(start.at("pid").get<pid_t>(), 0) == 0; }

  // Declared before dir_, which is initialised from it; members are initialised in the order of
  // their declaration.
  test_support::TempFolder folder_{"claude-runner"};
  fs::path dir_ = folder_.path();
  RunnerTimes times_;
  std::shared_ptr<ClaudeRunner> runner_;
};

// The variables are set in the test's own process because the child inherits from there. Two must
// be filtered out, while CLAUDE_CONFIG_DIR must pass through.
TEST_F(ClaudeRunnerTest, StartsTheChildAsTheProgramExpects) {
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("CLAUDE_CODE_SSE_PORT", "4242", 1);
  ::setenv("CLAUDE_CONFIG_DIR", "/kept", 1);
  auto& pool = runner("{}");
  // The first question starts the child, so the environment can be restored right after it. That
  // happens before the checks, so a failed ASSERT can't leave the variables to later tests.
  auto answer = pool.ask("You fix dictation.", "hello there", nullptr);
  ::unsetenv("CLAUDECODE");
  ::unsetenv("CLAUDE_CODE_SSE_PORT");
  ::unsetenv("CLAUDE_CONFIG_DIR");
  EXPECT_EQ(text_of(answer), "hello there");
  auto starts = events("start");
  ASSERT_EQ(starts.size(), 1u);
  // The test picks no model, so "haiku" here is what ClaudeSettings::make supplies.
  EXPECT_EQ(starts[0]["argv"], Value(claude_arguments("haiku", "You fix dictation.")));
  // A process reports its working folder with symbolic links resolved, hence the canonical path.
  EXPECT_EQ(starts[0]["cwd"], fs::canonical(dir_).string());
  const auto& env = starts[0]["env"];
  EXPECT_FALSE(env.contains("CLAUDECODE"));
  EXPECT_FALSE(env.contains("CLAUDE_CODE_SSE_PORT"));
  EXPECT_EQ(env.at("CLAUDE_CONFIG_DIR"), "/kept");
  EXPECT_EQ(env.at("FAKE_CLAUDE_LOG"), log_path());
  // The answer can return before the fake has logged the "/clear" that follows it, so both
  // messages are waited for.
  messages(2);
  auto lines = events("message");
  ASSERT_GE(lines.size(), 2u);
  // Compares the raw line, so key order and spacing count too.
  EXPECT_EQ(lines[0]["line"],
            R"({"message":{"content":[{"text":"hello there","type":"text"}],"role":"user"},"type":"user"})");
  EXPECT_EQ(lines[1]["text"], "/clear");
}

TEST_F(ClaudeRunnerTest, ReusesOneChildPerPromptWithAClearBetweenQuestions) {
  auto& pool = runner("{}");
  EXPECT_EQ(text_of(pool.ask("p", "one", nullptr)), "one");
  EXPECT_EQ(text_of(pool.ask("p", "two", nullptr)), "two");
  EXPECT_EQ(events("start").size(), 1u);
  // The last "/clear" shows that the child is cleared right after each answer and not just before
  // the next question.
  EXPECT_EQ(messages(4), (std::vector<std::string>{"one", "/clear", "two", "/clear"}));
}

// An error text is cut to 200 characters, an empty one gets a standard text, and a result of
// blanks alone is a successful empty answer. The regex rule captures "so um yes", giving " fixed:
// so um yes ", which is trimmed at both ends.
TEST_F(ClaudeRunnerTest, AnswersAreReadFromResultsOnly) {
  auto& pool = runner(R"({"noise": true, "rules": [
      {"message": "long error", "result": ")" +
                      std::string(500, 'e') + R"(", "is_error": true},
      {"message": "bare error", "result": "", "is_error": true},
      {"message": "blank", "result": "  \n "},
      {"message_regex": "<d>(.*)</d>", "result": " fixed: \\1 "}]})");
  struct Case {
    std::string message;
    std::string answer;
  };
  const Case cases[] = {
      {"long error", "error: " + std::string(200, 'e')},
      {"bare error", "error: Claude Code answered with an error"},
      {"blank", ""},
      {"x <d>so um yes</d> y", "fixed: so um yes"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(pool.ask("p", c.message, nullptr)), c.answer) << c.message;
  // An error result is still a proper reply, so the same child serves all five questions.
  EXPECT_EQ(events("start").size(), 1u);
}

TEST_F(ClaudeRunnerTest, ConcurrentQuestionsWithOnePromptShareTheChildInTurn) {
  // The delay makes the two questions overlap. Either may come first, so only the number of
  // messages is checked: two questions and two "/clear".
  auto& pool = runner(R"({"default": {"echo": true, "delay_ms": 150}})");
  std::string first, second;
  std::thread a([&] { first = text_of(pool.ask("p", "first", nullptr)); });
  std::thread b([&] { second = text_of(pool.ask("p", "second", nullptr)); });
  a.join();
  b.join();
  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "second");
  EXPECT_EQ(events("start").size(), 1u);
  EXPECT_EQ(messages(4).size(), 4u);
}

TEST_F(ClaudeRunnerTest, ATimeOutKillsTheChildAtOnce) {
  times_.answer_timeout = 500ms;
  auto& pool = runner(R"({"rules": [{"message": "slow", "result": "late", "delay_ms": 5000}]})");
  // Warming and waiting for the start keeps the child's start-up time out of the 500 ms allowed
  // for the answer.
  pool.warm("p");
  wait_for_start();
  auto start = ClaudeClock::now();
  EXPECT_EQ(text_of(pool.ask("p", "slow", nullptr)), "error: the fast model did not answer in time");
  // Far below the 5 s delay, so the late answer can't have been waited for.
  EXPECT_LT(ClaudeClock::now() - start, 2s);
  EXPECT_FALSE(pool.has_child("p"));
  EXPECT_FALSE(alive(events("start").at(0)));
  pool.warm("p");  // a new child; started before the next short deadline begins
  wait_for_start(2);
  EXPECT_EQ(text_of(pool.ask("p", "quick", nullptr)), "quick");
  EXPECT_EQ(events("start").size(), 2u);
}

// A line the reader cannot take ends the child's answer: one over the limit
// (it may still be writing), or a result the reader refuses (nested too
// deep, a lone surrogate escape, cut short), after which no other answer
// comes. The question fails at once and the child is replaced.
TEST_F(ClaudeRunnerTest, ALineThatCannotBeReadFailsTheQuestionAtOnceAndTheChildIsReplaced) {
  times_.answer_timeout = 20s;
  struct Case {
    const char* message;
    Value rule;
    std::string failure;
  };
  const Case cases[] = {
      {"endless", {{"flood_mib", 64}}, overlong_line_text()},
      {"huge", {{"result", "x"}, {"result_repeat", 20'000'000}}, overlong_line_text()},
      {"deep",
       {{"raw", R"({"type":"result","result":"x","pad":)" + std::string(129, '[') + std::string(129, ']') + "}"}},
       unreadable_result_text("nested deeper than 128")},
      {"first half",
       {{"raw", R"({"type":"result","result":"a \ud800 b"})"}},
       unreadable_result_text("an escape of half a surrogate pair")},
      {"second half",
       {{"raw", R"({"type":"result","result":"\udc00"})"}},
       unreadable_result_text("an escape of half a surrogate pair")},
      {"cut short", {{"raw", R"({"type":"result","result":"x",)"}}, unreadable_result_text("not JSON")},
  };
  Value rules = Value::array();
  for (const Case& c : cases) {
    Value rule = c.rule;
    // Ties the rule to its question, so each case sets off only its own fault.
    rule["message"] = c.message;
    rules.push_back(std::move(rule));
  }
  auto& pool = runner(common::json::write(Value{{"rules", rules}}));
  std::size_t started = 0;
  for (const Case& c : cases) {
    auto asked = ClaudeClock::now();
    EXPECT_EQ(text_of(pool.ask("p", c.message, nullptr)), "error: " + c.failure) << c.message;
    // Half the time-out is 10 s: a question that merely timed out would take 20 s and fail here.
    EXPECT_LT(ClaudeClock::now() - asked, times_.answer_timeout / 2) << c.message;
    EXPECT_FALSE(pool.has_child("p")) << c.message;
    auto starts = events("start");
    // Exactly one more start per case: an unreadable line gets no second attempt, unlike a child
    // that dies. The ASSERT also guards the back() below.
    ASSERT_EQ(starts.size(), ++started);
    EXPECT_FALSE(alive(starts.back())) << c.message;  // killed and reaped
  }
  EXPECT_EQ(text_of(pool.ask("p", "short", nullptr)), "short");
}

// The limit counts the line without its line end, a carriage return before
// the line feed included.
TEST_F(ClaudeRunnerTest, TheLineLimitCountsNeitherLineFeedNorCarriageReturn) {
  times_.answer_timeout = 20s;
  struct Case {
    const char* message;
    std::size_t bytes;
    const char* line_end;
    bool taken;
  };
  // With "\r\n" the line at the limit takes kClaudeLineLimit + 2 bytes in the pipe and is still
  // accepted, while one more byte of content is refused with either line end.
  const Case cases[] = {
      {"at-cap-lf", kClaudeLineLimit, "\n", true},
      {"at-cap-crlf", kClaudeLineLimit, "\r\n", true},
      {"over-cap-lf", kClaudeLineLimit + 1, "\n", false},
      {"over-cap-crlf", kClaudeLineLimit + 1, "\r\n", false},
  };
  Value rules = Value::array();
  for (const Case& c : cases)
    rules.push_back({{"message", c.message}, {"echo", true}, {"result_bytes", c.bytes}, {"line_end", c.line_end}});
  auto& pool = runner(common::json::write(Value{{"rules", rules}}));
  for (const Case& c : cases) {
    auto answer = pool.ask("p", c.message, nullptr);
    if (c.taken) {
      ASSERT_TRUE(answer) << c.message << ": " << answer.error().display();
      EXPECT_TRUE(answer->starts_with(c.message)) << c.message;
      // The answer is shorter than its line by the JSON around it. Allowing 200 bytes for that
      // still proves the long text arrived nearly whole.
      EXPECT_GT(answer->size(), kClaudeLineLimit - 200) << c.message;
    } else {
      EXPECT_EQ(text_of(answer), "error: " + overlong_line_text()) << c.message;
    }
  }
}

// A child answers each message once: one that writes a result nobody asked
// for has lost count, so it is stopped, and what it wrote answers nothing.
TEST_F(ClaudeRunnerTest, AChildThatWritesAResultNobodyAskedForIsReplaced) {
  auto& pool = runner(R"({"rules": [{"message": "twice", "echo": true, "surplus": ["left over"]}]})");
  const std::string stopped = "error: Claude Code stopped: " + surplus_result_text();
  // Looks at every child started so far, across rounds, so it holds only once the latest one is
  // gone too.
  auto all_stopped = [&] {
    auto starts = events("start");
    return std::none_of(starts.begin(), starts.end(), alive);
  };
  for (int round = 0; round < 3; ++round) {
    // Answered before the extra result was seen, or found out at once.
    auto twice = text_of(pool.ask("p", "twice", nullptr));
    EXPECT_TRUE(twice == "twice" || twice == stopped) << twice;
    // Seen by now: the reply to "/clear" is extra at the latest.
    EXPECT_TRUE(test_support::wait_until(all_stopped));
    EXPECT_EQ(text_of(pool.ask("p", "next", nullptr)), "next");
    EXPECT_EQ(text_of(pool.ask("p", "and on", nullptr)), "and on");
  }
  // The first child plus one replacement in each of three rounds makes four. More are allowed, as
  // the moment at which the extra result is noticed varies.
  EXPECT_GE(events("start").size(), 4u);
}

// Results that a child writes beyond what it owes, along with each answer,
// have come before its next question: they are read before that question is
// written to it, so it goes to a new child, also where the reader is still
// taking in long lines when the next question comes. No question is answered
// with another's answer or an extra result (one whose surplus comes right
// after its answer may fail instead).
TEST_F(ClaudeRunnerTest, ResultsNobodyAskedForAnswerNoLaterQuestion) {
  // Ten of these come to about 40 MB, enough that the reader may still be busy when the next
  // question arrives.
  const Value long_result = {{"shape", "string"}, {"bytes", 4'000'000}, {"type", "result"}};
  const Value long_line = {{"shape", "objects"}, {"bytes", 4'000'000}};
  const std::string stopped = "error: Claude Code stopped: " + surplus_result_text();
  struct Case {
    const char* name;
    Value surplus;
  };
  const Case cases[] = {
      {"ten results of about 4 MiB", Value::array({long_result, long_result, long_result, long_result, long_result,
                                                   long_result, long_result, long_result, long_result, long_result})},
      {"results behind long lines that are none", Value::array({long_line, "one more", long_line, "and another"})},
  };
  for (const Case& c : cases) {
    auto& pool = runner(common::json::write(Value{{"rules", {{{"echo", true}, {"surplus", c.surplus}}}}}));
    std::size_t answered = 0;
    for (int i = 0; i < 3; ++i) {
      const std::string question = "question " + std::to_string(i);
      auto answer = text_of(pool.ask("p", question, nullptr));
      EXPECT_TRUE(answer == question || answer == stopped) << c.name << ": " << question << " got " << answer;
      answered += answer == question;
    }
    // Without this, a runner that failed every question would pass, since the stopped error is
    // accepted above.
    EXPECT_GT(answered, 0u) << c.name;
  }
}

TEST_F(ClaudeRunnerTest, QuestionsWaitingForABusySlotSleepUntilTheirTurnOrTheirCancel) {
  auto& pool = runner(R"({"rules": [{"message": "slow", "echo": true, "delay_ms": 2000}]})");
  std::string first, cancelled, last;
  std::thread holder([&] { first = text_of(pool.ask("p", "slow", nullptr)); });
  messages(1);  // the slot is held from now until the slow answer
  auto cancel = CancelToken::make();
  std::atomic<pid_t> waiter_thread{0};
  // The thread publishes its id before it asks, so that its wake-ups can be counted from outside.
  std::thread waiter([&] {
    waiter_thread = test_support::this_thread_id();
    cancelled = text_of(pool.ask("p", "never asked", cancel));
  });
  std::thread patient([&] { last = text_of(pool.ask("p", "in turn", nullptr)); });
  while (!waiter_thread) std::this_thread::sleep_for(1ms);
  // Gives the waiter time to reach its wait, so the wake-ups of getting there aren't counted. This
  // and the 500 ms of counting fit well within the 2 s for which the slot is held.
  std::this_thread::sleep_for(100ms);
  auto wakes = test_support::wakes_during(waiter_thread, 500ms);
  EXPECT_TRUE(wakes) << "the waiting question stopped waiting";
  // A wait that polled every 10 ms would wake about 50 times in 500 ms, so fewer than five rules
  // out polling.
  EXPECT_LT(wakes.value_or(0), 5) << "a waiting question woke up while it waited";
  cancel->cancel();
  waiter.join();
  EXPECT_EQ(cancelled, "error: cancelled");
  holder.join();
  patient.join();
  EXPECT_EQ(first, "slow");
  EXPECT_EQ(last, "in turn");
  // "never asked" is missing: a question cancelled while it waits for the slot writes nothing to
  // the child.
  EXPECT_EQ(messages(4), (std::vector<std::string>{"slow", "/clear", "in turn", "/clear"}));
}

// The child still owes the result of "slow" and the reply to "/clear". Both must be read and
// dropped before "next" gets its answer, or "late" would be returned for it. Cancelling thus keeps
// the child, where a time-out kills it.
TEST_F(ClaudeRunnerTest, ACancelledQuestionLeavesTheChildOwingTwo) {
  auto& pool = runner(R"({"rules": [{"message": "slow", "result": "late", "delay_ms": 400}]})");
  auto cancel = CancelToken::make();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel->cancel();
  });
  auto start = ClaudeClock::now();
  EXPECT_EQ(text_of(pool.ask("p", "slow", cancel)), "error: cancelled");
  EXPECT_LT(ClaudeClock::now() - start, 1s);
  canceller.join();
  EXPECT_TRUE(pool.has_child("p"));
  EXPECT_EQ(text_of(pool.ask("p", "next", nullptr)), "next");
  EXPECT_EQ(events("start").size(), 1u);
  EXPECT_EQ(messages(4), (std::vector<std::string>{"slow", "/clear", "next", "/clear"}));
}

// The token is checked before the pool is touched, so a question that is already cancelled neither
// adds a slot nor starts a child.
TEST_F(ClaudeRunnerTest, AnAlreadyCancelledQuestionMakesNoSlot) {
  auto& pool = runner("{}");
  auto cancel = CancelToken::make();
  cancel->cancel();
  EXPECT_EQ(text_of(pool.ask("p", "x", cancel)), "error: cancelled");
  EXPECT_EQ(pool.slot_count(), 0u);
}

// The caller sees no error: the question goes to a new child, and the pool starts just one for it.
TEST_F(ClaudeRunnerTest, AChildKilledBetweenQuestionsIsReplacedOnce) {
  auto& pool = runner("{}");
  EXPECT_EQ(text_of(pool.ask("p", "one", nullptr)), "one");
  ::kill(events("start").at(0)["pid"].get<pid_t>(), SIGKILL);
  EXPECT_EQ(text_of(pool.ask("p", "two", nullptr)), "two");
  EXPECT_EQ(events("start").size(), 2u);
}

// Each child exits on its first message, so the question uses up the first child and one
// replacement, then fails. Which of the two texts appears depends on whether the end of the output
// or the exit is noticed first.
TEST_F(ClaudeRunnerTest, AChildThatKeepsDyingGivesUpAfterOneRestart) {
  auto& pool = runner(R"({"exit_on_message": 1})");
  auto answer = text_of(pool.ask("p", "one", nullptr));
  EXPECT_TRUE(answer == "error: Claude Code stopped: its output ended" ||
              answer == "error: Claude Code stopped: it exited (exit status: 3)")
      << answer;
  EXPECT_EQ(events("start").size(), 2u);
  EXPECT_FALSE(pool.has_child("p"));
}

// A child that dies while it writes its result leaves the line unended: its
// output ended there, whatever the part holds, and the question gets the
// second attempt a dead child gets. A whole line that is no JSON stays a
// result that could not be read.
TEST_F(ClaudeRunnerTest, AChildThatDiesInsideItsResultLineIsReplacedForTheQuestion) {
  // The third cut is complete JSON but lacks its line feed. It must not count as an answer, so
  // "lost" is never returned.
  const std::string cuts[] = {R"({"type":"result","is)", R"({"t)", R"({"type":"result","result":"lost"})"};
  for (const std::string& cut : cuts) {
    const fs::path once = dir_ / "died";
    // The rule applies once per marker file. Removing the file arms it for this cut, and the
    // replacement child then echoes the question.
    fs::remove(once);
    Value rule = {{"message", "x"}, {"once", once.string()}, {"raw", cut}, {"line_end", ""}, {"exit_after", 0}};
    auto& pool = runner(common::json::write(Value{{"rules", Value::array({rule})}}));
    // The log still holds the starts of earlier cuts, so this round's two, the dying child and its
    // replacement, are counted from here.
    std::size_t started = events("start").size();
    EXPECT_EQ(text_of(pool.ask("p", "x", nullptr)), "x") << cut;
    EXPECT_EQ(events("start").size(), started + 2) << cut;
  }
}

// After its reply to "/clear" a child owes nothing and writes nothing: one
// that holds a line it has not ended is given a moment, then a new child
// takes the next question; an abort ends that moment at once.
TEST_F(ClaudeRunnerTest, AChildHoldingAnUnendedLineHandsTheNextQuestionOn) {
  auto& pool = runner(R"({"after_clear": "{\"type\":\"system\""})");
  EXPECT_EQ(text_of(pool.ask("p", "one", nullptr)), "one");
  auto asked = ClaudeClock::now();
  EXPECT_EQ(text_of(pool.ask("p", "two", nullptr)), "two");
  // Only the short unended_line wait may pass, not the time-out: the bound is 5 s of the 10 s
  // allowed.
  EXPECT_LT(ClaudeClock::now() - asked, times_.answer_timeout / 2);
  ASSERT_EQ(events("start").size(), 2u);
  EXPECT_FALSE(alive(events("start").at(0)));

  // With this wait as long as the answer time-out, only the cancel after 100 ms can end the second
  // question within the bound. It is set before runner() copies the timers, and that call also
  // ends the life of the runner behind pool.
  times_.unended_line = times_.answer_timeout;
  auto& patient = runner(R"({"after_clear": "{\"type\":\"system\""})");
  EXPECT_EQ(text_of(patient.ask("p", "one", nullptr)), "one");
  auto cancel = CancelToken::make();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel->cancel();
  });
  asked = ClaudeClock::now();
  EXPECT_EQ(text_of(patient.ask("p", "two", cancel)), "error: cancelled");
  EXPECT_LT(ClaudeClock::now() - asked, times_.answer_timeout / 2);
  canceller.join();
}

TEST_F(ClaudeRunnerTest, AProgramThatCannotStartFails) {
  // Built directly, without runner(), because the program must be one that doesn't exist.
  runner_ = ClaudeRunner::make(ClaudeSettings::make((dir_ / "no-such-claude").string(), dir_.string()), times_);
  EXPECT_EQ(text_of(runner_->ask("p", "x", nullptr)),
            "error: Claude Code could not be started: No such file or directory");
  runner_ = ClaudeRunner::make(ClaudeSettings::make("no-such-claude-anywhere", dir_.string()), times_);
  // warm returns nothing, so a failed start shows only in the pool: the slot remains but holds no
  // child.
  runner_->warm("p");
  EXPECT_FALSE(runner_->has_child("p"));
  EXPECT_EQ(runner_->slot_count(), 1u);
}

TEST_F(ClaudeRunnerTest, WarmStartsTheChildOnce) {
  // The slow start-up means the second warm probably finds a child that is not ready yet. It must
  // count as the slot's child all the same.
  auto& pool = runner(R"({"startup_ms": 200})");
  pool.warm("p");
  pool.warm("p");
  EXPECT_TRUE(pool.has_child("p"));
  EXPECT_EQ(text_of(pool.ask("p", "x", nullptr)), "x");
  EXPECT_EQ(events("start").size(), 1u);
}

TEST_F(ClaudeRunnerTest, AFifthPromptEvictsTheLeastRecentlyUsedIdleChild) {
  auto& pool = runner("{}");
  for (auto prompt : {"p1", "p2", "p3", "p4"}) EXPECT_EQ(text_of(pool.ask(prompt, prompt, nullptr)), prompt);
  EXPECT_EQ(text_of(pool.ask("p1", "again", nullptr)), "again");  // p2 is now the oldest
  EXPECT_EQ(text_of(pool.ask("p5", "p5", nullptr)), "p5");
  EXPECT_EQ(pool.slot_count(), 4u);
  // Starts are logged in the order p1 to p5, since "again" reused the child of p1. Index 0 is
  // therefore p1, and index 1 is p2, the one evicted.
  auto starts = events("start");
  ASSERT_EQ(starts.size(), 5u);
  EXPECT_TRUE(alive(starts[0]));
  EXPECT_FALSE(alive(starts[1]));
  EXPECT_EQ(events("end").size(), 1u);  // stopped gently: its input was closed
  EXPECT_FALSE(pool.has_child("p2"));
}

TEST_F(ClaudeRunnerTest, BusySlotsAreNeverEvicted) {
  // The four busy children hold their answers until the fifth prompt has its slot.
  auto release = dir_ / "release";
  auto& pool =
      runner(R"({"rules": [{"message": "slow", "echo": true, "hold_until_file": ")" + release.string() + R"("}]})");
  std::vector<std::thread> busy;
  for (auto prompt : {"p1", "p2", "p3", "p4"})
    busy.emplace_back([&pool, prompt] { EXPECT_EQ(text_of(pool.ask(prompt, "slow", nullptr)), "slow"); });
  // All four children have read their question, so their slots are held when the fifth prompt
  // arrives.
  ASSERT_EQ(messages(4).size(), 4u);
  EXPECT_EQ(text_of(pool.ask("p5", "p5", nullptr)), "p5");
  // With no idle slot to evict, the pool grows past four instead of making p5 wait.
  EXPECT_EQ(pool.slot_count(), 5u);
  // Creating the file is the signal that lets the four held answers go.
  std::ofstream{release};
  for (auto& thread : busy) thread.join();
}

TEST_F(ClaudeRunnerTest, TheSweeperStopsIdleChildren) {
  times_.idle_limit = 800ms;
  times_.sweep_interval = 50ms;
  auto& pool = runner("{}");
  EXPECT_EQ(text_of(pool.ask("p", "x", nullptr)), "x");
  // Several sweeps of 50 ms pass in this time, so the child survives because it is below the idle
  // limit and not for want of a sweep.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(pool.has_child("p"));
  for (int i = 0; i < 3000 && pool.has_child("p"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(pool.has_child("p"));
  // The sweeper takes the child and leaves the slot, which the next question fills again.
  EXPECT_EQ(pool.slot_count(), 1u);
  EXPECT_EQ(events("end").size(), 1u);
  EXPECT_EQ(text_of(pool.ask("p", "y", nullptr)), "y");
  EXPECT_EQ(events("start").size(), 2u);
}

TEST_F(ClaudeRunnerTest, StoppingKillsAChildThatIgnoresTheEndOfItsInput) {
  auto& pool = runner(R"({"ignore_eof": true})");
  EXPECT_EQ(text_of(pool.ask("p", "x", nullptr)), "x");
  auto start = ClaudeClock::now();
  pool.stop_idle_processes();
  auto took = ClaudeClock::now() - start;
  // At least the full stop_grace has to pass before the kill, which shows that the child was first
  // given the chance to end by itself.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(alive(events("start").at(0)));
  EXPECT_EQ(pool.slot_count(), 0u);
}

TEST_F(ClaudeRunnerTest, AChildThatEndsBetweenQuestionsIsReapedAtOnce) {
  auto& pool = runner("{}");
  EXPECT_EQ(text_of(pool.ask("p", "x", nullptr)), "x");
  auto pid = events("start").at(0)["pid"].get<pid_t>();
  ::kill(pid, SIGKILL);
  // A zombie keeps its /proc entry until it is reaped.
  auto entry = fs::path("/proc") / std::to_string(pid);
  // No question is asked during this wait, so the reaping can't depend on the next call to the
  // pool.
  for (int i = 0; i < 3000 && fs::exists(entry); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(pool.has_child("p"));  // found gone, and replaced, at the next question
  EXPECT_EQ(text_of(pool.ask("p", "y", nullptr)), "y");
  EXPECT_EQ(events("start").size(), 2u);
}

TEST_F(ClaudeRunnerTest, StoppingEndsWaitingQuestionsAndStartsNoMoreChildren) {
  // Both the time-out and the answer are a minute away, so only the stop can end these questions
  // early.
  times_.answer_timeout = 60s;
  auto& pool = runner(R"({"rules": [{"message": "slow", "result": "late", "delay_ms": 60000}]})");
  std::string answer, waiting;
  std::thread asker([&] { answer = text_of(pool.ask("p", "slow", nullptr)); });
  messages(1);
  // This question may reach the pool before or after the stop; it must end as cancelled either
  // way.
  std::thread waiter([&] { waiting = text_of(pool.ask("p", "behind", nullptr)); });
  pool.stop_idle_processes();  // does not wait for the slow answer
  asker.join();
  waiter.join();
  EXPECT_EQ(answer, "error: cancelled");
  EXPECT_EQ(waiting, "error: cancelled");
  ASSERT_EQ(events("start").size(), 1u);
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(events("start")[0]["pid"].get<pid_t>())));
  // A prompt the pool has never seen is refused as well, and neither ask nor warm may leave a slot
  // behind.
  EXPECT_EQ(text_of(pool.ask("q", "x", nullptr)), "error: cancelled");
  pool.warm("r");
  EXPECT_EQ(pool.slot_count(), 0u);
  EXPECT_EQ(events("start").size(), 1u);
}

// Six prompts compete for a pool that evicts from the fifth on, so children are evicted and
// restarted while other threads ask.
TEST_F(ClaudeRunnerTest, ManyCallersOverManyPromptsLeaveNoChildBehind) {
  times_.stop_grace = 100ms;
  auto& pool = runner(R"({"default": {"echo": true, "delay_ms": 5}})");
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        // Each of the 36 messages is unique, such as "2-5", so an answer that belongs to another
        // question is counted as wrong.
        auto message = std::to_string(t) + "-" + std::to_string(i);
        if (text_of(pool.ask("p" + std::to_string((t + i) % 6), message, nullptr)) != message) ++wrong;
      }
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  // Every caller has been joined, so nothing uses pool any more when its runner goes.
  runner_.reset();
  for (const auto& start : events("start")) EXPECT_FALSE(alive(start)) << start;
}

}  // namespace
}  // namespace speech

// One long-lived `claude` child speaking stream-json, and the single steps of
// an exchange with it: start, write a user message, read the next result,
// stop gently or kill. Used by ClaudeRunner, which serialises access per child.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "cancel/cancel_token.h"
#include "claude/claude_settings.h"
#include "claude/result_line.h"
#include "common/child_process.h"

namespace speech {

using ClaudeClock = std::chrono::steady_clock;

// The longest output line read from a child, in bytes without its line end
// (a line feed, and a carriage return before it): far above any real
// answer. A longer line ends the question at once as a failed answer, and
// the child is killed.
inline constexpr std::size_t kClaudeLineLimit = 4 * 1024 * 1024;
// The failure text of such a line.
std::string overlong_line_text();
// The failure text of a result message that cannot be read as JSON, and why.
std::string unreadable_result_text(std::string_view why);

// How one exchange with a child ended other than with a result message.
struct ClaudeIoError {
  // Unreadable: the output ended in a line that cannot be read (one over
  // kClaudeLineLimit, or a result that is not JSON).
  enum class Kind { Cancelled, TimedOut, Stopped, Failed, Unreadable };
  Kind kind;
  std::string text;  // Stopped: why the child is gone; Failed: the error answer; Unreadable: the failure
};

// Whether the text of an owed result is read (a question's answer) or only
// its arrival counts (the reply to "/clear", a cancelled question's answer).
enum class ResultUse { Read, Drop };

// The results a child owes and those that have come, between its reader
// thread and its ClaudeChild. A child answers one message at a time, so it
// never holds more than it owes: a result that comes while none is owed is
// the child's fault, after which the queue holds nothing and gives out only
// Surplus. The texts of results whose arrival alone counts are dropped as
// they come. Last comes an end marker (Unreadable, with the failure, when
// the output ended in a line that cannot be read).
class ResultQueue {
 public:
  struct Ended {};
  struct Unreadable {
    std::string text;
  };
  struct Surplus {};
  struct Empty {};
  using Item = std::variant<ClaudeResult, Ended, Unreadable, Surplus, Empty>;
  enum class Delivery { Taken, ReceiverGone, Surplus };

  // Owner side. One more result is owed: called before the message that asks
  // for it is written, so that its answer always finds it.
  void expect(ResultUse use);
  // The results owed or come and not taken are only counted from now on.
  void drop_texts();
  // Waits up to `timeout` for an item; a cancellation of either token (both
  // may be null) ends the wait at once.
  Item pop(std::chrono::milliseconds timeout, CancelToken* cancel = nullptr, CancelToken* stopping = nullptr);
  Item try_pop();
  // Whether the child wrote a result nobody asked for.
  bool has_surplus();
  void drop_receiver();
  // Waits until the reader has read everything the child has written by
  // now (the pipe given to watch_output is empty) and handed on every line
  // of it, holding no part of a line, so that a result beyond what the child
  // owes has been seen (Surplus). Ended: the output ended first. A
  // cancellation of either token (both may be null) ends the wait.
  enum class Settled { Read, Surplus, Ended, TimedOut, Cancelled };
  Settled settle(std::chrono::steady_clock::time_point deadline, CancelToken* cancel, CancelToken* stopping);

  // The child's output pipe, which the owner looks into only while the
  // reader waits on it (it is open then). Set before the reader starts.
  void watch_output(int output) { output_ = output; }

  // Reader side. Every whole line read so far has been handed on and nothing
  // more can be read for now; `at_line_end`: no part of a line is held.
  void reader_waits(bool at_line_end);
  void reader_wakes();
  Delivery deliver(ClaudeResult result);
  // A result message that cannot be read: the answer owed, which ends the
  // output with `failure`, or one nobody asked for.
  Delivery deliver_unreadable(std::string failure);
  // `failure` when the output ends in a line that cannot be read.
  void end(std::optional<std::string> failure = std::nullopt);

 private:
  Item take_locked();
  Delivery surplus_locked();

  std::mutex lock_;  // guards everything below
  std::condition_variable ready_;
  std::deque<ResultUse> owed_;        // results still to come, in the order they were asked for
  std::deque<ClaudeResult> arrived_;  // come and not taken yet; at most what was owed
  bool ended_ = false;
  std::optional<std::string> failure_;  // why the output ended, when in a line that cannot be read
  bool surplus_ = false;
  bool receiver_gone_ = false;
  bool reader_waiting_ = false;  // and so output_ is open
  bool reader_at_line_end_ = false;
  int output_ = -1;
};

// A child's process handle, shared by its ClaudeChild and its reader thread so
// that the reader can reap a child that ends while its slot is idle, and kill
// one that wrote a result nobody asked for. `lock_`
// guards the exit status (poll, kill, reap), which either side may touch; the
// input pipe belongs to the ClaudeChild's owner alone and is used unlocked.
class ClaudeProcessHandle {
 public:
  explicit ClaudeProcessHandle(common::ChildProcess process);

  std::expected<std::optional<common::ExitStatus>, std::error_code> poll();
  // Sleeps until the child has ended (and reaps it), at most `timeout` when
  // one is given; the exit status, nothing when the time ran out, or the
  // error of reading it. The lock is not held while it sleeps, so the other
  // side may kill the child meanwhile, which ends the wait too.
  std::expected<std::optional<common::ExitStatus>, std::error_code> wait_for_exit(
      std::optional<std::chrono::milliseconds> timeout);
  void kill_and_reap();
  // Owner only.
  std::expected<void, std::error_code> write_input(std::string_view bytes) { return process_.write_input(bytes); }
  void close_input() { process_.close_input(); }

 private:
  std::mutex lock_;  // guards the exit status of process_
  common::ChildProcess process_;
  common::UniqueFd exit_descriptor_;  // readable once the child has ended; set once, read unlocked
};

struct ClaudeChild {
  std::shared_ptr<ClaudeProcessHandle> process;
  std::shared_ptr<ResultQueue> results;
  std::uint64_t owed = 0;  // result messages written for and not read yet

  ClaudeChild(std::shared_ptr<ClaudeProcessHandle> process, std::shared_ptr<ResultQueue> results);
  ~ClaudeChild();  // tells the reader thread, then kills and reaps the child if it still runs
  ClaudeChild(const ClaudeChild&) = delete;
  ClaudeChild& operator=(const ClaudeChild&) = delete;
};

// The sixteen arguments after the program name.
std::vector<std::string> claude_arguments(const std::string& model, const std::string& system_prompt);
// `parent` less "CLAUDECODE" and every "CLAUDE_CODE_*" variable, then the
// settings' pairs set in order.
std::vector<std::string> claude_environment(const std::vector<std::string>& parent, const ClaudeSettings& settings);

std::expected<std::unique_ptr<ClaudeChild>, std::error_code> start_claude_process(const ClaudeSettings& settings,
                                                                                  const std::string& system_prompt);
// The next result; a cancellation ends the wait at once, and the child's
// exit is looked for every 25 ms. `stopping`, when given, ends the wait like
// `cancel` (the pool is shutting down). A child that wrote a result nobody
// asked for counts as stopped.
std::expected<ClaudeResult, ClaudeIoError> read_result(ClaudeChild& child, const CancelTokenPtr& cancel,
                                                       ClaudeClock::time_point deadline,
                                                       CancelToken* stopping = nullptr);
// Before a question: waits until what the child has written by now is read.
// A result beyond what it owed makes the child Stopped; past `deadline` the
// wait is TimedOut (the child is still writing a line, or holds one it has
// not ended), on `cancel` or `stopping` Cancelled. An output that has ended
// is left for the question to meet.
std::expected<void, ClaudeIoError> read_what_was_written(ClaudeChild& child, ClaudeClock::time_point deadline,
                                                         const CancelTokenPtr& cancel, CancelToken* stopping = nullptr);
// Writes one user message, whose result is then owed and used as `use` says.
std::expected<void, ClaudeIoError> write_user_message(ClaudeChild& child, std::string_view text, ResultUse use);
// The trimmed answer, or Failed for an error answer.
std::expected<std::string, ClaudeIoError> result_text(ClaudeResult result);
// The text of a child that wrote a result while none was owed.
std::string surplus_result_text();
// The text of a child that, owing nothing, held a line it did not end.
std::string unended_line_text();
// Closes the child's input and gives it `grace` to end before it is killed.
void stop_child(std::unique_ptr<ClaudeChild> child, std::chrono::milliseconds grace);
void kill_child(std::unique_ptr<ClaudeChild> child);

}  // namespace speech

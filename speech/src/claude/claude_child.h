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
#include "common/child_process.h"
#include "common/json.h"

namespace speech {

using ClaudeClock = std::chrono::steady_clock;

// The longest output line read from a child, in bytes: far above any real
// answer. A longer line ends the question at once as a failed answer, and the
// child is killed.
inline constexpr std::size_t kClaudeLineLimit = 4 * 1024 * 1024;
// The failure text of such a line.
std::string overlong_line_text();

// How one exchange with a child ended other than with a result message.
struct ClaudeIoError {
  enum class Kind { Cancelled, TimedOut, Stopped, Failed, TooLong };
  Kind kind;
  std::string text;  // Stopped: why the child is gone; Failed: the error answer; TooLong: the failure
};

// The queue between a child's reader thread and its ClaudeChild: the child's
// result messages (nothing else of its output is ever used), then an end
// marker (TooLong when the output ended in a line over kClaudeLineLimit).
// A child owes at most a few results at any time; one that writes more than
// the queue holds waits, as its reader does, until the receiver takes some.
class LineQueue {
 public:
  struct Ended {};
  struct TooLong {};
  struct Empty {};
  using Item = std::variant<common::json::Value, Ended, TooLong, Empty>;

  static constexpr std::size_t kCapacity = 8;                         // results
  static constexpr std::size_t kByteCapacity = 2 * kClaudeLineLimit;  // of their lines

  // Reader side. `push` waits while the queue is full (it always takes a
  // value when empty); `line_size` is the size of the value's line. It
  // returns false once the receiving end is gone.
  bool push(common::json::Value value, std::size_t line_size);
  void end(bool too_long = false);
  // Receiver side. `pop` waits up to `timeout` for an item; a cancellation of
  // either token (both may be null) ends the wait at once, as long as the
  // caller listens to it with `wake`.
  Item pop(std::chrono::milliseconds timeout, const CancelToken* cancel = nullptr,
           const CancelToken* stopping = nullptr);
  Item try_pop();
  void wake();
  void drop_receiver();
  bool receiver_gone();

 private:
  Item take_locked();

  std::mutex lock_;  // guards everything below
  std::condition_variable ready_;
  std::condition_variable room_;                                    // the receiver took a value or left
  std::deque<std::pair<common::json::Value, std::size_t>> values_;  // with their line sizes
  std::size_t queued_bytes_ = 0;
  bool ended_ = false;
  bool too_long_ = false;
  bool receiver_gone_ = false;
};

// A child's process handle, shared by its ClaudeChild and its reader thread so
// that the reader can reap a child that ends while its slot is idle. `lock_`
// guards the exit status (poll, kill, reap), which either side may touch; the
// input pipe belongs to the ClaudeChild's owner alone and is used unlocked.
class ClaudeProcessHandle {
 public:
  explicit ClaudeProcessHandle(common::ChildProcess process) : process_(std::move(process)) {}

  std::expected<std::optional<common::ExitStatus>, std::error_code> poll();
  void kill_and_reap();
  // Owner only.
  std::expected<void, std::error_code> write_input(std::string_view bytes) { return process_.write_input(bytes); }
  void close_input() { process_.close_input(); }

 private:
  std::mutex lock_;  // guards the exit status of process_
  common::ChildProcess process_;
};

struct ClaudeChild {
  std::shared_ptr<ClaudeProcessHandle> process;
  std::shared_ptr<LineQueue> lines;
  std::uint64_t owed = 0;  // result messages written for and not read yet

  ClaudeChild(std::shared_ptr<ClaudeProcessHandle> process, std::shared_ptr<LineQueue> lines);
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
// The next result object; a cancellation ends the wait at once, and the child's
// exit is looked for every 25 ms. `stopping`, when given, ends the wait like
// `cancel` (the pool is shutting down).
std::expected<common::json::Value, ClaudeIoError> read_result(ClaudeChild& child, const CancelTokenPtr& cancel,
                                                              ClaudeClock::time_point deadline,
                                                              CancelToken* stopping = nullptr);
std::expected<void, ClaudeIoError> write_user_message(ClaudeChild& child, std::string_view text);
// The trimmed answer, or Failed for an error answer.
std::expected<std::string, ClaudeIoError> result_text(const common::json::Value& result);
// Closes the child's input and gives it `grace` to end before it is killed.
void stop_child(std::unique_ptr<ClaudeChild> child, std::chrono::milliseconds grace);
void kill_child(std::unique_ptr<ClaudeChild> child);

}  // namespace speech

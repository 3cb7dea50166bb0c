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

// The unbounded queue between a child's reader thread and its ClaudeChild:
// parsed output lines, then an end marker (TooLong when the output ended in
// a line over kClaudeLineLimit).
class LineQueue {
 public:
  struct Ended {};
  struct TooLong {};
  struct Empty {};
  using Item = std::variant<common::json::Value, Ended, TooLong, Empty>;

  // Reader side. `push` returns false once the receiving end is gone.
  bool push(common::json::Value value);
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
  std::deque<common::json::Value> values_;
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

#include "claude/claude_child.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <thread>

#include "cancel/cancellable_lock.h"
#include "common/detached_thread.h"
#include "common/json.h"
#include "common/line_reader.h"
#include "common/unicode.h"

namespace speech {
namespace {

using namespace std::chrono_literals;
using common::json::Value;

constexpr auto kWaitSlice = 25ms;
// Without an exit descriptor (kernels before 5.3), or when it cannot be
// polled, a child's end is looked for this often.
constexpr auto kExitPoll = 20ms;
constexpr std::size_t kErrorTextLength = 200;

// A buffer grown for a long line is given back once the line is read.
constexpr std::size_t kKeptBuffer = 64 * 1024;

// Unreadable: the queue has been ended with the failure already.
enum class OutputEnd { ReceiverGone, Ended, TooLong, Unreadable, Surplus };

// Hands the receiver the result a line holds; lines that are blank, not
// JSON or not results are dropped. A result that cannot be read ends the
// output: the child will write no other answer to the question.
std::optional<OutputEnd> queue_line(std::span<char> line, ResultQueue& queue) {
  if (common::unicode::trim(std::string_view(line.data(), line.size())).empty()) return std::nullopt;
  auto read = read_result_line(line);
  if (std::holds_alternative<std::monostate>(read)) return std::nullopt;
  auto* unreadable = std::get_if<UnreadableResult>(&read);
  auto delivery = unreadable ? queue.deliver_unreadable(unreadable_result_text(unreadable->why))
                             : queue.deliver(std::move(std::get<ClaudeResult>(read)));
  switch (delivery) {
    case ResultQueue::Delivery::Taken:
      return unreadable ? std::optional(OutputEnd::Unreadable) : std::nullopt;
    case ResultQueue::Delivery::ReceiverGone:
      return OutputEnd::ReceiverGone;
    case ResultQueue::Delivery::Surplus:
      return OutputEnd::Surplus;
  }
  return std::nullopt;
}

// Once a child's output has ended it is about to exit: reap it, so that a child
// that ends between questions leaves no zombie behind until its slot is used
// again. A child that lives on is killed once its owner lets it go, which
// ends the wait.
void reap_when_exited(ClaudeProcessHandle& process) { (void)process.wait_for_exit(std::nullopt); }

// Before each read that may block, every whole line read so far has been
// handed on. When nothing can be read at once, the queue is told so (and
// whether part of a line is held) until the child writes again or ends.
void wait_for_output(int output, const common::LineReader& reader, ResultQueue& queue) {
  pollfd readable{output, POLLIN, 0};
  if (::poll(&readable, 1, 0) != 0) return;  // something to read, or an error the read will meet
  queue.reader_waits(reader.unread_size() == 0);
  while (::poll(&readable, 1, -1) < 0 && errno == EINTR) {
  }
  queue.reader_wakes();
}

// Queues the results of the output's lines until the output ends, cannot be
// read, holds a line that is not UTF-8 or one over the limit, or a result
// nobody asked for. A carriage return before a line's end is dropped before
// the line is measured. A last line without its line feed is what a child
// that died while writing it left: the output ends there, as it does for any
// child that dies, whatever the line holds.
OutputEnd queue_lines(common::LineReader& reader, int descriptor, ResultQueue& queue) {
  reader.before_read([&] { wait_for_output(descriptor, reader, queue); });
  for (;;) {
    auto line = reader.next_writable();
    if (!line) return line.error() == common::LineReader::line_too_long() ? OutputEnd::TooLong : OutputEnd::Ended;
    if (!*line || reader.last_line_unended()) return OutputEnd::Ended;
    std::span<char> text = **line;
    if (!text.empty() && text.back() == '\r') text = text.first(text.size() - 1);
    if (text.size() > kClaudeLineLimit) return OutputEnd::TooLong;
    if (!common::unicode::is_valid_utf8(std::string_view(text.data(), text.size()))) return OutputEnd::Ended;
    if (auto end = queue_line(text, queue)) return *end;
  }
}

// The output's lines queued as above; then the output is closed. The queue
// hears how the output ended before it closes: a child that ends once its
// output is closed is then never seen to have exited before the verdict on
// what it wrote is known.
OutputEnd queue_output_lines(common::UniqueFd output, ResultQueue& queue) {
  const int descriptor = output.get();
  common::LineReader reader(
      std::move(output),
      {.strip_carriage_return = false, .max_line = kClaudeLineLimit + 1, .keep_at_most = kKeptBuffer});
  auto end = queue_lines(reader, descriptor, queue);
  if (end == OutputEnd::Ended || end == OutputEnd::TooLong)
    queue.end(end == OutputEnd::TooLong ? std::optional(overlong_line_text()) : std::nullopt);
  return end;
}

// The body of the thread "speech-claude-out". A child that wrote a result
// nobody asked for is stopped at once: nothing it writes can be trusted.
void read_lines(common::UniqueFd output, std::shared_ptr<ResultQueue> queue,
                std::shared_ptr<ClaudeProcessHandle> process) {
  switch (queue_output_lines(std::move(output), *queue)) {
    case OutputEnd::ReceiverGone:
      return;
    case OutputEnd::Surplus:
      process->kill_and_reap();
      return;
    case OutputEnd::Ended:
    case OutputEnd::TooLong:
    case OutputEnd::Unreadable:
      reap_when_exited(*process);
      return;
  }
}

std::string user_message_line(std::string_view text) {
  Value content{{"text", std::string(text)}, {"type", "text"}};
  Value message{{"content", Value::array({std::move(content)})}, {"role", "user"}};
  return common::json::write(Value{{"message", std::move(message)}, {"type", "user"}}) + "\n";
}

}  // namespace

void ResultQueue::expect(ResultUse use) {
  std::lock_guard lock(lock_);
  owed_.push_back(use);
}

void ResultQueue::drop_texts() {
  std::vector<std::string> dropped;  // freed once the lock is released
  std::lock_guard lock(lock_);
  for (auto& use : owed_) use = ResultUse::Drop;
  for (auto& result : arrived_) dropped.push_back(std::exchange(result.text, {}));
}

// A result while none is owed: the queue gives out only Surplus from now on.
ResultQueue::Delivery ResultQueue::surplus_locked() {
  surplus_ = true;
  arrived_.clear();
  ready_.notify_all();
  return Delivery::Surplus;
}

ResultQueue::Delivery ResultQueue::deliver_unreadable(std::string failure) {
  std::lock_guard lock(lock_);
  if (receiver_gone_) return Delivery::ReceiverGone;
  if (owed_.empty()) return surplus_locked();
  ended_ = true;
  failure_ = std::move(failure);
  ready_.notify_all();
  return Delivery::Taken;
}

ResultQueue::Delivery ResultQueue::deliver(ClaudeResult result) {
  std::string dropped;  // freed once the lock is released
  std::lock_guard lock(lock_);
  if (receiver_gone_) return Delivery::ReceiverGone;
  if (owed_.empty()) return surplus_locked();
  if (owed_.front() == ResultUse::Drop) dropped.swap(result.text);
  owed_.pop_front();
  arrived_.push_back(std::move(result));
  ready_.notify_all();
  return Delivery::Taken;
}

void ResultQueue::end(std::optional<std::string> failure) {
  std::lock_guard lock(lock_);
  ended_ = true;
  failure_ = std::move(failure);
  ready_.notify_all();
}

ResultQueue::Item ResultQueue::take_locked() {
  if (surplus_) return Surplus{};
  if (!arrived_.empty()) {
    ClaudeResult result = std::move(arrived_.front());
    arrived_.pop_front();
    return result;
  }
  if (failure_) return Unreadable{*failure_};
  if (ended_) return Ended{};
  return Empty{};
}

ResultQueue::Item ResultQueue::pop(std::chrono::milliseconds timeout, CancelToken* cancel, CancelToken* stopping) {
  CancellableLock held(lock_, ready_, {cancel, stopping});
  ready_.wait_for(held.guard(), timeout, [&] {
    return surplus_ || !arrived_.empty() || ended_ || is_cancelled(cancel) || is_cancelled(stopping);
  });
  return take_locked();
}

ResultQueue::Item ResultQueue::try_pop() {
  std::lock_guard lock(lock_);
  return take_locked();
}

void ResultQueue::drop_receiver() {
  std::deque<ClaudeResult> dropped;
  std::lock_guard lock(lock_);
  receiver_gone_ = true;
  dropped.swap(arrived_);
}

void ResultQueue::reader_waits(bool at_line_end) {
  std::lock_guard lock(lock_);
  reader_waiting_ = true;
  reader_at_line_end_ = at_line_end;
  ready_.notify_all();
}

void ResultQueue::reader_wakes() {
  std::lock_guard lock(lock_);
  reader_waiting_ = false;
}

ResultQueue::Settled ResultQueue::settle(std::chrono::steady_clock::time_point deadline, CancelToken* cancel,
                                         CancelToken* stopping) {
  // The pipe is looked into under the lock, while the reader waits on it:
  // it is open, and nothing is read from it meanwhile.
  auto output_empty = [this] {
    pollfd readable{output_, POLLIN, 0};
    int ready = ::poll(&readable, 1, 0);
    return ready == 0 || (ready < 0 && errno != EINTR);
  };
  CancellableLock held(lock_, ready_, {cancel, stopping});
  for (;;) {
    if (surplus_) return Settled::Surplus;
    if (ended_) return Settled::Ended;
    if (is_cancelled(cancel) || is_cancelled(stopping)) return Settled::Cancelled;
    if (reader_waiting_ && reader_at_line_end_ && output_empty()) return Settled::Read;
    if (std::chrono::steady_clock::now() >= deadline) return Settled::TimedOut;
    ready_.wait_until(held.guard(), deadline);
  }
}

bool ResultQueue::has_surplus() {
  std::lock_guard lock(lock_);
  return surplus_;
}

ClaudeProcessHandle::ClaudeProcessHandle(common::ChildProcess process)
    : process_(std::move(process)), exit_descriptor_(process_.open_exit_descriptor().value_or(common::UniqueFd())) {}

std::expected<std::optional<common::ExitStatus>, std::error_code> ClaudeProcessHandle::poll() {
  std::lock_guard lock(lock_);
  return process_.poll();
}

std::expected<std::optional<common::ExitStatus>, std::error_code> ClaudeProcessHandle::wait_for_exit(
    std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = ClaudeClock::now() + timeout.value_or(0ms);
  for (;;) {
    auto exited = poll();
    if (!exited || exited->has_value()) return exited;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ClaudeClock::now());
    if (timeout && left <= 0ms) return exited;
    if (exit_descriptor_) {
      pollfd ended{exit_descriptor_.get(), POLLIN, 0};
      int most = timeout ? static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)) : -1;
      if (::poll(&ended, 1, most) >= 0 || errno == EINTR) continue;
    }
    std::this_thread::sleep_for(timeout ? std::min(left, kExitPoll) : kExitPoll);
  }
}

void ClaudeProcessHandle::kill_and_reap() {
  std::lock_guard lock(lock_);
  process_.kill_and_reap();
}

ClaudeChild::ClaudeChild(std::shared_ptr<ClaudeProcessHandle> process, std::shared_ptr<ResultQueue> results)
    : process(std::move(process)), results(std::move(results)) {}

ClaudeChild::~ClaudeChild() {
  if (results) results->drop_receiver();
  if (process) process->kill_and_reap();
}

std::vector<std::string> claude_arguments(const std::string& model, const std::string& system_prompt) {
  return {"-p",
          "--input-format",
          "stream-json",
          "--output-format",
          "stream-json",
          "--verbose",
          "--model",
          model,
          "--no-session-persistence",
          "--tools",
          "",
          "--strict-mcp-config",
          "--setting-sources",
          "",
          "--system-prompt",
          system_prompt};
}

std::vector<std::string> claude_environment(const std::vector<std::string>& parent, const ClaudeSettings& settings) {
  std::vector<std::string> environment;
  for (const auto& entry : parent) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name == "CLAUDECODE" || name.starts_with("CLAUDE_CODE_")) continue;
    environment.push_back(entry);
  }
  for (const auto& [name, value] : settings.env) {
    std::erase_if(environment, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    environment.push_back(name + "=" + value);
  }
  return environment;
}

std::expected<std::unique_ptr<ClaudeChild>, std::error_code> start_claude_process(const ClaudeSettings& settings,
                                                                                  const std::string& system_prompt) {
  common::ChildOptions options;
  options.program = settings.program;
  options.arguments = claude_arguments(settings.model, system_prompt);
  options.environment = claude_environment(common::current_environment(), settings);
  options.cwd = settings.cwd;
  options.stderr_mode = common::Stdio::Null;
  auto process = common::ChildProcess::spawn(options);
  if (!process) return std::unexpected(process.error());
  auto queue = std::make_shared<ResultQueue>();
  auto output = std::move(process->output());
  queue->watch_output(output.get());
  auto handle = std::make_shared<ClaudeProcessHandle>(std::move(*process));
  auto reading =
      common::start_detached_thread("speech-claude-out", [output = std::move(output), queue, handle]() mutable {
        read_lines(std::move(output), std::move(queue), std::move(handle));
      });
  if (!reading) return std::unexpected(reading.error());
  return std::make_unique<ClaudeChild>(std::move(handle), std::move(queue));
}

std::string overlong_line_text() {
  return "Claude Code wrote a line longer than " + std::to_string(kClaudeLineLimit / (1024 * 1024)) + " MiB";
}

std::string unreadable_result_text(std::string_view why) {
  return "Claude Code wrote a result that could not be read: " + std::string(why);
}

std::string surplus_result_text() { return "it wrote a result nobody asked for"; }

std::string unended_line_text() { return "it left a line unended"; }

std::expected<ClaudeResult, ClaudeIoError> read_result(ClaudeChild& child, const CancelTokenPtr& cancel,
                                                       ClaudeClock::time_point deadline, CancelToken* stopping) {
  auto stopped = [](std::string why) {
    return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::Stopped, std::move(why)});
  };
  // What an item from the queue answers, if anything.
  auto outcome_of = [&](ResultQueue::Item& item) -> std::optional<std::expected<ClaudeResult, ClaudeIoError>> {
    if (auto* result = std::get_if<ClaudeResult>(&item)) return std::move(*result);
    if (std::holds_alternative<ResultQueue::Surplus>(item)) return stopped(surplus_result_text());
    if (auto* unreadable = std::get_if<ResultQueue::Unreadable>(&item))
      return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::Unreadable, std::move(unreadable->text)});
    if (std::holds_alternative<ResultQueue::Ended>(item)) return stopped("its output ended");
    return std::nullopt;
  };
  for (;;) {
    if (is_cancelled(cancel.get()) || is_cancelled(stopping))
      return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::Cancelled, {}});
    auto now = ClaudeClock::now();
    if (now >= deadline) return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::TimedOut, {}});
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    auto item = child.results->pop(std::min<std::chrono::milliseconds>(left, kWaitSlice), cancel.get(), stopping);
    if (auto outcome = outcome_of(item)) return std::move(*outcome);
    if (is_cancelled(cancel.get()) || is_cancelled(stopping)) continue;
    auto exited = child.process->poll();
    if (!exited || !exited->has_value()) continue;
    // What the output held up to the exit comes first: it says more than the exit.
    item = child.results->try_pop();
    if (auto outcome = outcome_of(item)) return std::move(*outcome);
    return stopped("it exited (" + (*exited)->describe() + ")");
  }
}

std::expected<void, ClaudeIoError> read_what_was_written(ClaudeChild& child, ClaudeClock::time_point deadline,
                                                         const CancelTokenPtr& cancel, CancelToken* stopping) {
  switch (child.results->settle(deadline, cancel.get(), stopping)) {
    case ResultQueue::Settled::Read:
    case ResultQueue::Settled::Ended:  // the question meets the end as it is asked
      return {};
    case ResultQueue::Settled::Surplus:
      return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::Stopped, surplus_result_text()});
    case ResultQueue::Settled::TimedOut:
      return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::TimedOut, {}});
    case ResultQueue::Settled::Cancelled:
      return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::Cancelled, {}});
  }
  return {};
}

std::expected<void, ClaudeIoError> write_user_message(ClaudeChild& child, std::string_view text, ResultUse use) {
  child.results->expect(use);
  auto written = child.process->write_input(user_message_line(text));
  if (written) return {};
  // A child stopped for a result nobody asked for may be gone by now.
  std::string why = child.results->has_surplus() ? surplus_result_text() : written.error().message();
  return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::Stopped, std::move(why)});
}

std::expected<std::string, ClaudeIoError> result_text(ClaudeResult result) {
  // Trimmed where it lies: a long answer is not copied.
  std::string text = std::move(result.text);
  std::string_view kept = common::unicode::trim(text);
  const auto start = static_cast<std::size_t>(kept.data() - text.data());
  text.resize(start + kept.size());
  text.erase(0, start);
  if (!result.is_error) return text;
  if (text.empty())
    return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::Failed, "Claude Code answered with an error"});
  common::unicode::Utf8Cursor head(text);
  for (std::size_t i = 0; i < kErrorTextLength && !head.done(); ++i) head.next();
  text.resize(head.position());
  return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::Failed, std::move(text)});
}

void stop_child(std::unique_ptr<ClaudeChild> child, std::chrono::milliseconds grace) {
  if (!child) return;
  child->process->close_input();
  auto exited = child->process->wait_for_exit(grace);
  if (!exited || !exited->has_value()) child->process->kill_and_reap();
}

void kill_child(std::unique_ptr<ClaudeChild> child) {
  if (child) child->process->kill_and_reap();
}

}  // namespace speech

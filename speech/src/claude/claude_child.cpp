#include "claude/claude_child.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "common/detached_thread.h"
#include "common/line_reader.h"
#include "common/unicode.h"

namespace speech {
namespace {

using namespace std::chrono_literals;
using common::json::Value;

constexpr auto kWaitSlice = 25ms;
constexpr auto kStopPoll = 20ms;
constexpr auto kReapPoll = 20ms;
constexpr std::size_t kErrorTextLength = 200;

bool is_result(const Value& value) {
  auto type = value.is_object() ? value.find("type") : value.end();
  return type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "result";
}

// Queues one output line's JSON value when it is a result; false when the
// receiver has gone.
bool queue_line(std::string_view line, LineQueue& queue) {
  auto trimmed = common::unicode::trim(line);
  if (trimmed.empty()) return true;
  auto value = common::json::read(trimmed);
  if (!value || !is_result(*value)) return true;
  return queue.push(std::move(*value), line.size());
}

// Once a child's output has ended it is about to exit: reap it, so that a child
// that ends between questions leaves no zombie behind until its slot is used
// again. Gives up once the owner has let the child go (the owner reaps it then).
void reap_when_exited(ClaudeProcessHandle& process, LineQueue& queue) {
  for (;;) {
    auto exited = process.poll();
    if (!exited || exited->has_value() || queue.receiver_gone()) return;
    std::this_thread::sleep_for(kReapPoll);
  }
}

enum class OutputEnd { ReceiverGone, Ended, TooLong };

// Queues the JSON values of the output's lines until the output ends, cannot
// be read, holds a line that is not UTF-8 or one over the limit, and closes
// it. A carriage return before a line's end is dropped, also on a last line
// without a line feed.
OutputEnd queue_output_lines(common::UniqueFd output, LineQueue& queue) {
  common::LineReader reader(std::move(output), {.strip_carriage_return = false, .max_line = kClaudeLineLimit});
  for (;;) {
    auto line = reader.next();
    if (!line) return line.error() == common::LineReader::line_too_long() ? OutputEnd::TooLong : OutputEnd::Ended;
    if (!*line) return OutputEnd::Ended;
    std::string_view text = **line;
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (!common::unicode::is_valid_utf8(text)) return OutputEnd::Ended;
    if (!queue_line(text, queue)) return OutputEnd::ReceiverGone;
  }
}

// The body of the thread "speech-claude-out".
void read_lines(common::UniqueFd output, std::shared_ptr<LineQueue> queue,
                std::shared_ptr<ClaudeProcessHandle> process) {
  auto end = queue_output_lines(std::move(output), *queue);
  if (end == OutputEnd::ReceiverGone) return;
  queue->end(end == OutputEnd::TooLong);
  reap_when_exited(*process, *queue);
}

std::string user_message_line(std::string_view text) {
  Value content{{"text", std::string(text)}, {"type", "text"}};
  Value message{{"content", Value::array({std::move(content)})}, {"role", "user"}};
  return common::json::write(Value{{"message", std::move(message)}, {"type", "user"}}) + "\n";
}

}  // namespace

bool LineQueue::push(Value value, std::size_t line_size) {
  std::unique_lock lock(lock_);
  room_.wait(lock, [&] {
    return receiver_gone_ || values_.empty() ||
           (values_.size() < kCapacity && queued_bytes_ + line_size <= kByteCapacity);
  });
  if (receiver_gone_) return false;
  values_.emplace_back(std::move(value), line_size);
  queued_bytes_ += line_size;
  ready_.notify_all();
  return true;
}

void LineQueue::end(bool too_long) {
  std::lock_guard lock(lock_);
  ended_ = true;
  too_long_ = too_long;
  ready_.notify_all();
}

void LineQueue::wake() {
  std::lock_guard lock(lock_);
  ready_.notify_all();
}

LineQueue::Item LineQueue::take_locked() {
  if (!values_.empty()) {
    Value value = std::move(values_.front().first);
    queued_bytes_ -= values_.front().second;
    values_.pop_front();
    room_.notify_all();
    return value;
  }
  if (too_long_) return TooLong{};
  if (ended_) return Ended{};
  return Empty{};
}

LineQueue::Item LineQueue::pop(std::chrono::milliseconds timeout, const CancelToken* cancel,
                               const CancelToken* stopping) {
  std::unique_lock lock(lock_);
  ready_.wait_for(lock, timeout,
                  [&] { return !values_.empty() || ended_ || is_cancelled(cancel) || is_cancelled(stopping); });
  return take_locked();
}

LineQueue::Item LineQueue::try_pop() {
  std::lock_guard lock(lock_);
  return take_locked();
}

void LineQueue::drop_receiver() {
  std::lock_guard lock(lock_);
  receiver_gone_ = true;
  values_.clear();
  queued_bytes_ = 0;
  room_.notify_all();
}

bool LineQueue::receiver_gone() {
  std::lock_guard lock(lock_);
  return receiver_gone_;
}

std::expected<std::optional<common::ExitStatus>, std::error_code> ClaudeProcessHandle::poll() {
  std::lock_guard lock(lock_);
  return process_.poll();
}

void ClaudeProcessHandle::kill_and_reap() {
  std::lock_guard lock(lock_);
  process_.kill_and_reap();
}

ClaudeChild::ClaudeChild(std::shared_ptr<ClaudeProcessHandle> process, std::shared_ptr<LineQueue> lines)
    : process(std::move(process)), lines(std::move(lines)) {}

ClaudeChild::~ClaudeChild() {
  if (lines) lines->drop_receiver();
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
  auto queue = std::make_shared<LineQueue>();
  auto output = std::move(process->output());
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

std::expected<Value, ClaudeIoError> read_result(ClaudeChild& child, const CancelTokenPtr& cancel,
                                                ClaudeClock::time_point deadline, CancelToken* stopping) {
  // A cancellation wakes the wait on the queue at once.
  auto wake = [lines = child.lines.get()] { lines->wake(); };
  std::optional<CancelToken::Listener> on_cancel, on_stop;
  if (cancel) on_cancel.emplace(cancel->on_cancel(wake));
  if (stopping) on_stop.emplace(stopping->on_cancel(wake));
  for (;;) {
    if (is_cancelled(cancel.get()) || is_cancelled(stopping))
      return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::Cancelled, {}});
    auto now = ClaudeClock::now();
    if (now >= deadline) return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::TimedOut, {}});
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    auto item = child.lines->pop(std::min<std::chrono::milliseconds>(left, kWaitSlice), cancel.get(), stopping);
    if (auto* value = std::get_if<Value>(&item)) {
      if (is_result(*value)) return std::move(*value);
      continue;
    }
    if (std::holds_alternative<LineQueue::TooLong>(item))
      return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::TooLong, overlong_line_text()});
    if (std::holds_alternative<LineQueue::Ended>(item))
      return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::Stopped, "its output ended"});
    if (is_cancelled(cancel.get()) || is_cancelled(stopping)) continue;
    auto exited = child.process->poll();
    if (!exited || !exited->has_value()) continue;
    for (auto rest = child.lines->try_pop(); auto* value = std::get_if<Value>(&rest); rest = child.lines->try_pop())
      if (is_result(*value)) return std::move(*value);
    return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::Stopped, "it exited (" + (*exited)->describe() + ")"});
  }
}

std::expected<void, ClaudeIoError> write_user_message(ClaudeChild& child, std::string_view text) {
  auto written = child.process->write_input(user_message_line(text));
  if (!written) return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::Stopped, written.error().message()});
  return {};
}

std::expected<std::string, ClaudeIoError> result_text(const Value& result) {
  std::string text;
  if (auto member = result.find("result"); member != result.end() && member->is_string())
    text = std::string(common::unicode::trim(member->get_ref<const std::string&>()));
  auto is_error = result.find("is_error");
  if (is_error == result.end() || !is_error->is_boolean() || !is_error->get<bool>()) return text;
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
  auto start = ClaudeClock::now();
  for (;;) {
    if (ClaudeClock::now() - start >= grace) {
      child->process->kill_and_reap();
      return;
    }
    auto exited = child->process->poll();
    if (exited && exited->has_value()) return;
    std::this_thread::sleep_for(kStopPoll);
  }
}

void kill_child(std::unique_ptr<ClaudeChild> child) {
  if (child) child->process->kill_and_reap();
}

}  // namespace speech

#include "claude/claude_runner.h"

#include <thread>
#include <vector>

#include "common/detached_thread.h"

namespace speech {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxChildren = 4;

// A slot never used counts as older than any used one.
bool used_earlier(const std::optional<ClaudeClock::time_point>& a, const std::optional<ClaudeClock::time_point>& b) {
  if (!a) return b.has_value();
  return b && *a < *b;
}

}  // namespace

ClaudeRunner::ClaudeRunner(ClaudeSettings settings, RunnerTimes times)
    : settings_(std::move(settings)), times_(times) {}

std::shared_ptr<ClaudeRunner> ClaudeRunner::make(ClaudeSettings settings, RunnerTimes times) {
  auto runner = std::make_shared<ClaudeRunner>(std::move(settings), times);
  // Without a sweeper the runner only stops children by eviction and at the end.
  (void)common::start_detached_thread(
      "speech-claude-idle",
      [weak = std::weak_ptr<ClaudeRunner>(runner), interval = times.sweep_interval] { sweep_loop(weak, interval); });
  return runner;
}

ClaudeRunner::~ClaudeRunner() { stop_idle_processes(); }

ClaudeRunner::SlotPtr ClaudeRunner::idle_process(const std::string& system_prompt) {
  std::unique_ptr<ClaudeChild> evicted;
  SlotPtr slot;
  {
    std::lock_guard lock(processes_lock_);
    if (stopping_->is_cancelled()) return nullptr;
    if (auto found = processes_.find(system_prompt); found != processes_.end()) return found->second;
    if (processes_.size() >= kMaxChildren) evicted = evict_one_locked();
    slot = std::make_shared<Slot>();
    processes_.emplace(system_prompt, slot);
  }
  stop_child(std::move(evicted), times_.stop_grace);
  return slot;
}

// Takes the least recently used idle slot out of the pool and hands back its
// child to be stopped once the map lock is released. Busy slots are passed over.
std::unique_ptr<ClaudeChild> ClaudeRunner::evict_one_locked() {
  auto chosen = processes_.end();
  std::unique_lock<SlotLock> chosen_lock;
  for (auto it = processes_.begin(); it != processes_.end(); ++it) {
    std::unique_lock slot_lock(it->second->lock, std::try_to_lock);
    if (!slot_lock) continue;
    if (chosen == processes_.end() || used_earlier(it->second->last_use, chosen->second->last_use)) {
      chosen = it;
      chosen_lock = std::move(slot_lock);
    }
  }
  if (chosen == processes_.end()) return nullptr;
  SlotPtr slot = chosen->second;
  processes_.erase(chosen);
  slot->retired = true;
  auto child = std::move(slot->child);
  // The slot may go with `slot`: its lock must be released first.
  chosen_lock.unlock();
  return child;
}

// Locks the pool's slot for the prompt, sleeping in line behind the questions
// that came first. A cancellation of `cancel` (may be null) or the runner's
// stop ends the wait at once with an empty lock; once the runner is stopping
// there is no slot either.
std::unique_lock<SlotLock> ClaudeRunner::lock_live_slot(const std::string& system_prompt, SlotPtr& slot,
                                                        CancelToken* cancel) {
  slot = idle_process(system_prompt);
  for (;;) {
    if (!slot) return {};
    if (!slot->lock.lock_unless_cancelled(cancel, stopping_.get())) return {};
    std::unique_lock lock(slot->lock, std::adopt_lock);
    if (!slot->retired) return lock;
    lock.unlock();
    slot = idle_process(system_prompt);
  }
}

std::expected<std::string, ClaudeIoError> ClaudeRunner::exchange(ClaudeChild& child, const std::string& message,
                                                                 const CancelTokenPtr& cancel,
                                                                 ClaudeClock::time_point deadline) {
  const bool reused = child.owed > 0;
  while (child.owed > 0) {
    auto owed = read_result(child, nullptr, deadline, stopping_.get());
    if (!owed) return std::unexpected(owed.error());
    --child.owed;
  }
  // A result beyond what was owed, come already, would answer the question.
  // A child that has answered everything it owes writes nothing more: one
  // that is still writing, or holds a line it has not ended, gets a moment,
  // and then the question goes to a new child.
  auto settled_by = reused ? std::min(deadline, ClaudeClock::now() + times_.unended_line) : deadline;
  if (auto read = read_what_was_written(child, settled_by, cancel, stopping_.get()); !read) {
    if (read.error().kind == ClaudeIoError::Kind::TimedOut && ClaudeClock::now() < deadline)
      return std::unexpected(ClaudeIoError{ClaudeIoError::Kind::Stopped, unended_line_text()});
    return std::unexpected(read.error());
  }
  if (auto written = write_user_message(child, message, ResultUse::Read); !written)
    return std::unexpected(written.error());
  child.owed = 1;
  auto answer = read_result(child, cancel, deadline, stopping_.get());
  if (answer) {
    child.owed = 0;
    if (auto cleared = write_user_message(child, "/clear", ResultUse::Drop); !cleared)
      return std::unexpected(cleared.error());
    child.owed = 1;
    return result_text(std::move(*answer));
  }
  if (answer.error().kind == ClaudeIoError::Kind::Cancelled) {
    child.results->drop_texts();  // the cancelled answer is never read
    if (auto cleared = write_user_message(child, "/clear", ResultUse::Drop); !cleared)
      return std::unexpected(cleared.error());
    child.owed += 1;  // the cancelled answer and the reply to "/clear"
  }
  return std::unexpected(answer.error());
}

std::expected<std::string, AskError> ClaudeRunner::ask(const std::string& system_prompt, const std::string& message,
                                                       const CancelTokenPtr& cancel) {
  auto token = cancel ? cancel : CancelToken::make();
  if (token->is_cancelled()) return std::unexpected(AskError::cancelled());
  SlotPtr slot;
  auto lock = lock_live_slot(system_prompt, slot, token.get());
  if (!lock) return std::unexpected(AskError::cancelled());
  const auto deadline = ClaudeClock::now() + times_.answer_timeout;
  for (int attempt = 1;; ++attempt) {
    if (stopping_->is_cancelled()) return std::unexpected(AskError::cancelled());
    if (!slot->child) {
      auto started = start_claude_process(settings_, system_prompt);
      if (!started)
        return std::unexpected(AskError::failed("Claude Code could not be started: " + started.error().message()));
      slot->child = std::move(*started);
    }
    slot->last_use = ClaudeClock::now();
    auto outcome = exchange(*slot->child, message, token, deadline);
    slot->last_use = ClaudeClock::now();
    if (outcome) return std::move(*outcome);
    auto& error = outcome.error();
    switch (error.kind) {
      case ClaudeIoError::Kind::Failed:
        return std::unexpected(AskError::failed(std::move(error.text)));
      case ClaudeIoError::Kind::Cancelled:
        return std::unexpected(AskError::cancelled());
      case ClaudeIoError::Kind::TimedOut:
        kill_child(std::move(slot->child));
        return std::unexpected(AskError::timed_out());
      case ClaudeIoError::Kind::Unreadable:
        // It may still be writing: the next question starts a new child.
        kill_child(std::move(slot->child));
        return std::unexpected(AskError::failed(std::move(error.text)));
      case ClaudeIoError::Kind::Stopped:
        kill_child(std::move(slot->child));
        if (attempt == 2 || ClaudeClock::now() >= deadline)
          return std::unexpected(AskError::failed("Claude Code stopped: " + error.text));
        break;
    }
  }
}

void ClaudeRunner::warm(const std::string& system_prompt) {
  SlotPtr slot;
  auto lock = lock_live_slot(system_prompt, slot, nullptr);
  if (!lock || slot->child || stopping_->is_cancelled()) return;
  if (auto started = start_claude_process(settings_, system_prompt)) slot->child = std::move(*started);
  slot->last_use = ClaudeClock::now();
}

void ClaudeRunner::stop_idle_processes() {
  std::map<std::string, SlotPtr> taken;
  {
    std::lock_guard lock(processes_lock_);
    stopping_->cancel();
    taken.swap(processes_);
  }
  for (auto& [prompt, slot] : taken) {
    std::lock_guard lock(slot->lock);
    slot->retired = true;
    stop_child(std::move(slot->child), times_.stop_grace);
  }
}

void ClaudeRunner::sweep() {
  std::vector<SlotPtr> slots;
  {
    std::lock_guard lock(processes_lock_);
    for (auto& [prompt, slot] : processes_) slots.push_back(slot);
  }
  auto now = ClaudeClock::now();
  for (auto& slot : slots) {
    std::unique_lock lock(slot->lock, std::try_to_lock);
    if (!lock || !slot->child || !slot->last_use) continue;
    if (now >= *slot->last_use && now - *slot->last_use >= times_.idle_limit)
      stop_child(std::move(slot->child), times_.stop_grace);
  }
}

void ClaudeRunner::sweep_loop(std::weak_ptr<ClaudeRunner> weak, std::chrono::milliseconds interval) {
  for (;;) {
    std::this_thread::sleep_for(interval);
    auto runner = weak.lock();
    if (!runner) return;
    runner->sweep();
  }
}

std::size_t ClaudeRunner::slot_count() {
  std::lock_guard lock(processes_lock_);
  return processes_.size();
}

bool ClaudeRunner::has_child(const std::string& system_prompt) {
  SlotPtr slot;
  {
    std::lock_guard lock(processes_lock_);
    auto found = processes_.find(system_prompt);
    if (found == processes_.end()) return false;
    slot = found->second;
  }
  std::lock_guard lock(slot->lock);
  return slot->child != nullptr;
}

}  // namespace speech

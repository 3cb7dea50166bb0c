// The fast model of one claude configuration: a pool of long-lived `claude`
// children, one per system prompt, each reused for every question with that
// prompt ("/clear" between questions). Shared by every space with equal
// settings; safe to call from any number of threads.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "claude/claude_child.h"
#include "claude/claude_settings.h"
#include "claude/fast_model.h"
#include "claude/slot_lock.h"

namespace speech {

// The runner's timers; tests shorten them.
struct RunnerTimes {
  std::chrono::milliseconds answer_timeout{30'000};  // one ask, from the moment its slot is held
  std::chrono::milliseconds idle_limit{600'000};     // a child idle this long is stopped by the sweeper
  std::chrono::milliseconds sweep_interval{30'000};
  std::chrono::milliseconds stop_grace{2'000};  // between closing a child's input and killing it
  // Before a question to a child that has answered before: how long it may
  // go on writing, or hold a line it has not ended, before a new child takes
  // the question.
  std::chrono::milliseconds unended_line{300};
};

class ClaudeRunner final : public FastModel, public std::enable_shared_from_this<ClaudeRunner> {
 public:
  // A runner with an empty pool; its sweeper thread "speech-claude-idle" holds
  // only a weak reference and ends once the runner is gone.
  static std::shared_ptr<ClaudeRunner> make(ClaudeSettings settings, RunnerTimes times = {});
  ~ClaudeRunner() override;

  std::expected<std::string, AskError> ask(const std::string& system_prompt, const std::string& message,
                                           const CancelTokenPtr& cancel) override;
  void warm(const std::string& system_prompt) override;

  // Empties the pool and stops every child. From then on the runner starts no
  // child: questions asked later, or waiting for an answer now, end as cancelled.
  void stop_idle_processes();

  const ClaudeSettings& settings() const { return settings_; }
  // Diagnostics: the number of slots, and whether a slot has a running child.
  std::size_t slot_count();
  bool has_child(const std::string& system_prompt);

  // Use `make`.
  ClaudeRunner(ClaudeSettings settings, RunnerTimes times);

 private:
  // One slot: the child for one system prompt.
  struct Slot {
    SlotLock lock;  // held for a whole ask, warm or stop; guards everything below
    std::unique_ptr<ClaudeChild> child;
    std::optional<ClaudeClock::time_point> last_use;
    bool retired = false;  // taken out of the pool; callers go back for a fresh slot
  };
  using SlotPtr = std::shared_ptr<Slot>;

  // The prompt's slot, made if need be; none once the runner is stopping.
  SlotPtr idle_process(const std::string& system_prompt);
  std::unique_ptr<ClaudeChild> evict_one_locked();
  std::unique_lock<SlotLock> lock_live_slot(const std::string& system_prompt, SlotPtr& slot, CancelToken* cancel);
  std::expected<std::string, ClaudeIoError> exchange(ClaudeChild& child, const std::string& message,
                                                     const CancelTokenPtr& cancel, ClaudeClock::time_point deadline);
  void sweep();
  static void sweep_loop(std::weak_ptr<ClaudeRunner> runner, std::chrono::milliseconds interval);

  const ClaudeSettings settings_;
  const RunnerTimes times_;
  // Lock order: processes_lock_ before a slot's lock, never the other way.
  std::mutex processes_lock_;  // guards processes_ and the decision to stop
  std::map<std::string, SlotPtr> processes_;
  // Cancelled once by stop_idle_processes, under processes_lock_; read anywhere.
  const CancelTokenPtr stopping_ = CancelToken::make();
};

}  // namespace speech

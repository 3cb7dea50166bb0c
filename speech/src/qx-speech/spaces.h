// The registry of spaces and the pool of claude runners that the Server keeps,
// and `resolve_space`, which gives each recording or learning request its
// terms and its fast model.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "claude/claude_runner.h"
#include "claude/claude_settings.h"
#include "common/json.h"
#include "qx-speech/test_settings.h"
#include "tidy/space_context.h"
#include "vocab/vocabulary.h"

namespace speech {

struct Server;

// A registered space: its vocabulary and the runner of its claude settings.
struct Space {
  Vocabulary vocabulary;
  std::shared_ptr<ClaudeRunner> runner;
};

// Space name → Space. Spaces stay until the process ends.
struct Spaces {
  std::mutex lock;  // guards by_name; never held with the running or runners locks
  std::map<std::string, Space> by_name;
};

// ClaudeKey text → shared ClaudeRunner. Runners are never removed.
struct Runners {
  std::mutex lock;  // guards by_key and stopping; never held with the running or spaces locks
  std::map<std::string, std::shared_ptr<ClaudeRunner>> by_key;
  bool stopping = false;  // set at exit: runners made later start no child
  // The timers every new runner gets (shortened only in test programs).
  RunnerTimes times = claude_runner_times();
};

// The runner for these settings, made on first use.
std::shared_ptr<ClaudeRunner> get_claude_runner(Server& server, const ClaudeSettings& settings);

// The settings a `claude` request value asks for, the Server's defaults filling
// what it leaves out.
ClaudeSettings claude_settings_from_json(const Server& server, const common::json::Value& claude);

// The request's space ("space" when it is a text, else "local"): a registered
// one, or the local vocabulary file with the default claude settings. Never fails.
SpaceContext resolve_space(Server& server, const common::json::Value& request);

// At exit: stops the claude processes of every runner in the pool, and keeps
// every runner, also one made later by a request still running, from starting more.
void stop_claude_processes(Server& server);

}  // namespace speech

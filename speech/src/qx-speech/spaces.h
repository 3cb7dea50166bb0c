// Placeholder owned by the claude area: the registry of spaces and the pool of
// claude runners that the Server keeps. That area replaces these types (and
// stop_claude_processes in spaces.cpp) with the real ones.
#pragma once

#include <mutex>

namespace speech {

struct Server;

// Space name → Space, under its lock.
struct Spaces {
  std::mutex lock;  // never held with the running or runners locks
};

// ClaudeKey text → shared ClaudeRunner, under its lock.
struct Runners {
  std::mutex lock;  // never held with the running or spaces locks
};

// At exit: stops the idle claude processes of every runner in the pool.
void stop_claude_processes(Server& server);

}  // namespace speech

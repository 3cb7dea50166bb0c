// How often a thread has woken: a thread that sleeps until it is woken gains
// none while nothing happens, one that polls gains one per poll.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace test_support {

// The calling thread's id, to be looked up by another thread.
inline pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The voluntary context switches of a thread of this process so far; nothing
// once the thread has ended, so that a thread that is gone never passes for
// one that sleeps.
inline std::optional<long> voluntary_context_switches(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  return std::nullopt;
}

// How often the thread woke during `span`; nothing when it had ended by the
// end of the span (or was never there).
inline std::optional<long> wakes_during(pid_t thread, std::chrono::milliseconds span) {
  auto before = voluntary_context_switches(thread);
  std::this_thread::sleep_for(span);
  auto after = voluntary_context_switches(thread);
  if (!before || !after) return std::nullopt;
  return *after - *before;
}

}  // namespace test_support

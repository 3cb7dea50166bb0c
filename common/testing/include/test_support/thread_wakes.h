// How often a thread has woken: a thread that sleeps until it is woken gains
// none while nothing happens, one that polls gains one per poll.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace test_support {

// The calling thread's id, to be looked up by another thread.
inline pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The voluntary context switches of a thread of this process so far; -1 when
// the thread is gone.
inline long voluntary_context_switches(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

}  // namespace test_support

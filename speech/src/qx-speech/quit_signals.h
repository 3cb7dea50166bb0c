// The signals that ask the service to end (SIGTERM from a logout, a
// supervisor or a parent's kill, SIGHUP from a closed terminal, SIGINT from
// Ctrl-C), taken as the end of input: the main loop watches a descriptor
// that becomes readable when one arrives, so that the way out removes the
// load marks and stops the `claude` children before the process ends by
// that signal.
#pragma once

#include "common/unique_fd.h"

namespace speech {

// Made by main before any thread starts: the signals are blocked in every
// thread of the process from then on (children get an empty mask back).
class QuitSignals {
 public:
  // Blocks the signals and opens the descriptor; without one (the system
  // refuses a signalfd) they keep their default action.
  static QuitSignals block();

  // Readable once one of the signals is pending; -1 when there is none.
  int descriptor() const { return fd_.get(); }

  // Ends the process by the signal that asked it to end, as its sender
  // expects to see it end; with none taken, with status 0.
  [[noreturn]] void end_by_signal();

 private:
  explicit QuitSignals(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;
};

}  // namespace speech

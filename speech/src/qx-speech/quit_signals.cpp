/*
 * Turns SIGTERM, SIGINT and SIGHUP into a readable descriptor, and later ends the process by the
 * one that arrived. Blocking comes first, while there is one thread, because new threads inherit
 * its mask.
 */
#include "qx-speech/quit_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace speech {
namespace {

sigset_t quit_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

QuitSignals QuitSignals::block() {
  sigset_t set = quit_set();
  common::UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  // Blocked only once the descriptor exists; otherwise the signals would stay pending with nothing
  // to read them.
  if (fd) ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return QuitSignals(std::move(fd));
}

void QuitSignals::end_by_signal() {
  signalfd_siginfo info{};
  int signal = 0;
  if (fd_ && ::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    signal = static_cast<int>(info.ssi_signo);
  if (signal != 0) {
    // While blocked, a raised signal would only stay pending, so the default action is restored
    // and the signal unblocked first.
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
  }
  // Reached when no signal was read, or if raising it did not end the process: SIGTERM, 15, then
  // gives 143.
  std::_Exit(signal == 0 ? 0 : 128 + signal);
}

}  // namespace speech

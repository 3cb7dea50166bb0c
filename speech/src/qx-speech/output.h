// The output lock over standard output: every reply and event leaves through
// it as one whole line, so lines written by different threads never interleave.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "qx-speech/adaptive_mutex.h"

namespace speech {

// Lines are written one batch at a time: a thread that finds another one
// writing leaves its line for that writer, which takes every line that has
// gathered along before it lets go; lines stay whole and in the order they
// were handed in, and a busy service makes one write for many replies. While
// the main loop works through lines it has already read, lines wait in memory
// (up to 64 KiB) and leave together when it has read them all.
class Output {
 public:
  explicit Output(int fd = STDOUT_FILENO) : fd_(fd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes the value's compact JSON text and a line feed, flushed at once.
  // Write errors (a reader that has gone) are ignored: the line is lost.
  void send_line(const common::json::Value& value);
  // The same for a line already written as text, with its line feed. A line
  // handed over whole is kept as it is when no other line waits, not copied.
  void send_text(std::string_view line);
  void send_text(std::string&& line);
  // Adds a line (with its line feed) behind the others without writing it;
  // `flush` writes what waits.
  void enqueue(std::string&& line);
  void flush();

  // The main loop, after a read that brought lines: lines wait until release.
  void hold();
  // The main loop, before it waits for input: writes what waits.
  void release();

  // Flushes what waits and drops every later line: once the service stops
  // serving, requests still running and status events are not answered.
  void close();

 private:
  // Writes what has gathered until nothing is left; `guard` holds lock_,
  // which is let go during each write.
  void drain(std::unique_lock<AdaptiveMutex>& guard);
  void write_all(std::string_view bytes);
  // With lock_ held: `line` joins what waits, unless the output is closed.
  void add_pending(std::string&& line);

  AdaptiveMutex lock_;  // the output lock `out`; no other lock is taken while it is held
  std::condition_variable_any drained_;
  std::string pending_;   // lines not yet written, guarded by lock_
  bool writing_ = false;  // a thread is writing a batch; guarded by lock_
  bool held_ = false;     // lines wait for release(); guarded by lock_
  bool closed_ = false;   // guarded by lock_
  int fd_;
};

}  // namespace speech

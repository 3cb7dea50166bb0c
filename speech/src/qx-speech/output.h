// The output lock over standard output: every reply and event leaves through
// it as one whole line, so lines written by different threads never interleave.
#pragma once

#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"

namespace speech {

class Output {
 public:
  explicit Output(int fd = STDOUT_FILENO) : fd_(fd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes the value's compact JSON text and a line feed, flushed at once.
  // Write errors (a reader that has gone) are ignored: the line is lost.
  void send_line(const common::json::Value& value);

  // Like send_line, but the line may wait in memory until flush() or the next
  // send_line: for a reader that knows more lines follow at once.
  void send_line_deferred(const common::json::Value& value);
  void flush();

  // Flushes what waits and drops every later line: once the service stops
  // serving, requests still running and status events are not answered.
  void close();

 private:
  void write_all(std::string_view bytes);  // lock_ held

  std::mutex lock_;      // the output lock `out`; no other lock is taken while it is held
  std::string pending_;  // deferred lines, guarded by lock_
  bool closed_ = false;  // guarded by lock_
  int fd_;
};

}  // namespace speech

// The order of replies. A line that is not JSON is answered with a reply
// that carries no id, which a client can tie to its line only by order: that
// reply leaves before any reply to a later line. Request threads read their
// own lines, so the main loop numbers each line it reads, and a reply leaves
// only once every earlier line has been read (its request entered in the
// table of running requests, or answered as not JSON). Threads read their
// lines within microseconds of their start, so replies seldom wait; those
// that do leave as soon as the last earlier line has been read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qx-speech/adaptive_mutex.h"
#include "qx-speech/output.h"

namespace speech {

// Part of the Server, beside the Output it writes to; the main loop numbers
// lines and waits, request threads (and the main loop) report lines read
// and send replies.
class ReplyOrder {
 public:
  explicit ReplyOrder(Output& out) : out_(out) {}

  // The main loop: the number of the next line it has read, from 0 on.
  std::uint64_t number_line() { return next_++; }
  // The line has been read; each numbered line is reported once.
  void line_read(std::uint64_t line);
  // Writes the reply line (with its line feed) to `line` once every earlier
  // line has been read.
  void send(std::uint64_t line, std::string text);
  // The main loop: returns once every line numbered so far has been read.
  void wait_all_read();

 private:
  Output& out_;
  std::uint64_t next_ = 0;                     // the main loop's alone
  std::atomic<std::uint64_t> read_below_{0};   // every line below it has been read
  AdaptiveMutex lock_;                         // guards the members below; taken before the output lock
  std::vector<std::uint64_t> read_ahead_;      // a min-heap of lines read while an earlier one was not
  std::map<std::uint64_t, std::string> held_;  // replies waiting for earlier lines, by line
  std::optional<std::uint64_t> awaited_;       // the line count the main loop waits for
  std::condition_variable_any all_read_;
};

// One line's place in the order, given to the thread that reads it: reports
// the line read when `read` is called or, on every other path, when it is
// dropped. A ticket without a line (a request run directly) sends at once.
class LineTicket {
 public:
  LineTicket(ReplyOrder* order, std::uint64_t line) : order_(order), line_(line) {}
  LineTicket(LineTicket&& other) noexcept : order_(other.order_), line_(other.line_), unread_(other.unread_) {
    other.unread_ = false;
  }
  LineTicket& operator=(LineTicket&&) = delete;
  LineTicket(const LineTicket&) = delete;
  ~LineTicket() { read(); }

  void read() {
    if (unread_ && order_) order_->line_read(line_);
    unread_ = false;
  }
  // The line's one reply.
  void send(Output& out, std::string text) {
    if (order_) {
      order_->send(line_, std::move(text));
    } else {
      out.send_text(std::move(text));
    }
  }

 private:
  ReplyOrder* order_;
  std::uint64_t line_;
  bool unread_ = true;
};

}  // namespace speech

// Reads a descriptor line by line through one growing buffer, in time linear
// in what it reads however long a line is.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "common/unique_fd.h"

namespace common {

// Owns its descriptor. Used by one thread at a time; it may be moved to
// another thread between calls.
class LineReader {
 public:
  struct Options {
    std::size_t read_size = 8192;  // bytes asked of each read
    // Also drop a carriage return before the line feed.
    bool strip_carriage_return = true;
    // Longest line accepted, in bytes before its line feed; a longer one
    // fails next() with line_too_long() as soon as it is seen. A reader
    // with a limit that meets a line longer than its buffer grows the buffer
    // to this and one read, once (only the bytes read into it are touched).
    std::size_t max_line = std::numeric_limits<std::size_t>::max();
    // Once a line has been taken, a buffer grown beyond this for it is given
    // back (the next long line grows a new one).
    std::size_t keep_at_most = std::numeric_limits<std::size_t>::max();
    // A descriptor (not owned) that each read waits on beside the input:
    // once it is readable, next() fails with woken() instead of reading. The
    // lines already read are handed out first.
    int wake = -1;
  };

  // The error of a line longer than Options::max_line (std::errc::message_size).
  static std::error_code line_too_long() { return std::make_error_code(std::errc::message_size); }
  // The error of a read ended by Options::wake (std::errc::interrupted).
  static std::error_code woken() { return std::make_error_code(std::errc::interrupted); }

  explicit LineReader(UniqueFd fd) : LineReader(std::move(fd), Options{}) {}
  LineReader(UniqueFd fd, Options options);

  // The next line without its line end, as a view that lasts until the next
  // call. A last line without a line feed counts too (kept as it is); nothing
  // at the end of the input; the read's error when it fails, or
  // line_too_long(), after which the reader holds none of that line's bytes
  // and is not to be read on (the rest of the line would come as a line).
  std::expected<std::optional<std::string_view>, std::error_code> next();
  // As next(), with the line's bytes writable until the next call, for a
  // reader that decodes the line in place.
  std::expected<std::optional<std::span<char>>, std::error_code> next_writable();

  // The line handed out last was the input's last bytes, with no line feed
  // after them: the writer ended inside a line.
  bool last_line_unended() const { return last_unended_; }
  // True when a whole further line is already buffered, so that next() will
  // not read.
  bool has_buffered_line() const;
  // The size of the buffer the reader holds now.
  std::size_t buffer_size() const { return size_; }
  // The bytes read and not yet handed out as lines (from a hook before a
  // read: the start of a line whose end has not come yet).
  std::size_t unread_size() const { return end_ - begin_; }
  // Runs before each read that may block (for example to flush replies).
  void before_read(std::function<void()> hook) { before_read_ = std::move(hook); }

 private:
  std::optional<std::string_view> take_line(std::size_t line_feed);
  void move_to_buffer_of(std::size_t size);
  void make_room();
  void give_back_grown_buffer();
  std::unexpected<std::error_code> too_long();
  bool wait_unless_woken();

  UniqueFd fd_;
  Options options_;
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;     // of buffer_
  std::size_t begin_ = 0;    // start of the first unread line
  std::size_t scanned_ = 0;  // [begin_, scanned_) holds no line feed
  std::size_t end_ = 0;      // end of the bytes read
  std::function<void()> before_read_;
  bool last_unended_ = false;
};

}  // namespace common

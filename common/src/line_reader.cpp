#include "common/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/last_error.h"

namespace common {

LineReader::LineReader(UniqueFd fd, Options options)
    : fd_(std::move(fd)),
      options_(options),
      buffer_(std::make_unique_for_overwrite<char[]>(options.read_size)),
      size_(options.read_size) {}

std::optional<std::string_view> LineReader::take_line(std::size_t line_feed) {
  std::string_view line(buffer_.get() + begin_, line_feed - begin_);
  if (options_.strip_carriage_return && line.ends_with('\r')) line.remove_suffix(1);
  begin_ = scanned_ = line_feed + 1;
  return line;
}

// A buffer of `size` bytes that starts with the unread bytes. Its bytes are
// not cleared: only what is read into it is ever touched.
void LineReader::move_to_buffer_of(std::size_t size) {
  std::size_t unread = end_ - begin_;
  auto fresh = std::make_unique_for_overwrite<char[]>(size);
  std::memcpy(fresh.get(), buffer_.get() + begin_, unread);
  buffer_ = std::move(fresh);
  size_ = size;
  scanned_ -= begin_;
  end_ = unread;
  begin_ = 0;
}

// Keeps read_size bytes free after end_: moves the unread bytes to the front
// when that frees enough, otherwise doubles the buffer, but never beyond the
// longest accepted line and one read. Each byte is moved a bounded number of
// times on average, so long lines cost linear time. A reader with a limit
// grows its buffer once, to that size: only what is read into it is
// touched, and no chain of ever larger buffers is left to the allocator.
void LineReader::make_room() {
  if (size_ - end_ >= options_.read_size) return;
  std::size_t unread = end_ - begin_;
  const bool limited = options_.max_line != std::numeric_limits<std::size_t>::max();
  std::size_t grown = limited ? options_.max_line + options_.read_size : size_ * 2;
  if (begin_ > 0 && size_ - unread >= options_.read_size && begin_ >= unread) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, unread);
    scanned_ -= begin_;
    end_ = unread;
    begin_ = 0;
  } else {
    move_to_buffer_of(std::max(grown, unread + options_.read_size));
  }
}

// Between lines: the unread bytes (the start of the next line, at most one
// read's worth unless a long line is already arriving) move to a buffer of
// the usual size.
void LineReader::give_back_grown_buffer() {
  if (size_ <= options_.keep_at_most || end_ - begin_ > options_.read_size) return;
  move_to_buffer_of(options_.read_size);
}

// Waits until the input can be read; false once the wake descriptor is
// readable first. A poll that fails leaves the read to meet the error.
bool LineReader::wait_unless_woken() {
  if (options_.wake < 0) return true;
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {options_.wake, POLLIN, 0}};
  for (;;) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    return ready < 0 || (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) == 0;
  }
}

std::expected<std::optional<std::string_view>, std::error_code> LineReader::next() {
  give_back_grown_buffer();
  last_unended_ = false;
  for (;;) {
    const void* found = std::memchr(buffer_.get() + scanned_, '\n', end_ - scanned_);
    if (found) {
      auto line_feed = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.get());
      if (line_feed - begin_ > options_.max_line) return too_long();
      return take_line(line_feed);
    }
    scanned_ = end_;
    if (end_ - begin_ > options_.max_line) return too_long();
    if (begin_ == end_) begin_ = scanned_ = end_ = 0;
    make_room();
    if (before_read_) before_read_();
    if (!wait_unless_woken()) return std::unexpected(woken());
    ssize_t n = ::read(fd_.get(), buffer_.get() + end_, options_.read_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) {
      if (begin_ == end_) return std::nullopt;
      std::string_view last(buffer_.get() + begin_, end_ - begin_);
      begin_ = scanned_ = end_;
      last_unended_ = true;
      return last;
    }
    end_ += static_cast<std::size_t>(n);
  }
}

std::expected<std::optional<std::span<char>>, std::error_code> LineReader::next_writable() {
  auto line = next();
  if (!line) return std::unexpected(line.error());
  if (!*line) return std::nullopt;
  // The line lies in the buffer this reader owns.
  char* start = buffer_.get() + ((*line)->data() - buffer_.get());
  return std::span<char>(start, (*line)->size());
}

// Drops what was read and the grown buffer: an overlong line leaves nothing held.
std::unexpected<std::error_code> LineReader::too_long() {
  buffer_ = std::make_unique_for_overwrite<char[]>(options_.read_size);
  size_ = options_.read_size;
  begin_ = scanned_ = end_ = 0;
  return std::unexpected(line_too_long());
}

bool LineReader::has_buffered_line() const {
  return std::memchr(buffer_.get() + scanned_, '\n', end_ - scanned_) != nullptr;
}

}  // namespace common

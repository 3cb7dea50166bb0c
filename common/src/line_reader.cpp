#include "common/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/last_error.h"

namespace common {

LineReader::LineReader(UniqueFd fd, Options options)
    : fd_(std::move(fd)), options_(options), buffer_(options.read_size) {}

std::optional<std::string_view> LineReader::take_line(std::size_t line_feed) {
  std::string_view line(buffer_.data() + begin_, line_feed - begin_);
  if (options_.strip_carriage_return && line.ends_with('\r')) line.remove_suffix(1);
  begin_ = scanned_ = line_feed + 1;
  return line;
}

// Keeps read_size bytes free after end_: moves the unread bytes to the front
// when that frees enough, otherwise doubles the buffer, but never beyond the
// longest accepted line and one read. Each byte is moved a bounded number of
// times on average, so long lines cost linear time.
void LineReader::make_room() {
  if (buffer_.size() - end_ >= options_.read_size) return;
  std::size_t unread = end_ - begin_;
  std::size_t doubled = buffer_.size() * 2;
  if (options_.max_line < doubled - options_.read_size) doubled = options_.max_line + options_.read_size;
  if (begin_ > 0 && buffer_.size() - unread >= options_.read_size && begin_ >= unread) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, unread);
  } else if (begin_ > 0) {
    std::vector<char> grown(std::max(doubled, unread + options_.read_size));
    std::memcpy(grown.data(), buffer_.data() + begin_, unread);
    buffer_ = std::move(grown);
  } else {
    buffer_.resize(std::max(doubled, end_ + options_.read_size));
  }
  scanned_ -= begin_;
  end_ = unread;
  begin_ = 0;
}

std::expected<std::optional<std::string_view>, std::error_code> LineReader::next() {
  for (;;) {
    const void* found = std::memchr(buffer_.data() + scanned_, '\n', end_ - scanned_);
    if (found) {
      auto line_feed = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
      if (line_feed - begin_ > options_.max_line) return too_long();
      return take_line(line_feed);
    }
    scanned_ = end_;
    if (end_ - begin_ > options_.max_line) return too_long();
    if (begin_ == end_) begin_ = scanned_ = end_ = 0;
    make_room();
    if (before_read_) before_read_();
    ssize_t n = ::read(fd_.get(), buffer_.data() + end_, options_.read_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) {
      if (begin_ == end_) return std::nullopt;
      std::string_view last(buffer_.data() + begin_, end_ - begin_);
      begin_ = scanned_ = end_;
      return last;
    }
    end_ += static_cast<std::size_t>(n);
  }
}

// Drops what was read and the grown buffer: an overlong line leaves nothing held.
std::unexpected<std::error_code> LineReader::too_long() {
  std::vector<char>(options_.read_size).swap(buffer_);
  begin_ = scanned_ = end_ = 0;
  return std::unexpected(line_too_long());
}

bool LineReader::has_buffered_line() const {
  return std::memchr(buffer_.data() + scanned_, '\n', end_ - scanned_) != nullptr;
}

}  // namespace common

#include "common/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace common {
namespace {

// Everything the reader hands out for `input`, written to a pipe in one go
// by another thread, and the error that ended it, if any.
std::vector<std::string> lines_of(const std::string& input, LineReader::Options options = {},
                                  std::error_code* error = nullptr) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([fd = fds[1], &input] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  LineReader reader(UniqueFd(fds[0]), options);
  std::vector<std::string> out;
  for (;;) {
    auto line = reader.next();
    if (!line && error) *error = line.error();
    if (!line || !*line) break;
    out.emplace_back(**line);
  }
  writer.join();
  return out;
}

TEST(LineReader, SplitsLinesAsTheyEnd) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string input;
    Lines lines;
  };
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {"", {}},
      {"one\ntwo\n", {"one", "two"}},
      {"crlf\r\nlast without end", {"crlf", "last without end"}},
      {"\n\n", {"", ""}},
      {"bare cr at the end\r", {"bare cr at the end\r"}},
      {nul + "\n", {nul}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines_of(c.input), c.lines) << c.input;
  EXPECT_EQ(lines_of("keep\r\n", {.read_size = 8192, .strip_carriage_return = false}), Lines{"keep\r"});
}

TEST(LineReader, LongLinesAndSmallReadsCarryOverWhole) {
  std::string long_line(3'000'000, 'x');
  long_line[1'234'567] = 'y';
  std::string medium(5000, 'm');
  std::string input = "short\n" + long_line + "\n" + medium + "\n" + medium + "\n" + medium + "\ntail";
  for (std::size_t read_size : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
    auto lines = lines_of(read_size == 1 ? "ab\ncd\n" : input, {.read_size = read_size});
    if (read_size == 1) {
      EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cd"}));
      continue;
    }
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], long_line);
    EXPECT_EQ(lines[4], medium);
    EXPECT_EQ(lines[5], "tail");
  }
}

TEST(LineReader, ALineOverTheLimitEndsReadingAsSoonAsItIsSeen) {
  using Lines = std::vector<std::string>;
  const LineReader::Options options{.read_size = 7, .max_line = 10};
  struct Case {
    std::string input;
    Lines lines;
    bool too_long;
  };
  const Case cases[] = {
      {"0123456789\nnext\n", {"0123456789", "next"}, false},
      {"short\n0123456789A\nnever\n", {"short"}, true},
      {"0123456789\r\n", {}, true},  // the carriage return counts
      {"last without end 0123456789", {}, true},
      {"last 56789", {"last 56789"}, false},
  };
  for (const Case& c : cases) {
    std::error_code error;
    EXPECT_EQ(lines_of(c.input, options, &error), c.lines) << c.input;
    EXPECT_EQ(error == LineReader::line_too_long(), c.too_long) << c.input;
  }
}

// A reader that met one long line does not hold a buffer of its size for
// good; without the option it keeps the grown buffer for the next one.
TEST(LineReader, GivesBackABufferGrownForALongLineOnceItIsTaken) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string input = std::string(1 << 20, 'x') + "\nshort\nlast\n";
  std::thread writer([fd = fds[1], &input] {
    for (std::string_view rest = input; !rest.empty();) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  LineReader reader(UniqueFd(fds[0]), {.read_size = 4096, .keep_at_most = 64 * 1024});
  auto line = reader.next();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ((*line)->size(), std::size_t{1} << 20);
  EXPECT_GE(reader.buffer_size(), std::size_t{1} << 20);
  line = reader.next();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "short");
  EXPECT_LE(reader.buffer_size(), 64u * 1024);
  line = reader.next();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "last");
  writer.join();
}

TEST(LineReader, AnEndlessLineFailsWithoutWaitingForItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd write_end(fds[1]);
  const std::string piece(64 * 1024, 'x');  // the pipe holds this much without a reader
  ASSERT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  LineReader reader(UniqueFd(fds[0]), {.max_line = 40'000});
  auto line = reader.next();  // the write end stays open: only the limit ends the wait
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error(), LineReader::line_too_long());
}

TEST(LineReader, TellsALastLineThatTheInputEndedInside) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "whole\ncut", 9), 9);
  ::close(fds[1]);
  LineReader reader{UniqueFd(fds[0])};
  EXPECT_EQ(**reader.next(), "whole");
  EXPECT_FALSE(reader.last_line_unended());
  EXPECT_EQ(**reader.next(), "cut");
  EXPECT_TRUE(reader.last_line_unended());
  EXPECT_FALSE(reader.next().value());
}

// The lines read before the wake descriptor became readable are handed out;
// then the reader reads no more, though the input has more to give.
TEST(LineReader, AReadableWakeDescriptorEndsTheReading) {
  int input[2], wake[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
  UniqueFd input_end(input[1]), wake_read(wake[0]), wake_write(wake[1]);
  ASSERT_EQ(::write(input[1], "one\ntwo\npart", 12), 12);
  LineReader reader(UniqueFd(input[0]), {.wake = wake[0]});
  EXPECT_EQ(**reader.next(), "one");
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  ASSERT_EQ(::write(input[1], "\nthree\n", 7), 7);
  EXPECT_EQ(**reader.next(), "two");
  auto woken = reader.next();
  ASSERT_FALSE(woken.has_value());
  EXPECT_EQ(woken.error(), LineReader::woken());
}

TEST(LineReader, AReadErrorIsReported) {
  LineReader reader(UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  auto line = reader.next();
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace common

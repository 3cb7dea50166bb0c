/*
 * Checks how computer_name chooses and tidies the computer's name, with a table of cases run by
 * one loop. Each case gets its own temporary folder with its own hostname file and script, so the
 * real computer's name plays no part. Cases with a file also have a script that prints another
 * name, so a wrong fallback shows up as "from-program".
 */
#include "host/computer_name.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/temp_folder.h"

namespace shell {
namespace {

using test_support::TempFolder;
using test_support::write_text;

struct NameCase {
  const char* what;
  std::optional<std::string> file;  // absent: no hostname file
  std::string program;              // the fake hostname's script body; empty: no program
  std::string expected;
};

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ComputerName, TakesTheFileThenTheProgramThenTheFallback) {
  const std::string kPrintsName = "printf '  from-program \\n'";
  // The C1 literal is split because "b" would otherwise be read as another hex digit of \x9f. In
  // "cut after dropping", 61 letters follow a control character: cutting first would leave 59
  // letters, not 60. Control characters alone give an empty name, whereas white space alone moves
  // on to the program.
  const NameCase cases[] = {
      {"trailing newline", "desk\n", kPrintsName, "desk"},
      {"several lines", " one\ntwo\r\nthree \n", kPrintsName, "onetwothree"},
      {"only control characters: empty, no fallback", "\x01\x02\x7f\n", kPrintsName, ""},
      {"C1 controls dropped",
       "a\xc2\x85\xc2\x9f"
       "b",
       kPrintsName, "ab"},
      {"60 characters, not bytes", repeated("\xc3\xa9", 70), kPrintsName, repeated("\xc3\xa9", 60)},
      {"cut after dropping", "\x01" + repeated("x", 61), kPrintsName, repeated("x", 60)},
      {"missing file", std::nullopt, kPrintsName, "from-program"},
      {"white space only", " \u3000\n\t", kPrintsName, "from-program"},
      {"not UTF-8", "desk\xff", kPrintsName, "from-program"},
      {"program output made valid", std::nullopt, "printf 'ab\\377'", "ab\xef\xbf\xbd"},
      {"program exits 1", std::nullopt, "printf 'name'; exit 1", "This computer"},
      {"program prints nothing", std::nullopt, "exit 0", "This computer"},
      {"no program", std::nullopt, "", "This computer"},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    // The program's path starts as one that does not exist, and is replaced only when the case has
    // a script.
    ComputerNameSources sources{.hostname_file = dir / "hostname", .hostname_program = (dir / "no-such").string()};
    if (c.file) write_text(sources.hostname_file, *c.file);
    if (!c.program.empty()) {
      sources.hostname_program = (dir / "hostname-program").string();
      write_text(sources.hostname_program, "#!/bin/sh\n" + c.program + "\n");
      std::filesystem::permissions(sources.hostname_program, std::filesystem::perms::owner_all);
    }
    EXPECT_EQ(computer_name(sources), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace shell

#include "engine/tokens_file.h"

#include <gtest/gtest.h>

namespace speech {
namespace {

TEST(TokensFile, AcceptsWhatTheLibraryReadsAndRefusesWhatEndsIt) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  const Case cases[] = {
      {"<blank> 0\n<sos> 1\n", true},
      {"", true},
      {"a 1\n\n   \nb 2", true},  // blank lines
      {"a 1\r\nb 2\r\n", true},   // CRLF
      {"  a\t1  \n", true},       // blanks around the fields
      {"a +5\nb -5\n", true},     // signed numbers
      {"7\n", true},              // a number alone
      {"word\n", true},           // a symbol alone: the library warns and goes on
      {std::string_view("b\0 2\n", 5), true},
      {"a 1\nx 5 6\n", false},  // a third field
      {"x y\n", false},         // no number
      {"zz 2.5\n", false},      // trailing characters
      {"zz 5x\n", false},
      {"zz 5\xc2\xa0\n", false},    // a blank the library does not skip
      {"a 1\rb 2\n", false},        // a lone carriage return joins two lines
      {"zz 99999999999\n", false},  // beyond a 32-bit number
      {"zz -\n", false},
      {"zz +-5\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_tokens_text(c.text).has_value(), c.accepted) << c.text;
  EXPECT_EQ(check_tokens_text("a 1\nb\nc d e\n").error().reason, "line 3 is not a token and its number");
}

}  // namespace
}  // namespace speech

#include "common/unicode.h"

#include <gtest/gtest.h>

#include <vector>

namespace u = common::unicode;

TEST(Unicode, ValidatesUtf8) {
  const std::pair<const char*, bool> cases[] = {
      {"plain", true},
      {"h\xC3\xA9llo", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},
      {"\xC0\xAF", false},      // overlong
      {"\xED\xA0\x80", false},  // surrogate
      {"\xFF", false},
      {"\xED\x9F\xBF", true},
      {"\xEE\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},  // around the surrogates, the last
      {"\xE0\x9F\xBF", false},
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"sixteen bytes ok\xC3", false},
      {"sixteen bytes ok\xC3\xA9 and more text", true},
  };
  for (auto [text, valid] : cases) EXPECT_EQ(u::is_valid_utf8(text), valid) << text;
}

TEST(Unicode, Properties) {
  EXPECT_TRUE(u::is_white_space(U'\u3000'));
  EXPECT_TRUE(u::is_white_space(U'\u00A0'));
  EXPECT_FALSE(u::is_white_space(U'\u200B'));
  EXPECT_TRUE(u::is_alphabetic(U'中'));
  EXPECT_FALSE(u::is_alphabetic(U'1'));
  EXPECT_TRUE(u::is_alphanumeric(U'1'));
  EXPECT_TRUE(u::is_lowercase(U'é'));
  EXPECT_FALSE(u::is_lowercase(U'É'));
}

TEST(Unicode, ControlCharactersAreExactlyC0DeleteAndC1) {
  for (char32_t c : {U'\0', U'\t', U'\x1F', U'\x7F', U'\x80', U'\x85', U'\x9F'})
    EXPECT_TRUE(u::is_control(c)) << static_cast<std::uint32_t>(c);
  // Format and separator characters are not controls.
  for (char32_t c : {U' ', U'~', U'\xA0', U'\u200B', U'\u2028', U'\uFEFF', U'\U0010FFFF'})
    EXPECT_FALSE(u::is_control(c)) << static_cast<std::uint32_t>(c);
}

TEST(Unicode, LowerCasesTrimsAndCounts) {
  EXPECT_EQ(u::to_lower("Hello ÉCOLE İ"), "hello école i̇");
  EXPECT_EQ(u::to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(u::to_upper("post ſ ß ﬆ"), "POST S SS ST");
  EXPECT_EQ(u::trim("\u3000 a b\t\n"), "a b");
  EXPECT_EQ(u::trim("   "), "");
  EXPECT_EQ(u::trim("\u2005\xff a\u0085\xc3 \u00a0"), "\xff a\u0085\xc3");  // ill-formed bytes are kept
  EXPECT_EQ(u::trim("\n\u3000x"), "x");
  EXPECT_EQ(u::code_point_count("中文a"), 3u);
  EXPECT_EQ(u::utf16_length("a中😀"), 4u);
  // The ASCII runs are stepped over in words: long mixed texts, ends of every alignment.
  const std::string mixed = std::string(21, 'a') + "中" + std::string(9, 'b') + "😀\xff" + std::string(13, 'c');
  for (std::size_t from = 0; from < 12; ++from) {
    std::string_view text = std::string_view(mixed).substr(from);
    EXPECT_EQ(u::code_point_count(text), u::to_code_points(text).size()) << from;
    EXPECT_EQ(u::skip_ascii(text, 0), 21 - from) << from;
    EXPECT_EQ(u::utf16_length(text), 21 - from + 1 + 9 + 2 + 1 + 13) << from;
  }
  EXPECT_FALSE(u::is_valid_utf8(mixed));
  EXPECT_TRUE(u::is_valid_utf8(mixed.substr(0, 37) + mixed.substr(38)));
  EXPECT_GT(u::utf16_length(mixed, 5), 5u);  // counting stops past the limit
  EXPECT_LT(u::utf16_length(mixed, 5), 10u);
  EXPECT_EQ(u::utf16_length(mixed, 1000), u::utf16_length(mixed));
  EXPECT_EQ(u::to_utf8(u::to_code_points("a中😀")), "a中😀");
}

// Forwards and back the cursor meets the same characters at the same offsets;
// each ill-formed sequence is one U+FFFD.
TEST(Utf8Cursor, StepsOverWholeCharactersBothWays) {
  struct Case {
    std::string_view text;
    std::u32string characters;
    std::vector<std::size_t> starts;
  };
  const Case cases[] = {
      {"", U"", {}},
      {"a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", U"a\u00E9\u4E2D\U0001F600", {0, 1, 3, 6}},
      {"\xFF"
       "a",
       U"\uFFFDa",
       {0, 1}},
      {"a\xE2\x82", U"a\uFFFD", {0, 1}},
      {"\xED\xA0\x80!", U"\uFFFD\uFFFD\uFFFD!", {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    std::u32string forwards, backwards;
    std::vector<std::size_t> starts, back_starts;
    for (u::Utf8Cursor cursor(c.text); !cursor.done();) {
      starts.push_back(cursor.position());
      forwards += cursor.next();
    }
    for (u::Utf8Cursor cursor(c.text, c.text.size()); !cursor.at_start();) {
      backwards.insert(backwards.begin(), cursor.previous());
      back_starts.insert(back_starts.begin(), cursor.position());
    }
    EXPECT_EQ(forwards, c.characters) << c.text;
    EXPECT_EQ(starts, c.starts) << c.text;
    EXPECT_EQ(backwards, c.characters) << c.text;
    EXPECT_EQ(back_starts, c.starts) << c.text;
  }
}

TEST(Unicode, IllFormedBytesBecomeReplacementCharacters) {
  using common::unicode::to_valid_utf8;
  EXPECT_EQ(to_valid_utf8("/opt/caf\xc3\xa9"), "/opt/caf\xc3\xa9");
  EXPECT_EQ(to_valid_utf8("/opt/\xff/x"), "/opt/\xef\xbf\xbd/x");
  EXPECT_EQ(to_valid_utf8("\xe2\x82"), "\xef\xbf\xbd");
}

/*
 * Tables of inputs and expected results pin down the text helpers: the edges of the CJK ranges,
 * the clean-up of white space and punctuation, the joining of pieces and the splitting of
 * hotwords.
 */
#include "text/text_helpers.h"

#include <gtest/gtest.h>

namespace speech {
namespace {

// Cases sit on both sides of range edges, such as U+4DBF inside and U+4DC0 outside. Kana and
// Hangul count as not CJK here.
TEST(TextHelpers, ContainsCjkOnlyForTheFourIdeographRanges) {
  struct Case {
    std::string text;
    bool cjk;
  } cases[] = {
      {"", false},          {"かな", false},   {"한글", false},      {"中", true},
      {"\U00020000", true}, {"abc 中", true},  {"\u33FF", false},    {"\u3400", true},
      {"\u4DBF", true},     {"\u4DC0", false}, {"\u9FFF", true},     {"\uF900", true},
      {"\uFAFF", true},     {"\uFB00", false}, {"\U000323AF", true}, {"\U000323B0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(contains_cjk(c.text), c.cjk) << c.text;
}

TEST(TextHelpers, CleanPieceCollapsesSpaceAndDropsLeadingPunctuation) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {", hello", "hello"},   {"。你好", "你好"},  {"  a   b  ", "a b"},
      {"hello, ", "hello,"},  {"!?", ""},          {"", ""},
      {"，、；：？！x", "x"}, {" . , a.b", "a.b"}, {"a\u3000\u00A0b", "a b"},
      {"\t\nhi\r\n", "hi"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_piece(c.in), c.out) << c.in;
}

// The "é" case shows that a letter outside ASCII is no word-like end; " world" keeps its own space
// and gets no second one.
TEST(TextHelpers, JoinPiecesSpacesOnlyBetweenWordLikeEnds) {
  struct Case {
    std::vector<std::string> pieces;
    std::string joined;
  } cases[] = {
      {{"hello", "world"}, "hello world"},
      {{"你好", "world"}, "你好world"},
      {{"hello.", "World"}, "hello. World"},
      {{"hello.", "你好"}, "hello.你好"},
      {{"a", "", "b"}, "a b"},
      {{"hello", " world"}, "hello world"},
      {{"x", ",y"}, "x,y"},
      {{"é", "a"}, "éa"},
      {{"9", "9"}, "9 9"},
      {{"ok;", "1"}, "ok; 1"},
      {{"", "", ""}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(join_pieces(c.pieces), c.joined) << c.joined;
}

TEST(TextHelpers, HotwordWordsTrimsAndSkips) {
  std::vector<std::string_view> words = hotword_words("don't 'quoted' - x x-ray 中");
  EXPECT_EQ(words, (std::vector<std::string_view>{"don't", "quoted", "x-ray", "中"}));
  // "--''" is trimmed to nothing and "é" is a single non-CJK character, so both vanish; U+2003
  // splits "ab" from "cd".
  EXPECT_EQ(hotword_words("--'' é ab\u2003cd"), (std::vector<std::string_view>{"ab", "cd"}));
  EXPECT_TRUE(hotword_words("").empty());
}

}  // namespace
}  // namespace speech

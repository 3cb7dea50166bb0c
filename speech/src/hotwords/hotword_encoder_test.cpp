/*
 * Takes the hotword encoder from its token file to the finished string: reading the lines of a
 * "tokens.txt", merging the characters of one word, then joining whole phrases. The reading tests
 * go through real temporary files, while the others fill the token map by hand, so that each id
 * and possible merge is known. Expected texts are spelled with W, the mark that stands before the
 * first character of a word.
 */
#include "hotwords/hotword_encoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_support/temp_folder.h"

namespace speech {
namespace {

const std::string W = "\u2581";

std::filesystem::path write_temp(const std::string& name, const std::string& content) {
  // Static, so one folder made on the first call serves every later one; tests that use the same
  // name would share a file.
  static const test_support::TempFolder folder("hotword-test");
  test_support::write_text(folder / name, content);
  return folder / name;
}

// Every ASCII letter alone and after "▁", plus a few CJK tokens.
HotwordEncoder letters_encoder(bool with_cjk = true) {
  HotwordEncoder encoder;
  for (char c = 'A'; c <= 'z'; ++c) {
    if (!std::isalpha(static_cast<unsigned char>(c))) continue;
    // No two ids collide: "A" (65) gets 165 and "z" (122) gets 222, while the marked forms run
    // from 365 to 422.
    encoder.tokens[std::string(1, c)] = 100 + static_cast<uint32_t>(c);
    encoder.tokens[W + std::string(1, c)] = 300 + static_cast<uint32_t>(c);
  }
  encoder.tokens["-"] = 50;
  encoder.tokens["'"] = 51;
  if (with_cjk) {
    encoder.tokens[W + "中"] = 60;
    encoder.tokens[W + "文"] = 61;
  }
  return encoder;
}

TEST(ReadTokens, KeepsWellFormedLinesAndTheLastId) {
  // Dropped are the line padded with extra spaces, those lacking a token or an id, and the ids -1,
  // 4294967296 (one past 32 bits), 1x and ++6. A single plus sign and a carriage return at the
  // line's end are accepted.
  auto path = write_temp("tokens.txt", "a 1\n  b   2 \nc\n\n 3\nd -1\ne +4\nf 4294967296\ng 4294967295\nh 1x\na 7\n" +
                                           W + "x 9\r\n+ 5\ni ++6");
  auto encoder = read_tokens(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(encoder.has_value());
  std::unordered_map<std::string, uint32_t> expected{{"a", 7}, {"e", 4}, {"g", 4294967295u}, {W + "x", 9}, {"+", 5}};
  EXPECT_EQ(encoder->tokens, expected);
}

TEST(ReadTokens, ReportsUnreadableFiles) {
  EXPECT_EQ(read_tokens("/nonexistent/tokens.txt"), std::unexpected(std::string("No such file or directory")));
  EXPECT_EQ(read_tokens("/"), std::unexpected(std::string("Is a directory")));
  // The byte 0xFF never occurs in UTF-8, so the whole file is refused, its good first line
  // included.
  auto path = write_temp("bad.txt", "a 1\n\xff 2\n");
  EXPECT_FALSE(read_tokens(path.string()).has_value());
  std::filesystem::remove(path);
}

TEST(EncodeHotword, MergesTheSmallestIdFirst) {
  // For "abc" the pair "bc" (3) goes before "▁a" (5), and the two pieces then join as "▁abc" (1).
  HotwordEncoder merges{
      {{W, 10}, {"a", 11}, {"b", 12}, {"c", 13}, {W + "a", 5}, {"bc", 3}, {W + "ab", 4}, {W + "abc", 1}}};
  // Both possible merges have id 7, and the leftmost wins: "▁a" then "a", not "▁" then "aa".
  HotwordEncoder ties{{{W, 1}, {"a", 2}, {W + "a", 7}, {"aa", 7}}};
  HotwordEncoder plain{{{W, 1}, {"a", 2}, {"b", 3}, {"c", 4}}};
  using Tokens = std::vector<std::string>;
  EXPECT_EQ(encode_hotword(merges, "abc"), Tokens{W + "abc"});
  EXPECT_EQ(encode_hotword(ties, "aa"), (Tokens{W + "a", "a"}));
  EXPECT_EQ(encode_hotword(plain, "abc"), (Tokens{W, "a", "b", "c"}));
  EXPECT_EQ(encode_hotword(plain, "abx"), std::nullopt);
  // Without a token for the mark itself, even a word whose letters are all known cannot be
  // written.
  EXPECT_EQ(encode_hotword(HotwordEncoder{{{"a", 1}}}, "a"), std::nullopt);
}

TEST(BuildHotwords, Phrases) {
  HotwordEncoder encoder = letters_encoder();
  std::string twenty_four = W + "a";
  for (int i = 1; i < 24; ++i) twenty_four += " a";
  // Duplicates are judged by the result: "hello!" comes out like "hello" and counts once, while
  // "HELLO" stays because case is kept. A 25th token drops the phrase whole instead of cutting it.
  struct Case {
    std::vector<std::string> phrases;
    std::string hotwords;
  } cases[] = {
      {{"GPT-4o"}, W + "G P T"},
      {{"1234", "a", "!!", ""}, ""},
      {{"中文"}, W + "中 " + W + "文"},
      {{"中"}, ""},
      {{"x中"}, ""},
      {{"café"}, ""},
      {{"hello", "hello", "hello!", "HELLO"}, W + "h e l l o/" + W + "H E L L O"},
      {{"don't stop"}, W + "d o n ' t " + W + "s t o p"},
      {{"GPT中文"}, W + "G P T " + W + "中 " + W + "文"},
      {{std::string(24, 'a')}, twenty_four},
      {{std::string(25, 'a')}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(build_hotwords(encoder, c.phrases), c.hotwords) << c.hotwords;
  EXPECT_EQ(build_hotwords(letters_encoder(false), std::vector<std::string>{"中文"}), "");
}

TEST(BuildHotwords, KeepsTheFirst200Phrases) {
  HotwordEncoder encoder = letters_encoder();
  std::vector<std::string> phrases;
  for (char a = 'a'; a <= 'z' && phrases.size() < 250; ++a) {
    for (char b = 'a'; b <= 'z' && phrases.size() < 250; ++b) phrases.push_back({a, b});
  }
  std::string hotwords = build_hotwords(encoder, phrases);
  // 200 phrases need 199 separators; the other 50 of the 250 offered are left out.
  EXPECT_EQ(std::count(hotwords.begin(), hotwords.end(), '/'), 199);
  EXPECT_TRUE(hotwords.starts_with(W + "a a/" + W + "a b/"));
  EXPECT_TRUE(hotwords.ends_with("/" + W + "h r"));  // phrase 200 is "hr"
}

}  // namespace
}  // namespace speech

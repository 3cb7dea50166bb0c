/*
 * Checks the vocabulary file's written form, its lenient and strict reading, and what each change
 * leaves on disk. The format tests work on strings alone; the others use a fixture with its own
 * temporary folder, seed the file with raw text or a save, run one operation and read the result
 * back. Threads and forked processes run the learning at the same time to show that the locks keep
 * every update.
 */
#include "vocab/local_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "common/atomic_file.h"
#include "test_support/temp_folder.h"

namespace speech {
namespace {

namespace fs = std::filesystem;

class LocalFileTest : public ::testing::Test {
 protected:
  // The "sub" folder is not created here, so a test that saves without calling write first also
  // checks that the folder gets made.
  void SetUp() override { path_ = dir_ / "sub" / "words.json"; }

  void write(const std::string& text) {
    fs::create_directories(path_.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before the next call reads it. Binary mode keeps them unchanged.
    std::ofstream(path_, std::ios::binary) << text;
  }
  // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
  // a string.
  std::string contents() const {
    auto text = common::read_file(path_);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  // Must stay declared before dir_, whose initialiser reads its path.
  test_support::TempFolder folder_{"vocab-test"};
  fs::path dir_ = folder_.path();
  fs::path path_;
};

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Compares the whole text, so key order, indentation, escapes and the missing final newline are
// all pinned.
TEST(LocalFileFormat, WritesTheExactLayout) {
  LocalFile file{{"Kubectl", "say \"hi\"\t\\"}, {{"0a1b2c3d4e5f", "cube cuttle", "kubectl", 2, 1765000000123}}};
  EXPECT_EQ(serialise_local_file(file),
            "{\n"
            "  \"words\": [\n"
            "    \"Kubectl\",\n"
            "    \"say \\\"hi\\\"\\t\\\\\"\n"
            "  ],\n"
            "  \"pairs\": [\n"
            "    {\n"
            "      \"id\": \"0a1b2c3d4e5f\",\n"
            "      \"heard\": \"cube cuttle\",\n"
            "      \"meant\": \"kubectl\",\n"
            "      \"count\": 2,\n"
            "      \"lastAt\": 1765000000123\n"
            "    }\n"
            "  ]\n"
            "}");
  // Empty lists stay on one line as "[]".
  EXPECT_EQ(serialise_local_file({}), "{\n  \"words\": [],\n  \"pairs\": []\n}");
  EXPECT_EQ(serialise_local_file({{"\x01\xc3\xa9"}, {}}),
            "{\n  \"words\": [\n    \"\\u0001\xc3\xa9\"\n  ],\n  \"pairs\": []\n}");
}

TEST(LocalFileFormat, ReadsLenientlyAtTheTopAndStrictlyInPairs) {
  // The time is 2^64 - 1, the largest an unsigned 64-bit field holds, so reading it through a
  // signed or floating type would show.
  const Pair pair{"x", "h", "m", 3, 18446744073709551615u};
  const std::string pair_text = R"({"id":"x","heard":"h","meant":"m","count":3,"lastAt":18446744073709551615})";
  struct Case {
    std::string text;
    std::optional<LocalFile> expected;
  };
  // The first six texts are readable: both top-level forms, unknown members, and a repeated key
  // inside a member that is not read. The rest must be refused whole, among them a count of
  // 4294967296, one more than 32 bits hold, a count of 1.0, a repeated "count" and a byte that is
  // not UTF-8.
  const Case cases[] = {
      {"{}", LocalFile{}},
      {" \r\n\t{\"words\":[\"a\"]} \n", LocalFile{{"a"}, {}}},
      {R"({"other":{"id":1,"id":2},"pairs":[)" + pair_text + "]}", LocalFile{{}, {pair}}},
      {R"([["a"],[["x","h","m",3,18446744073709551615]]])", LocalFile{{"a"}, {pair}}},
      {"[]", LocalFile{}},
      {R"({"pairs":[{"id":"x","heard":"h","meant":"m","count":3,"lastAt":1,"note":true}]})",
       LocalFile{{}, {{"x", "h", "m", 3, 1}}}},
      {R"([[],[],[]])", std::nullopt},
      {R"({"pairs":[{"id":"x","heard":"h","meant":"m","lastAt":1}]})", std::nullopt},
      {R"({"pairs":[{"id":"x","heard":"h","meant":"m","count":1,"count":2,"lastAt":1}]})", std::nullopt},
      {R"({"pairs":[{"id":"x","heard":"h","meant":"m","count":4294967296,"lastAt":1}]})", std::nullopt},
      {R"({"pairs":[{"id":"x","heard":"h","meant":"m","count":1.0,"lastAt":1}]})", std::nullopt},
      {R"({"pairs":[{"id":"x","heard":"h","meant":"m","count":1,"lastAt":-1}]})", std::nullopt},
      {R"({"pairs":[{"id":7,"heard":"h","meant":"m","count":1,"lastAt":1}]})", std::nullopt},
      {R"({"pairs":[["x","h","m",1]]})", std::nullopt},
      {R"({"words":["a"],"words":["b"]})", std::nullopt},
      {R"({"words":"a"})", std::nullopt},
      {R"({"words":[1]})", std::nullopt},
      {R"({"pairs":{}})", std::nullopt},
      {R"({"words":null})", std::nullopt},
      {"{} x", std::nullopt},
      {"{\"words\":[\"\xff\"]}", std::nullopt},
      {"\"words\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_local_file(c.text), c.expected) << c.text;
}

// The second half has valid JSON whose one pair lacks fields; the file then reads as empty and not
// as a partial list.
TEST_F(LocalFileTest, MissingOrBrokenFileReadsEmpty) {
  EXPECT_EQ(load_local_file(path_), LocalFile{});
  write(R"({"pairs":[{"id":"x"}]})");
  EXPECT_EQ(load_local_file(path_), LocalFile{});
}

TEST_F(LocalFileTest, SaveWordsCleansStoresAndKeepsPairs) {
  write(R"({"words":["old"],"pairs":[["p","h","m",1,5]]})");
  // Runs of any Unicode white space (ideographic, no-break, em space) become
  // one space; a zero-width space is not white space and stays.
  auto saved = save_words(path_, {"  Kubectl  ", "kubectl", "KUBECTL", "New   York", " \t ",
                                  "\u3000東京\u3000\u3000タワー", "a\u00a0\u2003b", "x\u200by"});
  ASSERT_TRUE(saved.has_value());
  // Eight entries leave five: the three spellings of "Kubectl" become the first one, and the blank
  // entry is dropped without an error.
  const std::vector<std::string> kept{"Kubectl", "New York", "東京 タワー", "a b", "x\u200by"};
  EXPECT_EQ(*saved, kept);
  // The seeded pair was in array form and must survive a change of the words alone.
  EXPECT_EQ(load_local_file(path_), (LocalFile{kept, {{"p", "h", "m", 1, 5}}}));
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The mask strips the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::set<std::string> names;  // no temporary file is left, only the file and its lock
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"words.json", "words.json.lock"}));
}

TEST_F(LocalFileTest, SaveWordsRefusesBadListsAndWritesNothing) {
  const std::string sixty = repeat("a", 60);
  std::vector<std::string> too_many;
  // 201 different words, one past the limit.
  for (int i = 0; i < 201; ++i) too_many.push_back("w" + std::to_string(i));
  auto too_many_then_comma = too_many;
  // The comma comes after the list is already too long, yet bad_word is expected, because entries
  // are checked one by one before the number is.
  too_many_then_comma.push_back("x,y");
  struct Case {
    std::vector<std::string> entries;
    std::string code;
    std::string message;
  };
  // The full-width comma's literal is split before "b", which would otherwise be read as part of
  // the hex escape. Both long words measure 61: sixty letters and one more, or 59 letters and an
  // emoji that counts as two.
  const Case cases[] = {
      {{"ok", "a, b"}, "bad_word", "Put one word or phrase per line, without commas."},
      {{"a\xef\xbc\x8c"
        "b"},
       "bad_word",
       "Put one word or phrase per line, without commas."},
      {{"New\tYork"}, "bad_word", "Put one word or phrase per line, without commas."},
      {{sixty + "b"},
       "word_too_long",
       "Keep each word under 61 characters: \"aaaaaaaaaaaaaaaaaaaa\xe2\x80\xa6\" is longer."},
      {{repeat("a", 59) + "\xf0\x9f\x98\x80"},
       "word_too_long",
       "Keep each word under 61 characters: \"aaaaaaaaaaaaaaaaaaaa\xe2\x80\xa6\" is longer."},
      {too_many, "too_many_words", "Keep at most 200 words."},
      {too_many_then_comma, "bad_word", "Put one word or phrase per line, without commas."},
  };
  for (const auto& c : cases) {
    auto saved = save_words(path_, c.entries);
    ASSERT_FALSE(saved.has_value()) << c.message;
    ASSERT_TRUE(std::holds_alternative<WordsError>(saved.error())) << c.message;
    EXPECT_EQ(std::get<WordsError>(saved.error()).code(), c.code);
    EXPECT_EQ(describe_words_error(std::get<WordsError>(saved.error())), c.message);
  }
  // The folder was not seeded, so a refused list that still wrote would leave a file here.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LocalFileTest, SaveWordsAcceptsTheLimits) {
  // The tab and newline sit at the ends, where they are trimmed; inside the word they would be
  // refused. With w1 to w199 this makes exactly 200 words.
  std::vector<std::string> two_hundred{"\tedge\n"};
  for (int i = 1; i < 200; ++i) two_hundred.push_back("w" + std::to_string(i));
  two_hundred.push_back("W1");  // a duplicate never counts
  auto saved = save_words(path_, two_hundred);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->size(), 200u);
  EXPECT_EQ(saved->front(), "edge");
  // 58 letters and an emoji counted as two reach 60, the longest length allowed.
  const std::vector<std::string> long_ones{repeat("a", 60), repeat("b", 58) + "\xf0\x9f\x98\x80"};
  saved = save_words(path_, long_ones);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, long_ones);
}

TEST_F(LocalFileTest, LearnsPairsByTheRules) {
  write(
      R"({"words":["w"],"pairs":[["a","cube cuttle","Kubectl",2,10],["b","jason","JSON",1,20],["c","get hub","GitHub",1,30]]})");
  // In order: the first reverses pair b and removes it, the second repeats pair a and takes its
  // count from 2 to 3, the third gives pair c a new meaning and sets its count back to 1, and the
  // last is added. Three pairs remain.
  auto count =
      add_learned_pairs(path_, {{"JSON", "Jason"}, {"Cube Cuttle", "kubectl"}, {"get hub", "Gitlab"}, {"new", "knew"}});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);
  auto file = load_local_file(path_);
  EXPECT_EQ(file.words, std::vector<std::string>{"w"});
  ASSERT_EQ(file.pairs.size(), 3u);
  // Touched pairs keep file order, the new one follows; all share one time.
  EXPECT_EQ(file.pairs[0].id, "a");
  // The stored spelling stays although the learned pair was written "Cube Cuttle" and "kubectl".
  EXPECT_EQ(file.pairs[0].heard, "cube cuttle");
  EXPECT_EQ(file.pairs[0].meant, "Kubectl");
  EXPECT_EQ(file.pairs[0].count, 3u);
  EXPECT_EQ(file.pairs[1].id, "c");
  EXPECT_EQ(file.pairs[1].meant, "Gitlab");
  EXPECT_EQ(file.pairs[1].count, 1u);
  EXPECT_EQ(file.pairs[2].heard, "new");
  EXPECT_EQ(file.pairs[2].count, 1u);
  EXPECT_EQ(file.pairs[2].id.size(), 12u);
  EXPECT_EQ(file.pairs[2].id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(file.pairs[0].last_at, file.pairs[2].last_at);
  // The bound tells a wall clock time in milliseconds from one in seconds, which would be a
  // thousand times smaller, and from the seeded values.
  EXPECT_GT(file.pairs[0].last_at, 1700000000000u);
}

TEST_F(LocalFileTest, PairsLearnedTogetherAreLearnedOneAfterAnother) {
  write(R"({"pairs":[["a","x","y",4,10],["b","k","v",1,20]]})");
  // A reversal, a new pair that is then changed and reversed, and the same heard text once more.
  auto count = add_learned_pairs(path_, {{"Y", "X"}, {"p", "q"}, {"P", "r"}, {"r", "P"}, {"p", "s"}, {"K", "V"}});
  ASSERT_TRUE(count);
  // "Y" for "X" removes pair a. The pair for "p" is added, changed to "r", then removed by its
  // reversal, so the later "p" for "s" is a new pair with count 1. "K" for "V" raises pair b to 2,
  // and b comes first because it was stored before.
  auto pairs = load_local_file(path_).pairs;
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ((std::tuple(pairs[0].id, pairs[0].heard, pairs[0].meant, pairs[0].count)), std::tuple("b", "k", "v", 2u));
  EXPECT_EQ((std::tuple(pairs[1].heard, pairs[1].meant, pairs[1].count)), std::tuple("p", "s", 1u));
}

TEST_F(LocalFileTest, KeepsTheTwoHundredMostRecentPairs) {
  LocalFile file;
  // Times rise from 1000 to 1199, so pair 0 is the oldest. The list is full, and one more pair
  // must push something out.
  for (int i = 0; i < 200; ++i) file.pairs.push_back({std::to_string(i), "h" + std::to_string(i), "m", 1, 1000u + i});
  ASSERT_TRUE(save_local_file(path_, file));
  auto count = add_learned_pairs(path_, {{"fresh", "new"}});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 200u);
  auto stored = load_local_file(path_).pairs;
  EXPECT_EQ(stored.front().heard, "fresh");
  EXPECT_EQ(stored.back().id, "1");  // pair 0, the oldest, is gone
}

TEST_F(LocalFileTest, NoChangeWritesNothing) {
  write(R"({"pairs":[["a","h","m",1,1]]})");
  auto before = fs::last_write_time(path_);
  EXPECT_EQ(add_learned_pairs(path_, {}), 1u);
  // The stored id is "a"; the capital shows that ids, unlike texts, are compared with case.
  EXPECT_EQ(forget_pair(path_, "A"), 0u);
  // The seed is not in the pretty layout, so a rewrite of the same content would change the bytes
  // even if the file time were too coarse to show it.
  EXPECT_EQ(contents(), R"({"pairs":[["a","h","m",1,1]]})");
  EXPECT_EQ(fs::last_write_time(path_), before);
}

TEST_F(LocalFileTest, ForgetsOnePairOrAll) {
  write(R"({"pairs":[["a","h","m",1,1],["b","h2","m",1,1],["a","h3","m",1,1]]})");
  // Two pairs carry the id "a", and both must go in one call.
  EXPECT_EQ(forget_pair(path_, "a"), 2u);
  EXPECT_EQ(load_local_file(path_).pairs.size(), 1u);
  write(R"({"words":["w"],"pairs":[["a","h","m",1,1],["b","h2","m",1,1]]})");
  EXPECT_EQ(forget_pair(path_, std::nullopt), 2u);
  // Forgetting every pair leaves the words alone.
  EXPECT_EQ(load_local_file(path_), (LocalFile{{"w"}, {}}));
}

TEST_F(LocalFileTest, UnparsableFileIsKeptAsideBeforeItIsReplaced) {
  // The text breaks off inside a string, as a half-finished edit would.
  write("{\"words\": [\"half");
  auto saved = save_words(path_, {"new"});
  ASSERT_TRUE(saved.has_value());
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(path_.parent_path()))
    if (entry.path().filename().string().starts_with("words.json.bad-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  // The copy set aside must hold the original bytes, not a repaired form.
  EXPECT_EQ(common::read_file(aside[0]), "{\"words\": [\"half");
  EXPECT_EQ(load_local_file(path_).words, std::vector<std::string>{"new"});
}

TEST_F(LocalFileTest, ConcurrentLearningLosesNoPair) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(add_learned_pairs(path_, {{"h" + std::to_string(t) + "-" + std::to_string(i), "m"}}));
    });
  for (auto& thread : threads) thread.join();
  // Four threads with five different heard texts each make 20 pairs, well below the storage limit,
  // so a smaller number means a lost update.
  EXPECT_EQ(load_local_file(path_).pairs.size(), 20u);
}

TEST_F(LocalFileTest, TwoProcessesLearningAtOnceLoseNoUpdate) {
  constexpr int kProcesses = 4, kLearns = 20;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool all = true;
      // The call stands before "&& all" so that it still runs after an earlier failure. Then _exit
      // ends the child on the spot; it must not go on round the loop, fork children of its own or
      // run the fixture's clean-up.
      for (int i = 0; i < kLearns; ++i) all = add_learned_pairs(path_, {{"cube cuttle", "kubectl"}}).has_value() && all;
      ::_exit(all ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto pairs = load_local_file(path_).pairs;
  ASSERT_EQ(pairs.size(), 1u);
  // Learning the same pair adds one to its count each time, so 4 processes with 20 rounds must
  // reach 80; two overlapping changes would leave it lower.
  EXPECT_EQ(pairs[0].count, static_cast<std::uint32_t>(kProcesses * kLearns));
}

TEST_F(LocalFileTest, WriteFailureIsReportedAndKeepsTheOldFile) {
  write("{}");
  // A folder where the temporary file must go makes the write fail, even for root.
  fs::create_directories(fs::path(path_).replace_extension("tmp-" + std::to_string(::getpid())) / "x");
  auto saved = save_words(path_, {"a"});
  ASSERT_FALSE(saved.has_value());
  // The error_code alternative tells a failed write from a refused list. The old content is still
  // there because the temporary file could not be made and so nothing replaced it.
  ASSERT_TRUE(std::holds_alternative<std::error_code>(saved.error()));
  EXPECT_EQ(contents(), "{}");
}

}  // namespace
}  // namespace speech

/*
 * Checks the exact JSON text of the result records. The first two tests compare hand-built records
 * with literal text, covering the status states, the optional keys and the widened floats. The
 * last one builds each learn result twice, as a record and as a JSON value, and requires the same
 * bytes from both, which guards the hand-written output against drifting from the JSON writer.
 */
#include "qx-speech/reply_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace speech {
namespace {

std::string text_of(const LearnResult& result) {
  std::string text;
  common::StringSink sink(text);
  write_learn_result(result, sink);
  return text;
}

// The fields are filled in declaration order, which is not the key order: StatusMissing takes the
// size first and the packed size second, and StatusReady takes loaded, then live, then the
// upgrade. A ready status without an upgrade has no such key, not a null one.
TEST(StatusJson, WritesEveryStateWithItsKeysInOrder) {
  struct Case {
    Status status;
    std::string json;
  } cases[] = {
      {StatusMissing{2065720253, 1446999970}, R"({"packed":1446999970,"size":2065720253,"state":"missing"})"},
      {StatusDownloading{5, 9}, R"({"done":5,"state":"downloading","total":9})"},
      {StatusVerifying{}, R"({"state":"verifying"})"},
      {StatusLoading{}, R"({"state":"loading"})"},
      {StatusError{"boom"}, R"({"message":"boom","state":"error"})"},
      {StatusReady{false, true, std::nullopt}, R"({"live":"stream","loaded":false,"state":"ready"})"},
      {StatusReady{true, false, StatusDownloading{0, 129581178}},
       R"({"live":"aed","loaded":true,"state":"ready","upgrade":{"done":0,"state":"downloading","total":129581178}})"},
      {StatusReady{false, false, StatusVerifying{}},
       R"({"live":"aed","loaded":false,"state":"ready","upgrade":{"state":"verifying"}})"},
      {StatusReady{false, false, StatusError{"x"}},
       R"({"live":"aed","loaded":false,"state":"ready","upgrade":{"message":"x","state":"error"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::json::write(status_json(c.status)), c.json);
}

// The initialisers follow the structs, not the keys: an AppendReply starts with text, settled and
// partial, and its 2.5f is seconds while 0.1f is quiet. The two FinishResult cases show an absent
// `said` as null and a present one with its quotes escaped.
TEST(ReplyRecordsJson, WriteEveryKeyInOrder) {
  AppendReply reply{"a b", "a",  "b", {{"a", 0, 0.5f, PieceState::Final}, {"b", 1, 2.0f, PieceState::Live}},
                    2.5f,  0.1f, true};
  EXPECT_EQ(common::json::write(to_json(reply)),
            R"({"live":"stream","partial":"b","parts":[{"id":0,"start":0.5,"state":"final","text":"a"},)"
            R"({"id":1,"start":2.0,"state":"live","text":"b"}],"quiet":0.10000000149011612,"seconds":2.5,)"
            R"("settled":"a","text":"a b"})");
  EXPECT_EQ(common::json::write(to_json(Piece{"w", 3, 1.0f, PieceState::Writing})),
            R"({"id":3,"start":1.0,"state":"writing","text":"w"})");
  EXPECT_EQ(common::json::write(to_json(TidyReply{"Hi.", "hi", true})), R"({"heard":"hi","text":"Hi.","tidied":true})");
  EXPECT_EQ(common::json::write(to_json(FinishResult{"Fix it.", true, false, std::nullopt, 2.0f})),
            R"({"fixed":true,"said":null,"seconds":2.0,"text":"Fix it.","tidied":false})");
  EXPECT_EQ(common::json::write(to_json(FinishResult{"Fix it.", true, true, "fix it \"um\"", 0.1f})),
            R"({"fixed":true,"said":"fix it \"um\"","seconds":0.10000000149011612,"text":"Fix it.","tidied":true})");
  EXPECT_EQ(text_of(LearnResult{{{"cube control", "kubectl"}}, 1, std::nullopt}),
            R"({"candidates":1,"pairs":[{"heard":"cube control","meant":"kubectl"}],"skipped":null})");
  // No pairs must still give an empty list, a case the loop in the next test does not reach
  // because it starts with one pair.
  EXPECT_EQ(text_of(LearnResult{{}, 0, "no replacement"}), R"({"candidates":0,"pairs":[],"skipped":"no replacement"})");
}

// The learn result is written as text, never as a value: its bytes are those
// the JSON writer makes of the value its table gives, whatever the texts hold.
TEST(ReplyRecordsJson, TheLearnResultTextIsTheTextOfItsValue) {
  // Texts that need care in an escaper: an empty one, control bytes, characters of two to four
  // bytes, broken UTF-8, and runs where every character is escaped. The NUL is added as a separate
  // character because a C string literal would be cut off at it.
  const std::string tricky[] = {
      "",
      "plain words",
      "quote \" and backslash \\ and slash /",
      std::string("controls \b\f\n\r\t \x01\x1f \x7f and NUL ") + '\0' + " inside",
      "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 \xc2\x85 \xe2\x80\xa8",
      "a long run of plain text before a \"quote\" and after it a long run again",
      "not UTF-8: \xff, cut \xe4\xb8, overlong \xc0\xaf, surrogate \xed\xa0\x80, after \xc3\xa9 end \xf0\x9f",
      std::string(40, '\\') + std::string(17, '"'),
  };
  // The largest size_t checks that the count is written in full, with no narrowing to a signed
  // type.
  const std::size_t counts[] = {0, 1, 10, std::numeric_limits<std::size_t>::max()};
  for (std::size_t i = 0; i < std::size(tricky); ++i) {
    LearnResult result;
    common::json::Value pairs = common::json::Value::array();
    // Round i has i + 1 pairs, and the offset gives each heard text a different partner from round
    // to round: in round 7, pair 3 joins text 3 with text (7 + 3) % 8 = 2.
    for (std::size_t j = 0; j <= i; ++j) {
      const std::string& heard = tricky[j];
      const std::string& meant = tricky[(i + j) % std::size(tricky)];
      result.pairs.push_back(heard, meant);
      pairs.push_back({{"heard", heard}, {"meant", meant}});
    }
    result.candidates = counts[i % std::size(counts)];
    // Odd rounds carry a skipped text and even rounds leave it absent, so both the string and the
    // null form are compared.
    if (i % 2) result.skipped = tricky[i];
    common::json::Value value = {{"candidates", result.candidates},
                                 {"pairs", pairs},
                                 {"skipped", result.skipped ? common::json::Value(*result.skipped) : nullptr}};
    EXPECT_EQ(text_of(result), common::json::write(value)) << i;
  }
}

}  // namespace
}  // namespace speech

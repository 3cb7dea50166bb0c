#include "qx-speech/reply_records.h"

#include <gtest/gtest.h>

namespace speech {
namespace {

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
  EXPECT_EQ(common::json::write(to_json(LearnResult{{{"cube control", "kubectl"}}, 1, std::nullopt})),
            R"({"candidates":1,"pairs":[{"heard":"cube control","meant":"kubectl"}],"skipped":null})");
  EXPECT_EQ(common::json::write(to_json(LearnResult{{}, 0, "no replacement"})),
            R"({"candidates":0,"pairs":[],"skipped":"no replacement"})");
}

}  // namespace
}  // namespace speech

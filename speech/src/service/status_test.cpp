/*
 * Checks the JSON text of a status through a table of values and expected strings, covering each
 * alternative and each kind of upgrade.
 */
#include "service/status.h"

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
  // The comparison is on the whole written text, so a renamed key, a changed order or an extra key
  // fails. The ready case without an upgrade thus also checks that the key is absent rather than
  // null.
  for (const auto& c : cases) EXPECT_EQ(common::json::write(status_json(c.status)), c.json);
}

}  // namespace
}  // namespace speech

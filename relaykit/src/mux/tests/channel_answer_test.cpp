#include "mux/channel_answer.h"

#include <gtest/gtest.h>

namespace relaykit {
namespace {

using common::json::Value;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(RequestBase64, AcceptsWhatScreensSendAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"aGk=", "hi"}, {"aGk", "hi"},        {"  aGk=\n", "hi"}, {"aGl", "hi"},  // trailing bits ignored
      {"", ""},       {"+/8=", "\xfb\xff"}, {"-_8=", {}},       {"a", {}},     {"aG k=", {}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_request_base64(c.text);
    if (!c.body) {
      EXPECT_FALSE(decoded.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.body) << c.text;
  }
}

TEST(ChannelAnswer, BodiesHeadersAndContentType) {
  ScreenAnswer utf8{bytes("héllo"), std::nullopt, 200};
  ScreenAnswer binary{bytes("a\xff"), std::nullopt, 201};
  EXPECT_EQ(channel_answer_message(7, utf8, {}, true), (Value{{"t", "res"}, {"id", 7}, {"s", 200}, {"b", "héllo"}}));
  EXPECT_EQ(channel_answer_message(7, binary, {}, true),
            (Value{{"t", "res"}, {"id", 7}, {"s", 201}, {"b", "Yf8="}, {"b64", true}}));
  EXPECT_EQ(channel_answer_message(nullptr, binary, {}, false),
            (Value{{"t", "res"}, {"id", nullptr}, {"s", 201}, {"b", "a\xef\xbf\xbd"}}));

  HeaderList headers{{"x-a", "1"}, {"content-type", "text/plain"}, {"content-type", "text/html"}};
  auto from_header = channel_answer_message("r", utf8, headers, false);
  EXPECT_EQ(from_header["ct"], "text/plain");
  EXPECT_EQ(from_header["h"], (Value{{"x-a", "1"}, {"content-type", "text/html"}}));

  ScreenAnswer typed{bytes("{}"), "application/json", 200};
  auto own_type = channel_answer_message("r", typed, {{"content-type", "text/plain"}}, false);
  EXPECT_EQ(own_type["ct"], "application/json");
  EXPECT_FALSE(own_type.contains("h"));
}

}  // namespace
}  // namespace relaykit

/*
 * Checks the base64 decoder against a table of texts, and the "res" writer by reading its output
 * back as JSON. The writer's tests go through answer_message, which also demands that the text
 * equals the compact form of the value it parses to. Key order and spacing are thus checked on
 * each call, and the tests themselves compare values only.
 */
#include "mux/channel_answer.h"

#include <gtest/gtest.h>

#include "common/base64.h"

namespace relaykit {
namespace {

using common::json::Value;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(RequestBase64, AcceptsWhatScreensSendAndRefusesTheRest) {
  struct Case {
    const char* text;
    // Nothing here means that the text must be refused, which differs from an empty body.
    std::optional<std::string> body;
  };
  // In "aGl" the last symbol is 100101 where "aGk" has 100100; only its upper four bits are used,
  // so both give "hi". The URL-safe symbols, a lone symbol and a space inside the text are
  // refused.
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

// The "res" text as written; it must be the compact text of the value it reads as.
Value answer_message(const Value& id, const ScreenAnswer& answer, HeaderList headers, bool rb64) {
  std::string text;
  common::StringSink sink(text);
  write_channel_answer(id, answer, std::move(headers), rb64, sink);
  auto message = common::json::read(text);
  EXPECT_TRUE(message.has_value()) << text;
  // EXPECT_TRUE does not stop the test, so this keeps an unparsed message from being dereferenced
  // below.
  if (!message) return Value();
  EXPECT_EQ(text, common::json::write(*message)) << "compact, keys in ascending order";
  return *message;
}

TEST(ChannelAnswer, BodiesHeadersAndContentType) {
  ScreenAnswer utf8{text_bytes("héllo \"quoted\"\n"), std::nullopt, 200};
  ScreenAnswer binary{text_bytes("a\xff"), std::nullopt, 201};
  EXPECT_EQ(answer_message(7, utf8, {}, true),
            (Value{{"t", "res"}, {"id", 7}, {"s", 200}, {"b", "héllo \"quoted\"\n"}}));
  // The bytes 61 FF are not UTF-8. With rb64 they go as "Yf8=", without it FF is replaced by
  // U+FFFD, which is EF BF BD.
  EXPECT_EQ(answer_message(7, binary, {}, true),
            (Value{{"t", "res"}, {"id", 7}, {"s", 201}, {"b", "Yf8="}, {"b64", true}}));
  EXPECT_EQ(answer_message(nullptr, binary, {}, false),
            (Value{{"t", "res"}, {"id", nullptr}, {"s", 201}, {"b", "a\xef\xbf\xbd"}}));
  EXPECT_EQ(answer_message(Value{{"any", {"json"}}}, ScreenAnswer{{}, std::nullopt, 204}, {}, true),
            (Value{{"t", "res"}, {"id", {{"any", {"json"}}}}, {"s", 204}, {"b", ""}}));

  // The first content type becomes "ct" and the second remains among the headers.
  HeaderList headers{{"x-a", "1"}, {"content-type", "text/plain"}, {"content-type", "text/html"}};
  auto from_header = answer_message("r", utf8, headers, false);
  EXPECT_EQ(from_header["ct"], "text/plain");
  EXPECT_EQ(from_header["h"], (Value{{"x-a", "1"}, {"content-type", "text/html"}}));

  ScreenAnswer typed{text_bytes("{}"), "application/json", 200};
  auto own_type = answer_message("r", typed, {{"content-type", "text/plain"}}, true);
  EXPECT_EQ(own_type["ct"], "application/json");
  // The header is taken out even though the answer's own type wins, so no headers remain and "h"
  // is left out.
  EXPECT_FALSE(own_type.contains("h"));

  // A binary body of every length around the 3-byte groups, with its content type and headers.
  for (std::size_t size : {1, 2, 3, 4, 5, 3073, 3074, 3075}) {
    // 3072 bytes are 1024 full groups, so 3073 to 3075 leave 1, 2 and 0 bytes over.
    Bytes body(size);
    // Starts with FF, which no UTF-8 text contains, so each size takes the base64 path.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(0xff - i);
    auto message = answer_message(1, ScreenAnswer{body, "image/png", 200}, {{"x-b", "2"}}, true);
    EXPECT_EQ(message["b"], common::encode_base64(body)) << size;
    EXPECT_EQ(message["b64"], true);
    EXPECT_EQ(message["h"], (Value{{"x-b", "2"}}));
  }
}

}  // namespace
}  // namespace relaykit

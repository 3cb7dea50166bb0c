#include "host/channel_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace relaykit {
namespace {

using common::json::Value;

// Reads `text` as the channel does: in a buffer of its own, with room behind it.
std::optional<ChannelMessage> read(std::string_view text) {
  Bytes buffer(3 + text.size() + kChannelTextPadding);
  std::copy(text.begin(), text.end(), buffer.begin() + 3);
  return read_channel_message(std::move(buffer), 3, text.size());
}

// The channel's reader takes what the program's strict reader takes, and makes the same
// value of it: the public suite of JSON texts, and cases of ours.
TEST(ChannelReader, ReadsWhatTheStrictReaderReads) {
  std::vector<std::string> texts = {
      "\xEF\xBB\xBF{\"t\":1}",
      "{\"t\":1}\xEF\xBB\xBF",
      std::string("{\"t\":1}\0", 8),
      std::string("{\"t\":\"a\0b\"}", 11),
      std::string("{\"t\":1} \0 ", 10),
      R"({"t":"\udc00"})",
      R"({"t":"\ud800"})",
      R"({"t":"\ud83d\ude00"})",
      R"({"t":"\u0000x"})",
      "{\"t\":\"\xED\xA0\x80\"}",
      "{\"t\":\"\xC0\xAF\"}",
      "{\"t\":\"\xF4\x90\x80\x80\"}",
      R"([-0, 0, -1, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809])",
      R"([0.1, 1e308, 1e309, -1e400, 1e-400, 4.9e-324, 2.5E+3, 1.7976931348623157e308])",
      R"({"a":1,"a":[2],"a":{"b":3}})",
      std::string(128, '[') + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'),
      "  {\"t\" : \"req\" , \"b\" : \"x\" }  ",
      "{\"t\":\"x\",}",
      "[1,]",
      "01",
      "\"\x7f\"",
      "\"\t\"",
  };
  const char* root = std::getenv("JSON_TEST_SUITE");
  ASSERT_NE(root, nullptr);
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(root) / "test_parsing")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    texts.push_back(text.str());
  }
  ASSERT_GT(texts.size(), 300u);
  for (const auto& text : texts) {
    auto strict = common::json::read(text);
    auto channel = read(text);
    ASSERT_EQ(channel.has_value(), strict.has_value()) << text.substr(0, 200);
    if (strict) {
      EXPECT_EQ(channel->value, *strict) << text.substr(0, 200);
    }
  }
}

// A raw control byte is no JSON inside a string or a key, wherever it stands in it:
// RapidJSON scans strings in aligned blocks of 16, where it took some of them for
// ordinary bytes. Escaped, each is read. Short texts and long ones, as the reader looks
// at them in blocks of its own.
TEST(ChannelReader, RefusesEveryRawControlByteInStringsAndKeys) {
  for (int byte = 0; byte < 0x20; ++byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'A');
      for (const auto& [control, after] : {std::pair(std::string(1, static_cast<char>(byte)), std::string(20, 'A')),
                                           std::pair(std::string(1, static_cast<char>(byte)), std::string(200, 'A')),
                                           std::pair(std::string(escaped), std::string(20, 'A'))}) {
        auto text = before + control + after;
        for (const auto& message : {R"({"t":"ping","x":")" + text + R"("})", R"({"t":"ping",")" + text + R"(":1})"}) {
          auto strict = common::json::read(message);
          EXPECT_EQ(read(message).has_value(), strict.has_value())
              << "byte " << byte << " at " << at << ": " << message;
          EXPECT_EQ(strict.has_value(), control.size() > 1) << message;
        }
      }
    }
  }
}

// Where RapidJSON cannot hold a number, however it is written, the message is not read;
// the strict reader would take these as 0 and as 1e100.
TEST(ChannelReader, RefusesNumbersBeyondWhatRapidJsonHolds) {
  EXPECT_TRUE(common::json::read("[0e400]").has_value());
  EXPECT_FALSE(read("[0e400]").has_value());
  auto big = "[1" + std::string(400, '0') + "e-300]";
  EXPECT_TRUE(common::json::read(big).has_value());
  EXPECT_FALSE(read(big).has_value());
}

// A request's long body stays in the buffer, unescaped; anywhere else it is a string.
TEST(ChannelReader, LeavesALongRequestBodyInPlace) {
  const std::string long_text(5000, 'x');
  const std::string not_utf8 = "\xFF" + long_text;
  struct Case {
    std::string text;
    std::optional<std::string> body;  // the body left in place
    Value value;                      // the value read
  };
  const Case cases[] = {
      {R"({"b":")" + long_text + R"(","b64":true,"t":"req"})", long_text, Value{{"b64", true}, {"t", "req"}}},
      {R"({"t":"req","b":"\"\u00e9)" + long_text + R"("})", "\"\xC3\xA9" + long_text, Value{{"t", "req"}}},
      {R"({"b":")" + long_text + R"(","t":"text"})", std::nullopt, Value{{"b", long_text}, {"t", "text"}}},
      {R"({"b":")" + long_text + R"("})", std::nullopt, Value{{"b", long_text}}},
      {R"({"t":"req","b":")" + long_text + R"(","b":"short"})", std::nullopt, Value{{"b", "short"}, {"t", "req"}}},
      {R"({"t":"req","b":"short","b":")" + long_text + R"("})", long_text, Value{{"t", "req"}}},
      {R"({"t":"req","b":")" + long_text + R"(","b":[1]})", std::nullopt, Value{{"b", {1}}, {"t", "req"}}},
      {R"({"t":"req","h":{"b":")" + long_text + R"("}})", std::nullopt, Value{{"h", {{"b", long_text}}}, {"t", "req"}}},
      {R"({"t":"req","b":"short"})", std::nullopt, Value{{"b", "short"}, {"t", "req"}}},
      // Its taker checks it as UTF-8.
      {R"({"t":"req","b":")" + not_utf8 + R"("})", not_utf8, Value{{"t", "req"}}},
  };
  for (const auto& c : cases) {
    auto message = read(c.text);
    ASSERT_TRUE(message.has_value()) << c.text.substr(0, 60);
    EXPECT_EQ(message->value, c.value) << c.text.substr(0, 60);
    ASSERT_EQ(message->body.has_value(), c.body.has_value()) << c.text.substr(0, 60);
    if (c.body) {
      std::string_view in_place(reinterpret_cast<const char*>(message->text.data() + message->body->offset),
                                message->body->size);
      EXPECT_EQ(in_place, *c.body);
    }
  }
  // A long "b" that is not UTF-8 and is not left to a request's taker: no JSON text.
  for (const auto& text :
       {R"({"b":")" + not_utf8 + R"(","t":"text"})", R"({"t":"req","b":")" + not_utf8 + R"(","b":"short"})",
        R"({"t":"req","b":")" + not_utf8 + R"(","b":")" + long_text + R"("})",
        R"({"t":"req","b":")" + not_utf8 + R"(","b":null})"}) {
    EXPECT_FALSE(read(text).has_value()) << text.substr(0, 60);
  }
}

}  // namespace
}  // namespace relaykit

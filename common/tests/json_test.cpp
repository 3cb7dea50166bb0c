#include "common/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace json = common::json;

namespace {

std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The public JSON parsing suite: every y_ file must be read, every n_ file refused.
TEST(JsonRead, FollowsTheJsonTestSuite) {
  const char* root = std::getenv("JSON_TEST_SUITE");
  ASSERT_NE(root, nullptr);
  auto folder = std::filesystem::path(root) / "test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  int accepted = 0, refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    auto text = read_whole(entry.path());
    auto result = json::read(text, {.max_depth = 1000});
    if (name.starts_with("y_")) {
      EXPECT_TRUE(result.has_value()) << name << ": " << result.error().message;
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(result.has_value()) << name << " was accepted";
      ++refused;
    }
  }
  EXPECT_GT(accepted, 90);
  EXPECT_GT(refused, 180);
}

TEST(JsonRead, LimitsDepth) {
  std::string deep_ok(128, '['), deep_bad(129, '[');
  deep_ok += std::string(128, ']');
  deep_bad += std::string(129, ']');
  EXPECT_TRUE(json::read(deep_ok).has_value());
  auto refused = json::read(deep_bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("nesting"), std::string::npos);
  // A hostile document of 100,000 brackets is refused quickly, without deep recursion.
  EXPECT_FALSE(json::read(std::string(100000, '[')).has_value());
}

TEST(JsonRead, DuplicateKeysKeepLastOrAreRefused) {
  auto lenient = json::read(R"({"op":"status","op":"version"})");
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ((*lenient)["op"], "version");
  auto strict = json::read(R"({"a":{"k":1,"k":2}})", {.reject_duplicate_keys = true});
  ASSERT_FALSE(strict.has_value());
  EXPECT_NE(strict.error().message.find("duplicate key \"k\""), std::string::npos);
  // The same key in sibling objects is not a duplicate.
  EXPECT_TRUE(json::read(R"([{"k":1},{"k":2}])", {.reject_duplicate_keys = true}).has_value());
}

TEST(JsonRead, ErrorsCarryTheOffsetWhereReadingStopped) {
  struct Case {
    std::string text;
    std::optional<std::size_t> offset;
  };
  const Case cases[] = {
      {"[1,]", 4},
      {"{\"a\":1} x", 9},
      {std::string("[1,\0]", 5), 3},
      {"[[1]]", std::nullopt},  // refused for depth, not for syntax
  };
  for (const auto& c : cases) {
    auto result = json::read(c.text, {.max_depth = 1});
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().offset, c.offset) << c.text << ": " << result.error().message;
    if (c.offset && c.text.find('\0') == std::string::npos) {
      EXPECT_TRUE(result.error().message.ends_with(" (at byte " + std::to_string(*c.offset) + ")"))
          << result.error().message;
    }
  }
}

TEST(JsonRead, OrderedKeepsFieldOrder) {
  auto v = json::read_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::write(*v), R"({"z":1,"a":2})");
}

TEST(JsonWrite, CompactSortedAndExactNumbers) {
  struct Case {
    json::Value value;
    const char* text;
  };
  const Case cases[] = {
      {json::from_float(1.5f), "1.5"},
      {json::from_float(2.0f), "2.0"},
      {json::from_float(0.1f), "0.10000000149011612"},
      {json::from_float(std::numeric_limits<float>::infinity()), "null"},
      {json::Value(7), "7"},
      {json::Value::parse(R"({"b":1,"a":{"d":2,"c":3}})"), R"({"a":{"c":3,"d":2},"b":1})"},
      {json::Value("é\"\\\n\t\x01"), "\"é\\\"\\\\\\n\\t\\u0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.value), c.text);

  // Written in runs: the same bytes, also past the writer's inner buffer
  // and for invalid UTF-8.
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += i % 97 == 0 ? "\"\xff\n" : "é-";
  json::Value nested = {{"t", "res"}, {"b", long_text}, {"n", {1, 2.5, -3, nullptr, true, false}}, {"o", {}}};
  std::vector<json::Value> values{nested,
                                  json::Value("a\xff"
                                              "b"),
                                  json::Value::array(), json::Value::object(),
                                  json::Value{{"k\x80"
                                               "ey",
                                               1}}};
  for (const auto& c : cases) values.push_back(c.value);
  for (const auto& value : values) {
    std::string joined;
    common::StringSink sink(joined);
    json::write_to(value, sink);
    EXPECT_EQ(joined, json::write(value));
  }
}

// The string writer copies runs and checks UTF-8 itself; it must agree with the
// library's writer byte for byte, escapes and replacements of bad sequences included.
TEST(JsonWrite, StringsAsTheLibraryWritesThem) {
  // Bytes at the edges of escaping and of UTF-8's rules: controls, the two escaped
  // marks, DEL, continuation bytes, overlong and surrogate leads, past U+10FFFF.
  const unsigned char edges[] = {0x00, 0x01, 0x08, 0x09, 0x0a, 0x0c, 0x0d, 0x1f, 0x20, '"',  '\\', 'a',
                                 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0,
                                 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245 + 12345, seed >> 16; };
  for (int round = 0; round < 4000; ++round) {
    std::string text(next() % 48, 'x');  // past 16 bytes the scan takes blocks
    for (auto& c : text) {
      if (next() % 4 != 0) c = static_cast<char>(edges[next() % sizeof edges]);
    }
    std::string ours;
    common::StringSink sink(ours);
    json::write_string_to(text, sink);
    ASSERT_EQ(ours, json::write(json::Value(text))) << ::testing::PrintToString(text);
  }
  for (const char* text :
       {"\xf0\x9f\x98\x80 smile", "\xe2\x82\xac", "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf", "\xef\xbf\xbd"}) {
    std::string ours;
    common::StringSink sink(ours);
    json::write_string_to(text, sink);
    EXPECT_EQ(ours, std::string("\"") + text + "\"") << "kept as it is";
  }
}

/*
 * Checks how the host's saved state and its log turn into JSON text and back, with expected
 * strings that pin member order, spacing and defaults. Text first goes through a strict reader,
 * which refuses malformed text, repeated members and deep nesting, and the resulting value is then
 * turned into a record, where missing or ill-typed fields are refused. Most cases start from
 * literal JSON, and two write a record out and read it again to show that nothing is lost.
 */
#include "host/records.h"

#include <gtest/gtest.h>

namespace relaykit {
namespace {

using common::json::Value;

// Joins both reading steps, so an error may come from the JSON reader (a duplicate member, say) or
// from the record conversion (a missing field). The tests see both through the same string.
std::expected<HostState, std::string> parse_state(const std::string& text) {
  auto value = read_store_json(text);
  if (!value) return std::unexpected(value.error());
  return host_state_from_json(*value);
}

TEST(HostStateJson, AMinimalStateGetsItsDefaultsAndIsWrittenWithAllKeys) {
  auto state = parse_state(R"({"version":1,"key":{"pub":"x","jwk":{"kty":"EC"}}})");
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->registration, std::nullopt);
  EXPECT_TRUE(state->screens.empty());
  EXPECT_TRUE(state->seen.empty());
  EXPECT_FALSE(state->disabled);
  // The record's own members keep a fixed order, while the free-form key object comes out sorted:
  // "jwk" precedes "pub" although the input had them the other way round.
  EXPECT_EQ(host_state_text(*state),
            "{\n"
            "  \"version\": 1,\n"
            "  \"key\": {\n"
            "    \"jwk\": {\n"
            "      \"kty\": \"EC\"\n"
            "    },\n"
            "    \"pub\": \"x\"\n"
            "  },\n"
            "  \"registration\": null,\n"
            "  \"screens\": [],\n"
            "  \"seen\": [],\n"
            "  \"disabled\": false\n"
            "}\n");
}

TEST(HostStateJson, ScreensKeepTheirFieldsAndAbsentOnesBecomeNull) {
  // The first screen leaves out signingKey, lastSeen and push, and carries an unknown "extra"
  // member. Reading accepts both, and the text written below has nulls for the absent ones and no
  // "extra".
  auto state =
      parse_state(R"({"version":1,"key":null,"registration":{"relay":"r","hostId":"h","secret":"s","owner":"o"},
    "screens":[{"id":"a","name":"Tab","platform":"ios","pub":"p","pairedAt":5,"extra":[1]},
               {"id":"b","name":"B","platform":"","pub":"q","pairedAt":-3,"lastSeen":9,"signingKey":"k",
                "push":{"platform":"fcm"}}],
    "seen":[{"key":"a:n","exp":99}],"disabled":true})");
  ASSERT_TRUE(state.has_value()) << state.error();
  ASSERT_EQ(state->screens.size(), 2u);
  // Only the platform was given, so the token falls back to empty text and sandbox to false.
  EXPECT_EQ(state->screens[1].push, (PushRegistration{"fcm", "", false}));
  EXPECT_EQ(state->screens[1].paired_at, -3);
  EXPECT_EQ(state->registration->host_id, "h");
  EXPECT_EQ(
      common::json::write(screen_json(state->screens[0])),
      R"({"id":"a","name":"Tab","platform":"ios","pub":"p","signingKey":null,"pairedAt":5,"lastSeen":null,"push":null})");
  EXPECT_EQ(
      common::json::write(screen_json(state->screens[1])),
      R"({"id":"b","name":"B","platform":"","pub":"q","signingKey":"k","pairedAt":-3,"lastSeen":9,"push":{"platform":"fcm","token":"","sandbox":false}})");
  auto again = parse_state(host_state_text(*state));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *state);
}

TEST(HostStateJson, RefusesBadFilesWithTheReadersReason) {
  struct Case {
    const char* text;
    const char* error;  // empty: any error
  };
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. 1.0 and 1e3 are whole in
  // value but are still refused for integer fields. In [1] the 1 is taken as the version by
  // position, so the first field found missing is the key.
  const Case cases[] = {
      {R"({"key":{}})", "missing field `version`"},
      {R"({"version":1})", "missing field `key`"},
      {R"({"version":1,"key":{},"version":2})", "duplicate field `version`"},
      {R"({"version":1,"key":{"a":1,"a":2}})", "duplicate field `a`"},
      {R"({"version":-1,"key":{}})", ""},
      {R"({"version":4294967296,"key":{}})", ""},
      {R"({"version":1.0,"key":{}})", ""},
      {R"({"version":1,"key":{},"disabled":"yes"})", ""},
      {R"({"version":1,"key":{},"screens":{}})", ""},
      {R"({"version":1,"key":{},"screens":[{"id":"a","name":"n","platform":"p","pub":"k","pairedAt":1e3}]})", ""},
      {R"({"version":1,"key":{},"screens":[{"id":"a","name":"n","platform":"p","pairedAt":1}]})",
       "missing field `pub`"},
      {R"({"version":1,"key":{}} x)", ""},
      {R"([1])", "missing field `key`"},
      {R"("text")", ""},
  };
  for (const auto& c : cases) {
    auto state = parse_state(c.text);
    ASSERT_FALSE(state.has_value()) << c.text;
    if (*c.error) {
      EXPECT_EQ(state.error(), c.error) << c.text;
    }
  }
}

TEST(HostStateJson, ReadsARecordGivenAsAListInTableOrder) {
  // Positions stand for version, key, registration, screens, seen and disabled. The entry inside
  // seen is a list too, with key before exp.
  auto state = parse_state(R"([7,{"b":1},null,[],[["k",3]],true])");
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->version, 7u);
  EXPECT_EQ(state->seen, (std::vector<Seen>{{"k", 3}}));
  EXPECT_TRUE(state->disabled);
}

TEST(HostStateJson, NestingOf128LevelsIsRefused) {
  // The outer object counts as one level, hence levels - 1 arrays: 127 gives 126 arrays inside the
  // object and is still read, while 128 is refused.
  auto nested = [](int levels) {
    return R"({"version":1,"key":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_state(nested(127)).has_value());
  EXPECT_FALSE(parse_state(nested(128)).has_value());
}

TEST(LogJson, EntriesAreWrittenCompactInDeclarationOrder) {
  std::vector<LogEntry> log = {
      {1, "pairing", "s1", "Tab \"1\"\n", 10, std::nullopt, std::nullopt, Value()},
      {2, "channel", "s2", "B", -5, 20, "closed", Value::parse(R"({"z":1,"a":{"y":2,"b":3}})")},
  };
  // Entry members follow declaration order, but the info value is sorted at every depth: z, a
  // becomes a, z, and y, b becomes b, y.
  EXPECT_EQ(log_text(log),
            R"([{"id":1,"kind":"pairing","screen":"s1","screenName":"Tab \"1\"\n","connectedAt":10,)"
            R"("disconnectedAt":null,"outcome":null,"info":null},)"
            R"({"id":2,"kind":"channel","screen":"s2","screenName":"B","connectedAt":-5,"disconnectedAt":20,)"
            R"("outcome":"closed","info":{"a":{"b":3,"y":2},"z":1}}])");
  // The same entry as a generic value loses the declaration order and is written with sorted
  // members, so the two forms are not interchangeable as text.
  EXPECT_EQ(
      common::json::write(log_entries_value(log)[0]),
      R"({"connectedAt":10,"disconnectedAt":null,"id":1,"info":null,"kind":"pairing","outcome":null,"screen":"s1","screenName":"Tab \"1\"\n"})");
  auto back = log_from_json(*read_store_json(log_text(log)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, log);
}

TEST(LogJson, AnEmptyTextIsNotAnEmptyLog) {
  EXPECT_FALSE(read_store_json("").has_value());
  EXPECT_TRUE(log_from_json(*read_store_json(" [] \n"))->empty());
  // "{}" is valid JSON, so the reader accepts it and the refusal comes from the log conversion,
  // which wants a list.
  EXPECT_FALSE(log_from_json(*read_store_json("{}")).has_value());
}

}  // namespace
}  // namespace relaykit

/*
 * Offers pairs to filter_channel_headers and checks both the outcome and the list left behind. The
 * first test gives each pair a fresh list, so the limits on a whole list play no part. The later
 * ones fill one list step by step, and the steps that build it use ASSERT, so a test stops when
 * the list is not what the next check relies on.
 */
#include "mux/channel_headers.h"

#include <gtest/gtest.h>

#include <string>

namespace relaykit {
namespace {

struct OfferCase {
  std::string name;
  std::string value;
  HeaderOutcome outcome;
  std::string stored_name;  // when added
  std::string stored_value;
};

TEST(ChannelHeaders, JudgesEachOfferedPair) {
  // Limits are tried from both sides: names of 64 and 65 bytes, values of 4096 and 4097. "upgrade"
  // with a line feed is Denied and not BadValue, since the name is judged first. C2 85 and C2 9F
  // are control characters of two bytes each.
  const OfferCase cases[] = {
      {"X-Trace", "abc", HeaderOutcome::Added, "x-trace", "abc"},
      {"  Accept \t", " \t text/plain \t", HeaderOutcome::Added, "accept", "text/plain"},
      {"a!#$%&'*+-.^_`|~9", "v", HeaderOutcome::Added, "a!#$%&'*+-.^_`|~9", "v"},
      {std::string(64, 'n'), "v", HeaderOutcome::Added, std::string(64, 'n'), "v"},
      {"x", "tab\tinside", HeaderOutcome::Added, "x", "tab\tinside"},
      {"x", "caf\xc3\xa9", HeaderOutcome::Added, "x", "caf\xc3\xa9"},
      {"x", std::string(4096, 'v'), HeaderOutcome::Added, "x", std::string(4096, 'v')},
      {"x", "", HeaderOutcome::Added, "x", ""},
      {"", "v", HeaderOutcome::BadName, "", ""},
      {"   ", "v", HeaderOutcome::BadName, "", ""},
      {std::string(65, 'n'), "v", HeaderOutcome::BadName, "", ""},
      {"two words", "v", HeaderOutcome::BadName, "", ""},
      {"colon:", "v", HeaderOutcome::BadName, "", ""},
      {"caf\xc3\xa9", "v", HeaderOutcome::BadName, "", ""},
      {"Host", "v", HeaderOutcome::Denied, "", ""},
      {"TRANSFER-ENCODING", "chunked", HeaderOutcome::Denied, "", ""},
      {"upgrade", "\n", HeaderOutcome::Denied, "", ""},
      {"x", "line\nfeed", HeaderOutcome::BadValue, "", ""},
      {"x", "nul\x01", HeaderOutcome::BadValue, "", ""},
      {"x", "del\x7f", HeaderOutcome::BadValue, "", ""},
      {"x", "c1\xc2\x85", HeaderOutcome::BadValue, "", ""},
      {"x", "c1\xc2\x9f", HeaderOutcome::BadValue, "", ""},
      {"x", std::string(4097, 'v'), HeaderOutcome::BadValue, "", ""},
  };
  for (const auto& c : cases) {
    HeaderList list;
    EXPECT_EQ(filter_channel_headers(list, c.name, c.value), c.outcome) << c.name << " = " << c.value;
    if (c.outcome == HeaderOutcome::Added) {
      // Has to stop the case on failure, because list[0] does not exist in an empty list.
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].first, c.stored_name);
      EXPECT_EQ(list[0].second, c.stored_value);
    } else {
      EXPECT_TRUE(list.empty()) << c.name;
    }
  }
}

TEST(ChannelHeaders, ReplacesASameNamedEntryInPlace) {
  HeaderList list;
  ASSERT_EQ(filter_channel_headers(list, "a", "1"), HeaderOutcome::Added);
  ASSERT_EQ(filter_channel_headers(list, "b", "2"), HeaderOutcome::Added);
  // "A" is lowered to "a" and so meets the first entry, which keeps its place ahead of "b".
  ASSERT_EQ(filter_channel_headers(list, "A", "3"), HeaderOutcome::Added);
  EXPECT_EQ(list, (HeaderList{{"a", "3"}, {"b", "2"}}));
}

TEST(ChannelHeaders, HoldsAtMost32Entries) {
  HeaderList list;
  // The names h0 to h31 all differ, so each call adds an entry and none replaces one.
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(filter_channel_headers(list, "h" + std::to_string(i), "v"), HeaderOutcome::Added);
  EXPECT_EQ(filter_channel_headers(list, "h32", "v"), HeaderOutcome::TooMany);
  // The count limit does not apply to a name already in the list.
  EXPECT_EQ(filter_channel_headers(list, "h0", "replaced"), HeaderOutcome::Added);
  EXPECT_EQ(list.size(), 32u);
  EXPECT_EQ(list[0].second, "replaced");
}

TEST(ChannelHeaders, HoldsAtMost8192BytesNotCountingTheReplacedEntry) {
  HeaderList list;
  ASSERT_EQ(filter_channel_headers(list, "a", std::string(4095, 'v')), HeaderOutcome::Added);  // 4096 bytes
  ASSERT_EQ(filter_channel_headers(list, "b", std::string(4095, 'v')), HeaderOutcome::Added);  // 8192 bytes
  // Even with an empty value the name costs 1 byte, and 8193 is over the limit.
  EXPECT_EQ(filter_channel_headers(list, "c", ""), HeaderOutcome::TooLarge);
  // Without the old "b" the list holds 4096 bytes, and the new entry brings 1 + 4095, which makes
  // 8192 and fits.
  EXPECT_EQ(filter_channel_headers(list, "b", std::string(4095, 'w')), HeaderOutcome::Added);
  // One letter more makes 8193. The value alone is within its own limit of 4096, so the outcome is
  // TooLarge and not BadValue.
  EXPECT_EQ(filter_channel_headers(list, "b", std::string(4096, 'w')), HeaderOutcome::TooLarge);
  // A refused replacement leaves the earlier value in place.
  EXPECT_EQ(list[1].second, std::string(4095, 'w'));
}

TEST(ChannelHeaders, LooksUpANameLowerCased) {
  HeaderList list{{"content-type", "text/plain"}, {"x", "1"}};
  EXPECT_EQ(header_value(list, "Content-Type"), "text/plain");
  EXPECT_EQ(header_value(list, "x"), "1");
  // Looking up lowers the name but does not trim it.
  EXPECT_EQ(header_value(list, " x"), std::nullopt);
  EXPECT_EQ(header_value(list, "y"), std::nullopt);
}

}  // namespace
}  // namespace relaykit

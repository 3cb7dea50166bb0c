// Pattern matching, caller contexts and capability resolution of the grant table.
#include "webview/acl.h"

#include <gtest/gtest.h>

namespace webview {
namespace {

TEST(GlobMatch, MatchesLabelsAndUrls) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"w*", "w2", true},
      {"w*", "w", true},
      {"w*", "main", false},
      {"*", "", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"https://*", "https://x.org/a", true},
      {"mailto:*", "tel:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(UrlPatternMatch, OriginPatternCoversEveryPathQueryAndFragment) {
  struct Case {
    const char* url;
    bool match;
  } cases[] = {
      {"http://127.0.0.1:43127/", true},
      {"http://127.0.0.1:43127/?window=w3&team=t1", true},
      {"http://127.0.0.1:43127/deep/path#frag", true},
      {"http://127.0.0.1:43128/", false},
      {"https://127.0.0.1:43127/", false},
      {"http://localhost:43127/", false},
      {"http://127.0.0.10:43127/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_pattern_match("http://127.0.0.1:43127", c.url), c.match) << c.url;
}

TEST(PageContextOf, TellsOwnRemoteAndOpaqueCallersApart) {
  struct Case {
    const char* origin;
    const char* href;
    std::optional<PageContext> expected;
  } cases[] = {
      {"lumareth://localhost", "lumareth://localhost/index.html", PageContext{.own_page = true}},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000/a?b=1", PageContext{.url = "http://127.0.0.1:5000/a?b=1"}},
      // A srcdoc frame carries its parent's origin.
      {"http://127.0.0.1:5000", "about:srcdoc", PageContext{.url = "http://127.0.0.1:5000/"}},
      // A frame cannot claim another origin through its address.
      {"http://127.0.0.1:6000", "http://127.0.0.1:5000/", PageContext{.url = "http://127.0.0.1:6000/"}},
      {"null", "http://127.0.0.1:5000/", std::nullopt},
      {"", "lumareth://localhost/index.html", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = page_context_of(c.origin, c.href);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.origin;
    if (got) {
      EXPECT_EQ(got->own_page, c.expected->own_page) << c.origin;
      EXPECT_EQ(got->url, c.expected->url) << c.origin;
    }
  }
}

GrantTable small_table() {
  std::map<std::string, PermissionManifest> m;
  m[std::string(kAppManifest)].permissions["allow-ping"] = {"allow-ping", {"ping"}, {}, {}};
  m["core:window"].permissions["allow-title"] = {"allow-title", {"title"}, {}, {}};
  m["core:window"].default_set = std::vector<std::string>{"allow-title"};
  m["core"].default_set = std::vector<std::string>{"core:window:default"};
  m["opener"].permissions["allow-urls"] = {"allow-urls", {}, {}, {nlohmann::json{{"url", "https://*"}}}};
  return GrantTable(std::move(m), {}, {});
}

TEST(GrantTable, ResolvesNestedDefaultSetsIntoCallNames) {
  GrantTable table = small_table();
  ASSERT_TRUE(table.add_capability({.identifier = "c", .windows = {"main"}, .permissions = {"core:default"}}));
  EXPECT_TRUE(table.may_call("plugin:window|title", "main", "main", {.own_page = true}));
  EXPECT_FALSE(table.may_call("plugin:window|title", "w2", "w2", {.own_page = true}));
  EXPECT_FALSE(table.may_call("title", "main", "main", {.own_page = true}));
}

TEST(GrantTable, RefusesUnknownPermissionsAndAddsNothing) {
  GrantTable table = small_table();
  auto added = table.add_capability({.identifier = "c", .windows = {"main"}, .permissions = {"allow-ping", "nope"}});
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().find("nope"), std::string::npos);
  EXPECT_FALSE(table.may_call("ping", "main", "main", {.own_page = true}));
}

TEST(GrantTable, RemoteGrantsDoNotCoverOwnPagesUnlessLocal) {
  GrantTable table = small_table();
  ASSERT_TRUE(table.add_capability({.identifier = "c",
                                    .windows = {"main"},
                                    .local = false,
                                    .remote_urls = {"http://127.0.0.1:5000"},
                                    .permissions = {"allow-ping", "opener:allow-urls"}}));
  EXPECT_TRUE(table.may_call("ping", "main", "main", {.url = "http://127.0.0.1:5000/x"}));
  EXPECT_FALSE(table.may_call("ping", "main", "main", {.own_page = true}));
  ASSERT_TRUE(table.global_scope("opener"));
  EXPECT_EQ(table.global_scope("opener")->allowed.size(), 1u);
}

TEST(RefusalText, NamesTheCommandAsSent) {
  EXPECT_EQ(refusal_text("plugin:window|title"), "Command plugin:window|title not allowed by ACL");
}

}  // namespace
}  // namespace webview

// Pattern matching, caller contexts and capability resolution of the grant table.
#include "webview/acl.h"

#include <gtest/gtest.h>

namespace webview {
namespace {

// A pattern must match the whole text, so "main" does not match "main2". A star stands for a run
// of characters that may be empty: "w*" takes "w" and "*" takes "". With several stars the fixed
// parts must come in order, so "a*b*c" fails on "aXbY" for want of the final c.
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

// The origin decides who the caller is. The address only adds path and query when it belongs to
// that origin; otherwise the context's URL is the origin followed by "/". An opaque or empty
// origin gives no context, even beside an address of the shell's own page.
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
    // Stops the test on a mismatch, so that c.expected is dereferenced below only when it holds a
    // context.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.origin;
    if (got) {
      EXPECT_EQ(got->own_page, c.expected->own_page) << c.origin;
      EXPECT_EQ(got->url, c.expected->url) << c.origin;
    }
  }
}

// A table with one app command, a chain of default sets and a permission that carries only a
// scope. It grants nothing by itself: each test adds the capability it needs.
GrantTable small_table() {
  std::map<std::string, PermissionManifest> m;
  m[std::string(kAppManifest)].permissions["allow-ping"] = {"allow-ping", {"ping"}, {}, {}};
  m["core:window"].permissions["allow-title"] = {"allow-title", {"title"}, {}, {}};
  m["core:window"].default_set = std::vector<std::string>{"allow-title"};
  // "core:default" leads to "core:window:default", which leads to "allow-title" and so to the
  // command "title".
  m["core"].default_set = std::vector<std::string>{"core:window:default"};
  m["opener"].permissions["allow-urls"] = {"allow-urls", {}, {}, {nlohmann::json{{"url", "https://*"}}}};
  return GrantTable(std::move(m), {}, {});
}

TEST(GrantTable, ResolvesNestedDefaultSetsIntoCallNames) {
  GrantTable table = small_table();
  ASSERT_TRUE(table.add_capability({.identifier = "c", .windows = {"main"}, .permissions = {"core:default"}}));
  // A command from the manifest "core:window" is called as "plugin:window|title"; the bare "title"
  // below is a different name and stays refused.
  EXPECT_TRUE(table.may_call("plugin:window|title", "main", "main", {.own_page = true}));
  EXPECT_FALSE(table.may_call("plugin:window|title", "w2", "w2", {.own_page = true}));
  EXPECT_FALSE(table.may_call("title", "main", "main", {.own_page = true}));
}

// Adding is all or nothing: "allow-ping" exists and comes before "nope", yet ping is still refused
// afterwards.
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
  // The granted URL has no path, so it covers "/x" on that origin too. The own page below fails
  // although window and permission fit, because the capability is not local.
  EXPECT_TRUE(table.may_call("ping", "main", "main", {.url = "http://127.0.0.1:5000/x"}));
  EXPECT_FALSE(table.may_call("ping", "main", "main", {.own_page = true}));
  ASSERT_TRUE(table.global_scope("opener"));
  // The one scope entry of "allow-urls" reaches the plugin's global scope even though the
  // capability holds for remote pages only.
  EXPECT_EQ(table.global_scope("opener")->allowed.size(), 1u);
}

TEST(OpenerScope, OpensOnlyWhatTheScopeAllows) {
  // The generated scope's URLs, one path folder, and refusals within both.
  GlobalScope scope{.allowed = {{{"url", "mailto:*"}},
                                {{"url", "tel:*"}},
                                {{"url", "http://*"}},
                                {{"url", "https://*"}},
                                {{"path", "/home/u/Shared/*"}},
                                "not an object",
                                {{"url", 5}}},
                    .refused = {{{"url", "https://blocked.example/*"}}, {{"path", "/home/u/Shared/secret*"}}}};
  const std::string no_url = "the opener's scope does not allow ";
  struct Case {
    const char* url;
    std::string error;
  } urls[] = {
      {"https://example.org/a?b#c", ""},
      {"http://127.0.0.1:9/", ""},
      {"mailto:a@example.org", ""},
      {"tel:+15551234", ""},
      {"https://blocked.example/x", no_url + "https://blocked.example/x"},
      {"file:///etc/passwd", no_url + "file:///etc/passwd"},
      {"javascript:alert(1)", no_url + "javascript:alert(1)"},
      {"HTTPS://EXAMPLE.ORG/", no_url + "HTTPS://EXAMPLE.ORG/"},
      {"/home/u/Shared/a", "not an absolute URL: /home/u/Shared/a"},  // whatever the path globs say
      {"https://exa mple.org/", "not an absolute URL: https://exa mple.org/"},
      {"https://a.org/\n", "not an absolute URL: https://a.org/\n"},
      {"", "not an absolute URL: "},
  };
  for (const auto& c : urls) {
    auto allowed = opener_allows_url(scope, c.url);
    // Success is mapped to the empty string, so one column states both the verdict and the exact
    // refusal text.
    EXPECT_EQ(allowed ? "" : allowed.error(), c.error) << c.url;
  }
  const std::string no_path = "the opener's scope does not allow ";
  // Here the url field holds a path. Text that fits the glob is not enough:
  // "/home/u/Shared/../.ssh/id_ed25519" starts with the allowed folder but leads out of it and is
  // refused, while "a/./b/" stays inside.
  Case paths[] = {
      {"/home/u/Shared/report.pdf", ""},
      {"/home/u/Shared/a/./b/", ""},
      {"/home/u/Shared/../.ssh/id_ed25519", no_path + "/home/u/Shared/../.ssh/id_ed25519"},
      {"/home/u/Shared/secret.txt", no_path + "/home/u/Shared/secret.txt"},
      {"/home/u/Sharedx", no_path + "/home/u/Sharedx"},
      {"Shared/report.pdf", "not an absolute path: Shared/report.pdf"},
  };
  for (const auto& c : paths) {
    auto allowed = opener_allows_path(scope, c.url);
    EXPECT_EQ(allowed ? "" : allowed.error(), c.error) << c.url;
  }
  // Without a scope nothing is allowed.
  EXPECT_FALSE(opener_allows_url(std::nullopt, "https://example.org/"));
  // Entries count only for their own kind: a url entry of "*" opens no path.
  EXPECT_FALSE(opener_allows_path(GlobalScope{.allowed = {{{"url", "*"}}}, .refused = {}}, "/tmp"));
}

TEST(RefusalText, NamesTheCommandAsSent) {
  EXPECT_EQ(refusal_text("plugin:window|title"), "Command plugin:window|title not allowed by ACL");
}

}  // namespace
}  // namespace webview

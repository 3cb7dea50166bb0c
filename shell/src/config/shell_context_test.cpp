// The generated configuration: identity, start page, policy, grants, updater.
#include "config/shell_context.h"

#include <gtest/gtest.h>

#include <set>

namespace shell {
namespace {

// Built on first use and then shared; the tests can only read it, so their order does not matter.
const webview::ShellContext& context() {
  static const webview::ShellContext c = build_shell_context(builtin_assets());
  return c;
}

TEST(ShellContext, CarriesTheShellsIdentity) {
  const auto& c = context();
  EXPECT_EQ(c.config.product_name, "Lumareth");
  EXPECT_EQ(c.config.identifier, "dev.tessavar.lumareth");
  EXPECT_EQ(c.package.version.to_string(), "0.6.3");
  EXPECT_EQ(c.package.name, "Lumareth");
  EXPECT_EQ(c.package.package_name, "lumareth");
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.config.external_bins, (std::vector<std::string>{"binaries/lumareth-node", "binaries/qx-speech"}));
  EXPECT_EQ(c.config.icons.front(), "icons/32x32.png");
  EXPECT_EQ(c.default_window_icon.width, 32);
  // 32 × 32 pixels at 4 bytes each (red, green, blue, alpha) make 4096 bytes.
  EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
  EXPECT_FALSE(c.global_api);
}

TEST(ShellContext, HoldsOnlyTheStartPage) {
  const auto& assets = context().assets;
  ASSERT_EQ(assets.assets.size(), 1u);
  auto page = webview::brotli_decompress(*assets.get("/index.html"));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->starts_with("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Lumareth</title>\n<style"));
  EXPECT_TRUE(page->ends_with("<body>Starting Lumareth\u2026\n</body></html>"));
  EXPECT_EQ(page->find("<script"), std::string::npos);
  EXPECT_NE(page->find(webview::kStyleNoncePlaceholder), std::string::npos);
}

TEST(ShellContext, ServesThePolicyWithAllNineDirectivesOnce) {
  // The store holds no asset under this path, yet the test expects an answer with a policy and a
  // body that carries a nonce.
  auto served = webview::serve_asset(context(), "/anything");
  ASSERT_TRUE(served);
  std::map<std::string, std::string> seen;
  std::string csp = served->csp;
  // Cuts the policy at each "; ". The last directive has no separator after it, so it runs to the
  // end of the text and start is then set to the size, which ends the loop.
  for (std::size_t start = 0; start < csp.size();) {
    std::size_t end = csp.find("; ", start);
    std::string item = csp.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto space = item.find(' ');
    // emplace refuses a name that is already there, so a repeated directive fails here instead of
    // vanishing in the map.
    EXPECT_TRUE(seen.emplace(item.substr(0, space), item.substr(space + 1)).second) << item;
    start = end == std::string::npos ? csp.size() : end + 2;
  }
  // Skips the 7 characters of nonce=" and takes up to 20, then cuts at the closing quote. A nonce
  // longer than 20 characters would be cut short and fail the comparison below.
  std::string nonce = served->body.substr(served->body.find("nonce=\"") + 7, 20);
  nonce = nonce.substr(0, nonce.find('"'));
  const std::map<std::string, std::string> expected = {
      {"base-uri", "'self'"},
      {"connect-src", "'self' ipc: http://ipc.localhost"},
      {"default-src", "'self'"},
      {"form-action", "'self'"},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' data:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline' 'nonce-" + nonce + "'"},
  };
  EXPECT_EQ(seen, expected);
}

TEST(ShellContext, GrantsTheStartPageInMainTheFrameworkCommandsOnly) {
  auto granted = context().grants.granted();
  EXPECT_EQ(granted.size(), 94u);
  const webview::Grant own{.own_pages = true, .url_pattern = "", .windows = {"main"}, .webviews = {}};
  std::map<std::string, int> per_part;
  for (const auto& [command, grants] : granted) {
    EXPECT_TRUE(command.starts_with("plugin:")) << command;
    // Equality with a one-element list also rules out a second, wider grant for the same command.
    EXPECT_EQ(grants, std::vector<webview::Grant>{own}) << command;
    // 7 is the length of "plugin:". In "plugin:menu|new" the bar is at 11, so the 4 characters
    // from 7 on give "menu".
    per_part[command.substr(7, command.find('|') - 7)]++;
  }
  // The counts add up to the 94 commands checked above; granting or dropping a command means
  // changing both.
  const std::map<std::string, int> expected = {{"app", 8},     {"event", 4},  {"image", 5},     {"menu", 22},
                                               {"opener", 2},  {"path", 8},   {"resources", 1}, {"tray", 12},
                                               {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_part, expected);
  auto scope = context().grants.global_scope("opener");
  ASSERT_TRUE(scope);
  // JSON arrays compare in order, so the order of the patterns matters too.
  EXPECT_EQ(nlohmann::json(scope->allowed),
            nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_TRUE(scope->refused.empty());
}

TEST(ShellContext, UpdaterSettingsHoldOneSignedFeed) {
  const nlohmann::json& u = context().config.plugins.at("updater");
  std::set<std::string> keys;
  for (const auto& [k, v] : u.items()) keys.insert(k);
  // Comparing the whole key set makes an added setting fail as well as a missing one.
  EXPECT_EQ(keys, (std::set<std::string>{"endpoints", "pubkey", "requireSignedVersion", "windows"}));
  ASSERT_EQ(u.at("endpoints").size(), 1u);
  std::string feed = u.at("endpoints")[0];
  EXPECT_TRUE(feed.starts_with("https://"));
  EXPECT_TRUE(feed.ends_with("/downloads/lumareth/latest.json"));
  EXPECT_EQ(u.at("requireSignedVersion"), true);
  EXPECT_EQ(u.at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(u.at("windows"), nlohmann::json({{"installMode", "passive"}}));
}

}  // namespace
}  // namespace shell

// Versions and the serving of built-in pages.
#include "webview/context.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace webview {
namespace {

TEST(SemVer, ParsesAndOrders) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"0.6.3", true},   {"1.2.3-beta.1+b5", true}, {"1.2", false}, {"01.2.3", false},
               {"1.2.3-", false}, {"1.2.x", false},          {"", false}};
  for (const auto& c : cases) EXPECT_EQ(SemVer::parse(c.text).has_value(), c.ok) << c.text;
  // Dereferences without a check, so it may only be given texts that parse.
  auto v = [](const char* t) { return *SemVer::parse(t); };
  EXPECT_LT(v("0.6.3"), v("0.6.4"));
  EXPECT_LT(v("1.0.0-alpha"), v("1.0.0"));
  // Numeric parts of a pre-release compare as numbers: 2 comes before 10, where a text comparison
  // would put "10" first.
  EXPECT_LT(v("1.0.0-alpha.2"), v("1.0.0-alpha.10"));
  EXPECT_LT(v("1.0.0-alpha"), v("1.0.0-alpha.1"));
  // Build metadata takes no part in the comparison.
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_EQ(v("0.6.3").to_string(), "0.6.3");
}

std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, to which the
  // buffer is then cut.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Its single page holds the nonce placeholder, and its policy has a style-src to which the nonce
// can be added.
ShellContext page_context() {
  ShellContext c;
  c.config.csp = {{"default-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}};
  c.assets.assets["/index.html"] = compress("<style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\">x</style>");
  return c;
}

// Unknown paths get the start page too. The nonce in the body must also stand in the policy's
// style-src, or a browser would not accept the style element by its nonce.
TEST(ServeAsset, EveryPathYieldsTheStartPageWithAFreshMatchingNonce) {
  ShellContext c = page_context();
  std::set<std::string> nonces;
  for (const char* path : {"/", "/index.html", "/index", "/some/where"}) {
    auto served = serve_asset(c, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->mime, "text/html; charset=utf-8");
    // The 7 skips the characters of nonce=" so that start points at the nonce itself.
    auto start = served->body.find("nonce=\"") + 7;
    std::string nonce = served->body.substr(start, served->body.find('"', start) - start);
    EXPECT_FALSE(nonce.empty());
    EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(served->csp.find("style-src 'self' 'unsafe-inline' 'nonce-" + nonce + "'"), std::string::npos);
    EXPECT_NE(served->csp.find("default-src 'self'"), std::string::npos);
    nonces.insert(nonce);
  }
  // Four requests must leave four entries in the set; a repeated nonce would collapse into one.
  EXPECT_EQ(nonces.size(), 4u);
}

TEST(ServeAsset, AnEmptyStoreAndACorruptAssetAreErrors) {
  ShellContext empty;
  EXPECT_FALSE(serve_asset(empty, "/index.html"));
  ShellContext corrupt = page_context();
  // These bytes are not a valid Brotli stream, so the lookup succeeds and decompression fails.
  corrupt.assets.assets["/index.html"] = {1, 2, 3};
  EXPECT_FALSE(serve_asset(corrupt, "/index.html"));
}

// The fallback to the start page belongs to serve_asset; the store itself neither adds a slash nor
// guesses.
TEST(AssetStore, LooksKeysUpExactly) {
  ShellContext c = page_context();
  EXPECT_TRUE(c.assets.get("/index.html"));
  EXPECT_FALSE(c.assets.get("index.html"));
  EXPECT_FALSE(c.assets.get("/index.htm"));
}

}  // namespace
}  // namespace webview

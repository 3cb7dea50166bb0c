// Versions, the built-in asset store and the serving of built-in pages.
#include "webview/context.h"

#include <brotli/decode.h>

#include <array>
#include <charconv>
#include <cstring>

#include "common/secure_random.h"
#include "webview/text.h"

namespace webview {
namespace {

// Parses and orders semantic versions, and turns a request path into a page ready to send.
// serve_asset tries several keys in the AssetStore, unpacks the brotli bytes found and, for HTML,
// writes one new nonce into both the body and the policy that csp_header builds. Failures return
// as text in std::expected. Nothing is cached between calls, so a page is unpacked and given its
// nonce afresh each time.
std::expected<std::uint64_t, std::string> numeric_part(std::string_view part, std::string_view text) {
  std::uint64_t value = 0;
  // "0" passes but "01" does not; an empty part comes from text such as "1..2".
  if (part.empty() || (part.size() > 1 && part[0] == '0'))
    return std::unexpected(cat("not a semantic version: ", text));
  // from_chars takes no sign or space for an unsigned value and reports one above 2^64-1 as an
  // error. Comparing the end pointer refuses trailing characters, as in "3a".
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size())
    return std::unexpected(cat("not a semantic version: ", text));
  return value;
}

// The suffix is that of the store key found, not of the requested path, so /about served from
// /about.html is still HTML. Matching is case-sensitive.
std::string mime_of(std::string_view key) {
  if (key.ends_with(".html")) return "text/html; charset=utf-8";
  if (key.ends_with(".css")) return "text/css; charset=utf-8";
  if (key.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (key.ends_with(".png")) return "image/png";
  if (key.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// 64 random bits written in decimal: digits alone need no escaping in the page or in the header.
std::string new_nonce() {
  std::array<std::uint8_t, 8> bytes{};
  common::secure_random(bytes);
  std::uint64_t n = 0;
  std::memcpy(&n, bytes.data(), bytes.size());
  return std::to_string(n);
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The build part is cut off first because it may itself hold a dash: "1.2.3-rc.1+b-7" gives
  // build "b-7", then pre "rc.1", and leaves "1.2.3".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (v.pre.empty()) return std::unexpected(cat("not a semantic version: ", text));
  }
  std::array<std::uint64_t*, 3> parts{&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::unexpected(cat("not a semantic version: ", text));
    auto n = numeric_part(rest.substr(0, dot), text);
    if (!n) return std::unexpected(n.error());
    *parts[i] = *n;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = cat(major, ".", minor, ".", patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// Build metadata takes no part in the order, so 1.0.0+a and 1.0.0+b compare as equal here.
std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
  // A release sorts after its pre-releases: for 1.0.0-rc against 1.0.0 this is false <=> true,
  // which is less.
  if (pre.empty() || o.pre.empty()) return pre.empty() <=> o.pre.empty();
  // Dot-separated identifiers: numeric ones compare as numbers and sort first.
  std::string_view a = pre, b = o.pre;
  while (!a.empty() && !b.empty()) {
    auto ea = a.find('.'), eb = b.find('.');
    std::string_view ia = a.substr(0, ea), ib = b.substr(0, eb);
    bool na = !ia.empty() && ia.find_first_not_of("0123456789") == std::string_view::npos;
    bool nb = !ib.empty() && ib.find_first_not_of("0123456789") == std::string_view::npos;
    // Digit runs compare by length and then as text, so 9 comes before 10 with no conversion that
    // could overflow.
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb)
      c = ia.size() != ib.size() ? ia.size() <=> ib.size() : ia.compare(ib) <=> 0;
    else if (na != nb)
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = ia.compare(ib) <=> 0;
    if (c != 0) return c;
    // The side that runs out becomes empty and ends the loop. For rc against rc.1, a is then empty
    // and b holds "1", so the final line gives less.
    a = ea == std::string_view::npos ? std::string_view{} : a.substr(ea + 1);
    b = eb == std::string_view::npos ? std::string_view{} : b.substr(eb + 1);
  }
  // More identifiers sort later when all before them are equal.
  return b.empty() <=> a.empty();
}

// The span views the store's own, still compressed bytes; it must not outlive the entry.
std::optional<std::span<const std::uint8_t>> AssetStore::get(std::string_view key) const {
  auto found = assets.find(std::string(key));
  if (found == assets.end()) return std::nullopt;
  return std::span<const std::uint8_t>(found->second);
}

std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected("the brotli decoder could not be made");
  std::string out;
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    // Each round starts with an empty output buffer, while next_in and available_in carry on where
    // the decoder left them. A body of 40000 bytes needs at least three rounds.
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    auto result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is looked at, because the final, successful round can also
    // deliver bytes.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input was handed over in the first round, so asking for more means a cut-off or empty
    // stream.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::unexpected("the brotli stream ends early");
    return std::unexpected(
        cat("bad brotli stream: ", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
  }
}

// With style-src 'self' and nonce 42 this writes: style-src 'self' 'nonce-42'. Directives come in
// the map's sorted order, joined by semicolons. Nonce and hashes extend directives the policy
// already has and never add one; an empty policy gives an empty string.
std::string csp_header(const std::map<std::string, std::string>& policy, std::string_view nonce,
                       const std::vector<std::string>& script_hashes) {
  std::string out;
  for (const auto& [directive, sources] : policy) {
    std::string value = sources;
    if (directive == "style-src" && !nonce.empty()) value += cat(" 'nonce-", nonce, "'");
    // Scripts are allowed by hash rather than by nonce; the hashes arrive without the quotes,
    // which are added here.
    if (directive == "script-src")
      for (const std::string& h : script_hashes) value += " '" + h + "'";
    if (!out.empty()) out += "; ";
    out += directive + " " + value;
  }
  return out;
}

std::expected<ServedAsset, std::string> serve_asset(const ShellContext& context, std::string_view path) {
  std::string base(path.empty() ? "/" : path);
  // For /docs/ the keys are /docs/, /docs/.html, /docs/index.html and /index.html; dropping the
  // trailing slash avoids a double one. The last key makes unknown paths show the root page.
  const std::array<std::string, 4> candidates{
      base, base + ".html", (base.ends_with("/") ? base.substr(0, base.size() - 1) : base) + "/index.html",
      "/index.html"};
  for (const std::string& key : candidates) {
    auto compressed = context.assets.get(key);
    if (!compressed) continue;
    auto body = brotli_decompress(*compressed);
    // An asset that does not unpack ends the search; later candidates are not tried in its place.
    if (!body) return std::unexpected(body.error());
    ServedAsset served{std::move(*body), mime_of(key), {}};
    if (key.ends_with(".html")) {
      std::string nonce = new_nonce();
      // Every placeholder in the page gets the same nonce, the one the header will name. The
      // search resumes behind the inserted text, so that is not scanned again.
      for (std::size_t at = served.body.find(kStyleNoncePlaceholder); at != std::string::npos;
           at = served.body.find(kStyleNoncePlaceholder, at + nonce.size()))
        served.body.replace(at, kStyleNoncePlaceholder.size(), nonce);
      std::vector<std::string> hashes = context.assets.global_hashes;
      // Page hashes are looked up by the key found, so /about uses those of /about.html. They go
      // into a copy, leaving the store's global list unchanged.
      if (auto page = context.assets.page_hashes.find(key); page != context.assets.page_hashes.end())
        hashes.insert(hashes.end(), page->second.begin(), page->second.end());
      served.csp = csp_header(context.config.csp, nonce, hashes);
    }
    return served;
  }
  // Reached only when the store lacks /index.html as well.
  return std::unexpected(cat("no asset for ", path));
}

}  // namespace webview

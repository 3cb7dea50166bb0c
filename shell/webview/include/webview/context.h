// What a program hands the web-view layer when it builds its application:
// identity, the built-in assets with their content-security policy, the window
// icon, plug-in settings and the command grant table. Made once at start,
// read-only afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webview/acl.h"

namespace webview {

// Written in built-in pages where the nonce of each response goes.
inline constexpr std::string_view kStyleNoncePlaceholder = "__LUMARETH_STYLE_NONCE__";
// Where command calls would go on a web view without custom schemes; pages
// list it in connect-src.
inline constexpr std::string_view kIpcHttpHost = "http://ipc.localhost";

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;

  static std::expected<SemVer, std::string> parse(std::string_view text);
  std::string to_string() const;
  // Precedence order; the build part is ignored.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Built-in assets, each compressed with brotli, looked up by exact path key.
struct AssetStore {
  std::map<std::string, std::vector<std::uint8_t>> assets;
  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;

  std::optional<std::span<const std::uint8_t>> get(std::string_view key) const;
};

struct ShellConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::map<std::string, std::string> csp;  // directive -> sources
  std::string front_end_dist;
  std::vector<std::string> icons;
  std::vector<std::string> external_bins;
  std::map<std::string, nlohmann::json> plugins;
  // PEM text of the certificate authority the updater trusts for its feed;
  // empty: the system's.
  std::string update_ca_pem;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top, 4 bytes a pixel
};

struct ShellContext {
  ShellConfiguration config;
  AssetStore assets;
  Icon default_window_icon;
  PackageIdentity package;
  GrantTable grants;
  bool global_api = false;
};

// Decompressed bytes of a brotli stream, or an error text.
std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data);

// A built-in page ready to serve: its body and its Content-Security-Policy.
struct ServedAsset {
  std::string body;
  std::string mime;
  std::string csp;
};

// Answers a request path of the application's own origin: the path, then
// path + ".html", then path + "/index.html", then "/index.html". HTML gets a
// fresh nonce in place of kStyleNoncePlaceholder and in style-src.
std::expected<ServedAsset, std::string> serve_asset(const ShellContext& context, std::string_view path);

// The policy text for one response with the given style nonce.
std::string csp_header(const std::map<std::string, std::string>& policy, std::string_view nonce,
                       const std::vector<std::string>& script_hashes);

}  // namespace webview

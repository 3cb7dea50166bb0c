// Command permissions: which command a page may call, from which window.
//
// A page reaches native code only through named commands. Each call is tested
// against the grant table before its arguments are read: a grant ties a
// command to a context (the application's own pages, or a URL pattern) and to
// window-label patterns. Capabilities add grants by naming permissions of
// manifests; the table only grows.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webview {

// One entry of a manifest: the commands it allows or refuses, by bare name.
struct Permission {
  std::string identifier;
  std::vector<std::string> allowed;
  std::vector<std::string> refused;
  // Objects that go to the manifest's global scope (for instance the URLs the
  // opener may open).
  std::vector<nlohmann::json> scope_allowed;
};

// The permissions of one command owner. Commands are called as
// "plugin:" + part + "|" + command, part being the manifest key without a
// leading "core:"; the application's own manifest (key kAppManifest) holds
// commands called by their bare name.
struct PermissionManifest {
  std::map<std::string, Permission> permissions;
  // Members of the "default" set: permission identifiers of this manifest, or
  // "other-key:set" references to sets of other manifests.
  std::optional<std::vector<std::string>> default_set;
};

inline constexpr std::string_view kAppManifest = "__app-acl__";

// The scheme and origin of the pages the application serves itself.
inline constexpr std::string_view kAssetScheme = "lumareth";
inline constexpr std::string_view kAssetOrigin = "lumareth://localhost";

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over web-view labels
  bool local = true;                  // applies to the application's own pages
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

// Where the calling page comes from.
struct PageContext {
  bool own_page = false;  // served by the application from its built-in assets
  std::string url;        // the page's URL when it is not an own page
};

// One grant of a command.
struct Grant {
  bool own_pages = false;   // context: the application's own pages ...
  std::string url_pattern;  // ... or this remote URL pattern
  std::vector<std::string> windows;
  std::vector<std::string> webviews;

  bool operator==(const Grant&) const = default;
};

struct GlobalScope {
  std::vector<nlohmann::json> allowed;
  std::vector<nlohmann::json> refused;
};

// Whether a scope lets a value through: the `key` member (a glob) of some
// allowed object matches it, and that of no refused object does.
bool scope_allows(const GlobalScope& scope, std::string_view key, std::string_view value);

// The opener's test of what a page asks it to open, against the opener's
// global scope: a URL must read as an absolute URI and match a "url" glob; a
// path must be absolute and match a "path" glob as it reads once "." and ".."
// are applied. The error names what the scope does not allow.
std::expected<void, std::string> opener_allows_url(const std::optional<GlobalScope>& scope, std::string_view url);
std::expected<void, std::string> opener_allows_path(const std::optional<GlobalScope>& scope, std::string_view path);

// The access table of one process, shared by every window.
// Thread-safe: one lock guards the grants and scopes; the manifests are
// immutable after construction.
class GrantTable {
 public:
  GrantTable() = default;
  GrantTable(std::map<std::string, PermissionManifest> manifests, std::map<std::string, std::vector<Grant>> granted,
             std::map<std::string, GlobalScope> scopes);
  GrantTable(GrantTable&& other) noexcept;
  GrantTable& operator=(GrantTable&& other) noexcept;

  // Resolves the capability's permissions and adds one grant per context and
  // allowed command. The error is a printable text; nothing is added then.
  std::expected<void, std::string> add_capability(const Capability& capability);

  // The access check of one call.
  bool may_call(std::string_view command, std::string_view window_label, std::string_view webview_label,
                const PageContext& page) const;

  std::map<std::string, std::vector<Grant>> granted() const;
  std::optional<GlobalScope> global_scope(const std::string& manifest_key) const;

  // The call name of a command of a manifest ("core:window", "title" gives
  // "plugin:window|title"; the application manifest gives "title").
  static std::string call_name(std::string_view manifest_key, std::string_view command);

 private:
  struct Resolved {
    std::string manifest_key;
    const Permission* permission;
  };
  std::expected<void, std::string> resolve(std::string_view identifier, std::vector<Resolved>& out, int depth) const;

  std::map<std::string, PermissionManifest> manifests_;
  mutable std::mutex lock_;  // guards granted_ and scopes_
  std::map<std::string, std::vector<Grant>> granted_;
  std::map<std::string, GlobalScope> scopes_;
};

// The caller of a command as WebKit reports it (the frame's origin and
// address): one of the application's own pages, a remote page, or nobody
// (opaque origins such as sandboxed frames and data: documents).
std::optional<PageContext> page_context_of(const std::string& origin, const std::string& href);

// The text a refused call fails with.
std::string refusal_text(std::string_view command);

// "*" stands for any run of characters, "?" for one.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether a page URL matches a remote URL pattern: scheme, host and port must
// be equal; a pattern path that is empty or "/" matches any path, otherwise
// the path is a glob; query and fragment are not looked at unless the pattern
// gives them.
bool url_pattern_match(std::string_view pattern, std::string_view url);

}  // namespace webview

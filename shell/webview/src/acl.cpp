// The grant table: resolving capabilities into grants, and the access check.
#include "webview/acl.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "paths.h"
#include "webview/text.h"

namespace webview {
namespace {

// Default sets can name other default sets, so resolve recurses. Depth 0 is the identifier a
// capability lists, and depth 9 is the first refused, which turns a set that reaches itself into
// an error instead of endless recursion.
constexpr int kMaxSetDepth = 8;

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for a negative char, which a
  // byte above 127 would be where char is signed.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string effective_port(const boost::urls::url_view& u) {
  if (u.has_port() && !u.port().empty()) return std::string(u.port());
  std::string scheme = lower(u.scheme());
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

// Keeps the spelling of scheme, host and port, with no lowering and no default port. The caller
// compares the result to the origin byte for byte.
std::string origin_of(const boost::urls::url_view& u) { return cat(u.scheme(), "://", u.encoded_host_and_port()); }

}  // namespace

std::optional<PageContext> page_context_of(const std::string& origin, const std::string& href) {
  // Opaque origins (sandboxed frames, data: documents) are nobody.
  if (origin.empty() || origin == "null") return std::nullopt;
  // The layer's own origin is settled before any parsing and carries no URL, as may_call tests
  // only own_page for it.
  if (origin == kAssetOrigin) return PageContext{.own_page = true};
  auto origin_url = boost::urls::parse_uri(origin);
  // A plain origin ends after host and port. A text with even "/" behind it is turned down, which
  // also keeps the "/" appended below from doubling.
  if (!origin_url || !origin_url->encoded_path().empty()) return std::nullopt;
  // The URL matched against grants is the frame's own when it is of that
  // origin; frames without one of their own (srcdoc, blob:) count as the
  // origin's root.
  if (auto page = boost::urls::parse_uri(href); page && origin_of(*page) == origin) return PageContext{.url = href};
  return PageContext{.url = origin + "/"};
}

bool scope_allows(const GlobalScope& scope, std::string_view key, std::string_view value) {
  auto matches = [&](const std::vector<nlohmann::json>& entries) {
    return std::ranges::any_of(entries, [&](const nlohmann::json& entry) {
      // An entry that is no object, lacks the key or holds a non-string there matches nothing, so
      // such an entry neither allows nor refuses.
      if (!entry.is_object()) return false;
      auto pattern = entry.find(key);
      return pattern != entry.end() && pattern->is_string() && glob_match(pattern->get<std::string>(), value);
    });
  };
  // A refused match wins over an allowed one, and with no allowed entries the answer is no.
  return matches(scope.allowed) && !matches(scope.refused);
}

std::expected<void, std::string> opener_allows_url(const std::optional<GlobalScope>& scope, std::string_view url) {
  if (!boost::urls::parse_uri(url)) return std::unexpected(cat("not an absolute URL: ", url));
  // A missing scope refuses just as an unmatched one does: opening needs an explicit grant.
  if (!scope || !scope_allows(*scope, "url", url))
    return std::unexpected(cat("the opener's scope does not allow ", url));
  return {};
}

std::expected<void, std::string> opener_allows_path(const std::optional<GlobalScope>& scope, std::string_view path) {
  // C interfaces end a text at its first NUL, so a path holding one could be checked as one file
  // and opened as another.
  if (!paths::is_absolute(path) || path.find('\0') != std::string_view::npos)
    return std::unexpected(cat("not an absolute path: ", path));
  // The patterns are tried on the normalized path, so they have to be written for that form; the
  // refusal quotes the path as it was given.
  if (!scope || !scope_allows(*scope, "path", paths::normalize(path)))
    return std::unexpected(cat("the opener's scope does not allow ", path));
  return {};
}

std::string refusal_text(std::string_view command) { return cat("Command ", command, " not allowed by ACL"); }

// Works on bytes, and "/" is not special, so a "*" can run across path segments. Tracing "a*c" on
// "abcbc": the star first takes "b" and "c" matches, but text is left over, so the star is widened
// until the last "c" fits and both end together.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and lets it cover nothing at first; mark is where the text after the
      // star is being tried.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star swallows one more character and the rest of the pattern starts
      // over. Earlier stars need no second try, because the last one can absorb whatever they
      // would have.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Scheme, host and port must be equal, without wildcards; path, query and fragment are globs. A
// text that does not parse on either side is no match.
bool url_pattern_match(std::string_view pattern, std::string_view url) {
  auto pat = boost::urls::parse_uri(pattern);
  auto page = boost::urls::parse_uri(url);
  if (!pat || !page) return false;
  if (lower(pat->scheme()) != lower(page->scheme())) return false;
  if (lower(pat->encoded_host()) != lower(page->encoded_host())) return false;
  if (effective_port(*pat) != effective_port(*page)) return false;
  std::string_view path = pat->encoded_path();
  if (!path.empty() && path != "/" && !glob_match(path, page->encoded_path())) return false;
  // A query or fragment limits the match only when the pattern writes a non-empty one.
  if (pat->has_query() && !pat->encoded_query().empty() && !glob_match(pat->encoded_query(), page->encoded_query()))
    return false;
  if (pat->has_fragment() && !pat->encoded_fragment().empty() &&
      !glob_match(pat->encoded_fragment(), page->encoded_fragment()))
    return false;
  return true;
}

GrantTable::GrantTable(std::map<std::string, PermissionManifest> manifests,
                       std::map<std::string, std::vector<Grant>> granted, std::map<std::string, GlobalScope> scopes)
    : manifests_(std::move(manifests)), granted_(std::move(granted)), scopes_(std::move(scopes)) {}

GrantTable::GrantTable(GrantTable&& other) noexcept {
  // Only the source is locked, since no other thread can know the object under construction. The
  // mutex itself cannot move, so each table keeps its own.
  std::scoped_lock guard(other.lock_);
  manifests_ = std::move(other.manifests_);
  granted_ = std::move(other.granted_);
  scopes_ = std::move(other.scopes_);
}

GrantTable& GrantTable::operator=(GrantTable&& other) noexcept {
  // Needed before the lock: assigning a table to itself would lock the same mutex twice.
  // scoped_lock takes the two mutexes without deadlock, whichever order another thread uses.
  if (this != &other) {
    std::scoped_lock guard(lock_, other.lock_);
    manifests_ = std::move(other.manifests_);
    granted_ = std::move(other.granted_);
    scopes_ = std::move(other.scopes_);
  }
  return *this;
}

// Builds the key used in granted_: "core:window" with "close" gives "plugin:window|close", and a
// command of the application's manifest keeps its bare name.
std::string GrantTable::call_name(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == kAppManifest) return std::string(command);
  std::string_view part = manifest_key;
  if (part.starts_with("core:")) part.remove_prefix(5);
  return cat("plugin:", part, "|", command);
}

std::expected<void, std::string> GrantTable::resolve(std::string_view identifier, std::vector<Resolved>& out,
                                                     int depth) const {
  if (depth > kMaxSetDepth) return std::unexpected(cat("permission sets nest too deeply at ", identifier));
  std::string key(kAppManifest);
  std::string name(identifier);
  // Splits at the last colon because manifest keys may hold one: "core:window:default" is the set
  // "default" of "core:window". Without a colon the application's manifest is meant.
  if (auto colon = identifier.rfind(':'); colon != std::string_view::npos) {
    key = identifier.substr(0, colon);
    name = identifier.substr(colon + 1);
  }
  auto manifest = manifests_.find(key);
  if (manifest == manifests_.end()) return std::unexpected(cat("unknown permission manifest ", key));
  if (name == "default") {
    if (!manifest->second.default_set) return std::unexpected(cat("manifest ", key, " has no default set"));
    for (const std::string& member : *manifest->second.default_set) {
      // A member without a colon belongs to the manifest that lists it, so it gets that key in
      // front; otherwise the next call would look it up in the application's manifest.
      std::string qualified = member.find(':') == std::string::npos ? key + ":" + member : member;
      if (key == kAppManifest && member.find(':') == std::string::npos) qualified = member;
      if (auto resolved = resolve(qualified, out, depth + 1); !resolved) return resolved;
    }
    return {};
  }
  auto permission = manifest->second.permissions.find(name);
  if (permission == manifest->second.permissions.end()) return std::unexpected(cat("unknown permission ", identifier));
  // Stores a pointer into manifests_, not a copy, so the results are for use while that map stands
  // unchanged.
  out.push_back({key, &permission->second});
  return {};
}

// Everything that can be refused is checked before the lock is taken, so a bad identifier or URL
// leaves the table as it was.
std::expected<void, std::string> GrantTable::add_capability(const Capability& capability) {
  std::vector<Resolved> permissions;
  for (const std::string& id : capability.permissions) {
    if (auto resolved = resolve(id, permissions, 0); !resolved)
      return std::unexpected(cat("capability ", capability.identifier, ": ", resolved.error()));
  }
  for (const std::string& pattern : capability.remote_urls) {
    if (!boost::urls::parse_uri(pattern))
      return std::unexpected(cat("capability ", capability.identifier, ": bad remote URL ", pattern));
  }
  std::vector<Grant> contexts;
  // One grant per kind of page: a local capability with two remote URLs yields three, all with the
  // same window and webview patterns.
  if (capability.local) contexts.push_back({.own_pages = true});
  for (const std::string& pattern : capability.remote_urls) contexts.push_back({.url_pattern = pattern});
  for (Grant& g : contexts) {
    g.windows = capability.windows;
    g.webviews = capability.webviews;
  }

  std::scoped_lock guard(lock_);
  for (const Resolved& r : permissions) {
    for (const std::string& command : r.permission->allowed) {
      auto& grants = granted_[call_name(r.manifest_key, command)];
      for (const Grant& g : contexts) {
        // Equal grants are kept once, so adding a capability again does not lengthen the list that
        // may_call walks.
        if (std::ranges::find(grants, g) == grants.end()) grants.push_back(g);
      }
    }
    if (!r.permission->scope_allowed.empty()) {
      // Scope entries gather per manifest, not per command or window, so they hold for everything
      // that asks for this manifest's scope.
      auto& scope = scopes_[r.manifest_key];
      scope.allowed.insert(scope.allowed.end(), r.permission->scope_allowed.begin(), r.permission->scope_allowed.end());
    }
  }
  return {};
}

bool GrantTable::may_call(std::string_view command, std::string_view window_label, std::string_view webview_label,
                          const PageContext& page) const {
  std::scoped_lock guard(lock_);
  auto found = granted_.find(std::string(command));
  if (found == granted_.end()) return false;
  for (const Grant& g : found->second) {
    // The two kinds never mix: a grant for own pages does not cover a remote page, and a URL
    // pattern is not even tried on an own page.
    bool context = g.own_pages ? page.own_page : (!page.own_page && url_pattern_match(g.url_pattern, page.url));
    if (!context) continue;
    bool window = std::ranges::any_of(g.windows, [&](const std::string& p) { return glob_match(p, window_label); });
    bool view = std::ranges::any_of(g.webviews, [&](const std::string& p) { return glob_match(p, webview_label); });
    // Either label is enough; a grant whose pattern lists are both empty matches nobody.
    if (window || view) return true;
  }
  return false;
}

// Returns a copy, so the caller can walk it without the lock while capabilities are being added.
std::map<std::string, std::vector<Grant>> GrantTable::granted() const {
  std::scoped_lock guard(lock_);
  return granted_;
}

// None means no scope is recorded for the manifest, which the opener checks take as a refusal.
std::optional<GlobalScope> GrantTable::global_scope(const std::string& manifest_key) const {
  std::scoped_lock guard(lock_);
  auto found = scopes_.find(manifest_key);
  if (found == scopes_.end()) return std::nullopt;
  return found->second;
}

}  // namespace webview

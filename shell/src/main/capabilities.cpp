// Run-time capabilities for the local service's loopback origin.
#include "main/capabilities.h"

#include <cstdio>

#include "main/service_url.h"
#include "webview/text.h"

namespace shell {

using webview::cat;

std::expected<std::string, std::string> service_origin(const std::string& service_url) {
  auto url = parse_service_url(service_url);
  // A URL that cannot be parsed gets the same "null" as one without a usable origin, so the prefix
  // check below refuses both.
  std::string origin = url ? url->origin : "null";
  // The colon at the end matters: it rules out longer host names such as 127.0.0.1.example, and
  // also port 80, which an http origin leaves out.
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (!origin.starts_with(kLoopback)) return std::unexpected(cat("not the service's loopback origin: ", origin));
  return origin;
}

std::expected<void, std::string> add_service_capability(webview::GrantTable& grants, const std::string& service_url,
                                                        const std::string& identifier,
                                                        const std::vector<std::string>& permissions,
                                                        const std::vector<std::string>& windows) {
  auto origin = service_origin(service_url);
  if (!origin) return std::unexpected(origin.error());
  webview::Capability capability{.identifier = identifier,
                                 .description = "",
                                 .windows = windows,
                                 .webviews = {},
                                 .local = true,
                                 .remote_urls = {*origin},
                                 .permissions = permissions};
  return grants.add_capability(capability);
}

// The three grants are independent: a failure is printed and the next one is still tried, so an
// unusable service URL produces three lines. Each permission is "allow-" plus a command name from
// invoke_handler's table with hyphens for underscores, as allow-remote-status is for
// remote_status; keep the two in step.
void add_service_capabilities(webview::GrantTable& grants, const std::string& service_url) {
  if (auto added = add_service_capability(grants, service_url, "devices",
                                          {"allow-remote-status", "allow-remote-set-enabled", "allow-remote-revoke",
                                           "allow-remote-log", "allow-remote-wait"});
      !added)
    std::fprintf(stderr, "Settings → Devices: %s\n", added.error().c_str());
  if (auto added = add_service_capability(grants, service_url, "updates",
                                          {"allow-update-status", "allow-update-check", "allow-update-install"});
      !added)
    std::fprintf(stderr, "Settings → Updates: %s\n", added.error().c_str());
  // The only grant that names its windows; the two above use the default, which is "main" alone.
  if (auto added = add_service_capability(grants, service_url, "windows",
                                          {"allow-window-shows", "allow-window-focus-team", "allow-window-open"},
                                          {"main", "w*"});
      !added)
    std::fprintf(stderr, "windows: %s\n", added.error().c_str());
}

}  // namespace shell

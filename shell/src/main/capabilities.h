// The capabilities that let the local service's pages call the app commands,
// added once the service has announced its URL.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "webview/acl.h"

namespace shell {

// The ASCII serialisation of the URL's origin, accepted only when it begins
// with "http://127.0.0.1:" (an explicit port on the IPv4 loopback address).
std::expected<std::string, std::string> service_origin(const std::string& service_url);

// Adds a capability for the service's origin in the given windows.
std::expected<void, std::string> add_service_capability(webview::GrantTable& grants, const std::string& service_url,
                                                        const std::string& identifier,
                                                        const std::vector<std::string>& permissions,
                                                        const std::vector<std::string>& windows = {"main"});

// Adds devices, updates and windows, each failure on its own line of
// standard error.
void add_service_capabilities(webview::GrantTable& grants, const std::string& service_url);

}  // namespace shell

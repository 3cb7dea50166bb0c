// The root certificate authorities the relay's TLS connections trust. The program
// links exactly one definition: the web PKI roots generated at build time from
// Debian's ca-certificates, or a test build's throwaway authority.
#pragma once

#include <string_view>

namespace relaykit {

// Concatenated PEM certificates.
std::string_view built_in_root_certificates();

}  // namespace relaykit

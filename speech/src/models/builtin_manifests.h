// The manifests and download address built into the program (build settings).
#pragma once

#include <string_view>

namespace speech {

// The current set, "the built-in model set manifest".
std::string_view builtin_manifest_text();
// The previous set, "the built-in previous model set manifest".
std::string_view builtin_previous_manifest_text();
// Where the sets are downloaded from unless --base-url says otherwise; ends in "/".
std::string_view default_base_url();

}  // namespace speech

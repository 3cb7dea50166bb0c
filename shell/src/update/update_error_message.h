// The sentences that tell the person why a check or an installation failed.
#pragma once

#include <string>

#include "updater/updater.h"

namespace shell {

// The short name of the update site, used in two of the sentences.
inline constexpr const char* kUpdateSiteName = "lumareth.dev";

std::string update_error_message(const updater::Error& error);

}  // namespace shell

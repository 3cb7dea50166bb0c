// The release feed document (latest.json) and what the check takes from it.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "updater/updater.h"

namespace updater {

// The feed's release when it is newer than `settings.current`; none when it
// is not. The package entry is looked up for "<target>-<package kind>" first,
// then for "<target>".
std::expected<std::optional<Update>, Error> read_release(std::string_view body, const Settings& settings);

}  // namespace updater

// The update record's first content.
#include "update/updates.h"

#include "webview/app.h"

namespace shell {

std::optional<std::string> not_installable_reason() {
  if (webview::package_kind()) return std::nullopt;
  return "This Lumareth wasn't installed by its installer (a build folder): it doesn't update itself.";
}

nlohmann::json first_update_record(const std::string& version, const std::optional<std::string>& reason) {
  return nlohmann::json{{"supported", true},
                        {"state", "idle"},
                        {"current", version},
                        {"installable", !reason.has_value()},
                        {"why", reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)}};
}

}  // namespace shell

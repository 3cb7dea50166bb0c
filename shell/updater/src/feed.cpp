// latest.json: {"version", "notes"?, "pub_date"?, "platforms": {target: {"url", "signature"}}}.
#include "feed.h"

#include "common/json.h"
#include "error_value.h"

namespace updater {
namespace {

std::vector<std::string> targets_for(const Settings& settings) {
  std::vector<std::string> out;
  if (settings.package_kind) out.push_back(settings.target + "-" + *settings.package_kind);
  out.push_back(settings.target);
  return out;
}

}  // namespace

std::expected<std::optional<Update>, Error> read_release(std::string_view body, const Settings& settings) {
  auto document = common::json::read(body);
  if (!document) return fail(ErrorKind::Other, "the update feed is not JSON: " + document.error().message);
  if (!document->is_object() || !(*document)["version"].is_string() || !(*document)["platforms"].is_object())
    return fail(ErrorKind::NoRelease, "the update feed is not a release document");
  const std::string version_text = (*document)["version"];
  auto version = webview::SemVer::parse(version_text);
  if (!version) return fail(ErrorKind::Other, "the update feed's version does not parse: " + version.error());
  if (*version <= settings.current) return std::optional<Update>{};

  const nlohmann::json& platforms = (*document)["platforms"];
  for (const std::string& target : targets_for(settings)) {
    auto entry = platforms.find(target);
    if (entry == platforms.end()) continue;
    if (!entry->is_object() || !(*entry)["url"].is_string() || !(*entry)["signature"].is_string())
      return fail(ErrorKind::NoRelease, "the update feed's entry for " + target + " lacks its url or signature");
    Update update{.version = version_text,
                  .notes = std::nullopt,
                  .document = *document,
                  .url = (*entry)["url"],
                  .signature = (*entry)["signature"]};
    if (auto notes = document->find("notes"); notes != document->end() && notes->is_string()) update.notes = *notes;
    return std::optional<Update>(std::move(update));
  }
  return fail(ErrorKind::NoTarget, "the release has no package for " + settings.target);
}

}  // namespace updater

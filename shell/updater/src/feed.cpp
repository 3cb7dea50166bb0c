// latest.json: {"version", "notes"?, "pub_date"?, "platforms": {target: {"url", "signature"}}}.
#include "feed.h"

#include "common/json.h"
#include "error_value.h"

namespace updater {
namespace {

// Names in order of preference: "linux-x86_64" with kind "deb" gives "linux-x86_64-deb", then
// "linux-x86_64". Without a kind only the plain target is tried.
std::vector<std::string> targets_for(const Settings& settings) {
  std::vector<std::string> out;
  if (settings.package_kind) out.push_back(settings.target + "-" + *settings.package_kind);
  out.push_back(settings.target);
  return out;
}

// The text of an object's member; none when the member is missing or is not a
// string. The feed is not signed: any member may be missing.
const std::string* feed_text(const nlohmann::json& object, const char* key) {
  // The returned pointer refers into the document, so it is good only while that document lives
  // unchanged.
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

}  // namespace

std::expected<std::optional<Update>, Error> read_release(std::string_view body, const Settings& settings) {
  auto read = common::json::read(body);
  if (!read) return fail(ErrorKind::Other, "the update feed is not JSON: " + read.error().message);
  const nlohmann::json& document = *read;
  const std::string* version_text = document.is_object() ? feed_text(document, "version") : nullptr;
  // A document that is not an object yields end() here, so the test below covers it together with
  // a missing member.
  auto platforms = document.is_object() ? document.find("platforms") : document.end();
  if (!version_text || platforms == document.end() || !platforms->is_object())
    return fail(ErrorKind::NoRelease, "the update feed is not a release document");
  auto version = webview::SemVer::parse(*version_text);
  if (!version) return fail(ErrorKind::Other, "the update feed's version does not parse: " + version.error());
  // An equal version counts as not newer: with 1.2.3 running, 1.2.3 and 1.2.2 both give none. This
  // comes before the package lookup, so an old release without a package for this system is no
  // error.
  if (*version <= settings.current) return std::optional<Update>{};

  for (const std::string& target : targets_for(settings)) {
    auto entry = platforms->find(target);
    if (entry == platforms->end()) continue;
    const std::string* url = entry->is_object() ? feed_text(*entry, "url") : nullptr;
    const std::string* signature = entry->is_object() ? feed_text(*entry, "signature") : nullptr;
    // The first name present decides. A broken entry for the package kind ends the check with an
    // error and does not fall back to the plain target.
    if (!url || !signature)
      return fail(ErrorKind::NoRelease, "the update feed's entry for " + target + " lacks its url or signature");
    Update update{
        .version = *version_text, .notes = std::nullopt, .document = document, .url = *url, .signature = *signature};
    // Notes are optional: when missing or not a string they stay unset and the release still
    // counts.
    if (const std::string* notes = feed_text(document, "notes")) update.notes = *notes;
    return std::optional<Update>(std::move(update));
  }
  return fail(ErrorKind::NoTarget, "the release has no package for " + settings.target);
}

}  // namespace updater

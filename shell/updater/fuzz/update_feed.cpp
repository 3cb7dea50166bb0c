// The update feed (latest.json) as the update check reads it; the feed is not
// signed, so its host can send anything. The input's first byte picks the
// package kind the shell runs as, the rest is the feed. What must hold: a
// release is newer than the running version and its url and signature are the
// strings of the entry for the shell's target; a refusal says why.
#include "../src/feed.h"
#include "fuzz_support/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  updater::Settings settings;
  settings.current = *webview::SemVer::parse("1.2.3");
  settings.target = "linux-x86_64";
  const char* kinds[] = {"deb", "rpm", "appimage"};
  if (data[0] % 4 < 3) settings.package_kind = kinds[data[0] % 4];
  auto body = fuzz_support::as_text(data + 1, size - 1);

  auto release = updater::read_release(body, settings);
  if (!release) {
    FUZZ_CHECK(!release.error().detail.empty());
    return 0;
  }
  if (!*release) return 0;
  const updater::Update& update = **release;
  auto version = webview::SemVer::parse(update.version);
  FUZZ_CHECK(version && *version > settings.current);
  FUZZ_CHECK(update.document.is_object() && update.document.at("version") == update.version);
  const auto& platforms = update.document.at("platforms");
  auto entry = settings.package_kind ? platforms.find(settings.target + "-" + *settings.package_kind) : platforms.end();
  if (entry == platforms.end()) entry = platforms.find(settings.target);
  FUZZ_CHECK(entry != platforms.end());
  FUZZ_CHECK(entry->at("url") == update.url && entry->at("signature") == update.signature);
  return 0;
}

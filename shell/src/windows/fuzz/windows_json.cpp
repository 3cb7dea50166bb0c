// windows.json as the shell reads it at start: whatever the file holds, a file
// that reads writes back in the pretty form, and that form reads back to the
// same record and writes to the same bytes. Unknown members are ignored
// whatever their value: the input itself, when it is JSON, put in the written
// file under an unknown key, changes nothing.
#include <cmath>

#include "common/json.h"
#include "fuzz_support/check.h"
#include "windows/windows_file.h"

namespace {

bool finite(const std::optional<shell::Geo>& geo) {
  return !geo || (std::isfinite(geo->x) && std::isfinite(geo->y) && std::isfinite(geo->w) && std::isfinite(geo->h));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = shell::parse_windows_file(fuzz_support::as_text(data, size));
  if (!file) return 0;
  FUZZ_CHECK(finite(file->main));
  for (const auto& kept : file->windows) FUZZ_CHECK(finite(kept.geo));
  std::string written = shell::serialize_windows_file(*file);
  auto again = shell::parse_windows_file(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *file);
  FUZZ_CHECK(shell::serialize_windows_file(*again) == written);

  auto text = fuzz_support::as_text(data, size);
  if (!common::json::read(text)) return 0;
  std::string with_unknown = "{\"unknown\": " + std::string(text) + "," + written.substr(1);
  auto ignored = shell::parse_windows_file(with_unknown);
  FUZZ_CHECK(ignored.has_value());
  FUZZ_CHECK(*ignored == *file);
  return 0;
}

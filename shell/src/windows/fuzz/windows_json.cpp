// windows.json as the shell reads it at start: whatever the file holds, a file
// that reads writes back in the pretty form, and that form reads back to the
// same record and writes to the same bytes.
#include <cmath>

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
  return 0;
}

// A fresh folder for one test, and small file helpers for what tests write
// into it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// Made afresh (mkdtemp) under the temporary folder with a name that begins
// with `prefix`; removed with everything in it when dropped.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "lumareth-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes the whole file (binary), creating missing parent folders.
void write_text(const std::filesystem::path& path, std::string_view text);
// The whole file, or the empty text when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace test_support

// Test fixtures over the generated model set and speech: a private copy of
// the set that a test may break, and the generated recordings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/temp_folder.h"

namespace speech::testing {

std::filesystem::path generated_models();
std::vector<int16_t> generated_speech(const std::string& name);

// A copy of the generated set in a fresh temporary folder, removed at the end.
class TempSet {
 public:
  TempSet();
  ~TempSet();
  TempSet(const TempSet&) = delete;
  TempSet& operator=(const TempSet&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void remove(const std::string& relative) const;
  void write(const std::string& relative, const std::string& content) const;

 private:
  test_support::TempFolder folder_;
  std::filesystem::path path_;
};

}  // namespace speech::testing

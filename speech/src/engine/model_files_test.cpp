/*
 * Runs the model-file checks on real files in a temporary set: which directory entries count as
 * files, whether path bytes survive the lookup unchanged, and whether one absent file is enough to
 * rule out the streaming model.
 */
#include "engine/model_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/test_sets.h"

namespace speech {
namespace {

TEST(ModelFiles, FindsRegularFilesThroughLinks) {
  testing::TempSet set;
  const auto& root = set.path();
  std::filesystem::create_directory(root / "d");
  std::ofstream(root / "d" / "file") << "x";
  std::filesystem::create_symlink(root / "d" / "file", root / "d" / "link");
  std::filesystem::create_symlink(root / "d" / "gone", root / "d" / "dangling");
  std::filesystem::create_directory(root / "d" / "folder");

  EXPECT_EQ(find_model_file(root, "d/file"), (root / "d/file").string());
  EXPECT_EQ(find_model_file(root, "d/link"), (root / "d/link").string());
  for (const char* absent : {"d/dangling", "d/folder", "d/none"}) {
    EXPECT_EQ(find_model_file(root, absent), std::unexpected(LoadFailed{std::string(absent) + " is missing"}));
  }
}

TEST(ModelFiles, KeepsPathBytesThatAreNotUtf8) {
  testing::TempSet set;
  // The lone byte 0xE9 is not valid UTF-8, so a lookup that converted the path's encoding would
  // fail or return other bytes.
  std::filesystem::path odd = set.path() / "caf\xe9";
  std::filesystem::create_directory(odd);
  std::ofstream(odd / "m.onnx") << "x";
  EXPECT_EQ(find_model_file(odd, "m.onnx"), (odd / "m.onnx").native());
}

TEST(ModelFiles, StreamingNeedsAllFourFiles) {
  testing::TempSet set;
  EXPECT_TRUE(has_streaming_files(set.path()));
  // The check above shows that a new set has all four files, so this one removal explains the
  // change.
  set.remove(std::string(kStreamingDir) + "/joiner.int8.onnx");
  EXPECT_FALSE(has_streaming_files(set.path()));
}

}  // namespace
}  // namespace speech

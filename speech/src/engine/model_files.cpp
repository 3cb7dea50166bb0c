// Model-file lookups inside a set directory.
#include "engine/model_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/unique_fd.h"

namespace speech {

std::expected<std::string, LoadFailed> find_model_file(const std::filesystem::path& set_dir,
                                                       std::string_view relative) {
  std::string path = (set_dir / relative).native();
  struct stat info {};
  // stat follows links, so a link is judged by its target: one to a regular file passes, while a
  // dangling link, a folder or a failed stat falls through to the error.
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return path;
  return std::unexpected(LoadFailed{std::string(relative) + " is missing"});
}

bool has_streaming_files(const std::filesystem::path& set_dir) {
  for (std::string_view file : {"encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx", "tokens.txt"}) {
    if (!find_model_file(set_dir / kStreamingDir, file)) return false;
  }
  return true;
}

bool all_readable(std::initializer_list<const std::string*> paths) {
  for (const std::string* path : paths) {
    // An actual open is the test, because a file that find_model_file accepts by its type may
    // still refuse to be read.
    common::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
  }
  return true;
}

}  // namespace speech

// Where an installed model set keeps each recogniser's files, and the checks
// that find them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/engine_error.h"

namespace speech {

inline constexpr std::string_view kAedDir = "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26";
inline constexpr std::string_view kEnglishDir = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8";
inline constexpr std::string_view kStreamingDir =
    "sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05";
inline constexpr std::string_view kVadFile = "silero_vad.onnx";

// The full path of a regular file (links followed) of the set, as the bytes
// of the path; otherwise the reason "{relative} is missing".
std::expected<std::string, LoadFailed> find_model_file(const std::filesystem::path& set_dir, std::string_view relative);

// True when the streaming model's four files are all regular files.
bool has_streaming_files(const std::filesystem::path& set_dir);

// True when every file opens for reading; the library is only handed files
// that pass, since it cannot report why a file failed.
bool all_readable(std::initializer_list<const std::string*> paths);

}  // namespace speech

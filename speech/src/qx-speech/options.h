// The command line of qx-speech, its data root and the claude work directory.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "models/builtin_manifests.h"

namespace speech {

// A build setting (QX_SPEECH_BASE_URL).
inline const std::string_view kDefaultBaseUrl = default_base_url();

struct Options {
  std::filesystem::path root;                           // the data root
  std::string claude_program = "claude";                // "--claude"
  std::string base_url = std::string(kDefaultBaseUrl);  // "--base-url", used as given
  std::optional<std::filesystem::path> local_vocab;     // "--local-vocab"
};

// The command line ends the program at once: "--version", an unknown argument
// or an option without its value. `out` and `err` are whole lines.
struct ExitNow {
  int status = 0;
  std::string out;
  std::string err;
};

// Reads an environment variable; nullopt when it is not set.
using GetEnv = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// TESSAVAR_SPEECH_DIR when set and not empty; else HOME (even when empty),
// else USERPROFILE, else ".", joined with ".tessavar" and "speech".
std::filesystem::path data_root_from_environment(const GetEnv& env);

// Arguments after the program name, read left to right; the data root from
// the environment is the default of "--root".
std::variant<Options, ExitNow> parse_command_line(std::span<const std::string_view> args, const GetEnv& env);

// "speech-claude" beside the local vocabulary file, else ".claude-work" in the data root.
std::filesystem::path claude_work_directory(const Options& options);

}  // namespace speech

/*
 * Turns the arguments and environment into an Options value, or into an ExitNow that carries the
 * exit status and the text to print. The environment supplies the default root first, and each
 * option then overwrites its field, so a repeated option keeps its last value. Environment lookups
 * go through the GetEnv passed in, for which process_env is the real one.
 */
#include "qx-speech/options.h"

#include <cstdlib>

#include "qx-speech/protocol.h"

namespace speech {

namespace {

// The value-taking options and the usage text written when the value is missing.
struct ValueOption {
  std::string_view name;
  std::string_view usage;
};
constexpr ValueOption kValueOptions[] = {
    {"--root", "--root DIR"},
    {"--claude", "--claude PATH"},
    {"--base-url", "--base-url URL"},
    {"--local-vocab", "--local-vocab FILE"},
};

// The last branch takes every name not tested above it, so a new entry in kValueOptions needs a
// branch of its own here, or its value would land in local_vocab.
void set_option(Options& options, std::string_view name, std::string_view value) {
  if (name == "--root") {
    options.root = std::filesystem::path(value);
  } else if (name == "--claude") {
    options.claude_program = std::string(value);
  } else if (name == "--base-url") {
    options.base_url = std::string(value);
  } else {
    options.local_vocab = std::filesystem::path(value);
  }
}

// The parent of a path as its components give it: "a/b/" has the parent "a",
// a bare name the empty parent, and a root or an empty path none.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  // Trailing slashes go first because parent_path() of "a/b/" is "a/b", not "a". The loop stops at
  // one character, so "/" stays a root and yields nullopt below.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::filesystem::path trimmed(text);
  if (!trimmed.has_relative_path()) return std::nullopt;
  return trimmed.parent_path();
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::filesystem::path data_root_from_environment(const GetEnv& env) {
  // An empty value counts as unset here, whereas an empty HOME is kept and gives the relative path
  // ".tessavar/speech".
  if (auto dir = env("TESSAVAR_SPEECH_DIR"); dir && !dir->empty()) return std::filesystem::path(*dir);
  std::optional<std::string> home = env("HOME");
  if (!home) home = env("USERPROFILE");
  if (!home) home = ".";
  return std::filesystem::path(*home) / ".tessavar" / "speech";
}

std::variant<Options, ExitNow> parse_command_line(std::span<const std::string_view> args, const GetEnv& env) {
  Options options;
  options.root = data_root_from_environment(env);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--version") return ExitNow{0, "qx-speech " + std::string(kVersion) + "\n", {}};
    const ValueOption* option = nullptr;
    for (const ValueOption& candidate : kValueOptions)
      if (arg == candidate.name) option = &candidate;
    if (!option) return ExitNow{2, {}, "qx-speech: unknown argument " + std::string(arg) + "\n"};
    if (i + 1 == args.size()) return ExitNow{2, {}, std::string(option->usage) + "\n"};
    // Takes the next argument as the value whatever it looks like: in "--root --version" the root
    // becomes "--version" and no version is printed.
    set_option(options, option->name, args[++i]);
  }
  return options;
}

std::filesystem::path claude_work_directory(const Options& options) {
  if (options.local_vocab) {
    // For a bare "words.json" the parent is empty and the result is the relative "speech-claude";
    // a path without a parent falls through to the data root.
    if (auto parent = parent_of(*options.local_vocab)) return *parent / "speech-claude";
  }
  return options.root / ".claude-work";
}

}  // namespace speech

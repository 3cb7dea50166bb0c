// The operations that no other area of the service owns: space and vocabulary (the
// registry of spaces), version, licenses, and the three local-vocabulary
// operations on the file given by --local-vocab.
#include <variant>

#include "engine/thread_count.h"
#include "qx-speech/licence_manifest.h"
#include "qx-speech/operations.h"
#include "service/service.h"
#include "vocab/local_file.h"
#include "vocab/vocabulary_json.h"

namespace speech {
namespace {

const Json* present_member(const Json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  auto member = request.find(key);
  return member == request.end() ? nullptr : &*member;
}

std::expected<Vocabulary, ProtocolError> read_vocabulary(const Json& value) {
  auto vocabulary = vocabulary_from_json(value);
  if (!vocabulary) return std::unexpected(ProtocolError::bad_vocabulary(vocabulary.error()));
  return std::move(*vocabulary);
}

OpResult register_space(Server& server, const Json& request, const CancelTokenPtr&) {
  auto name = required_text(request, "space");
  if (!name) return std::unexpected(name.error());
  auto settings = claude_settings_from_json(server, member_or_null(request, "claude"));
  Vocabulary vocabulary;
  if (const Json* given = present_member(request, "vocabulary")) {
    auto read = read_vocabulary(*given);
    if (!read) return std::unexpected(read.error());
    vocabulary = std::move(*read);
  }
  auto runner = get_claude_runner(server, settings);
  std::lock_guard lock(server.spaces.lock);
  server.spaces.by_name.insert_or_assign(*name, Space{std::move(vocabulary), std::move(runner)});
  return Json::object();
}

OpResult replace_vocabulary(Server& server, const Json& request, const CancelTokenPtr&) {
  auto name = required_text(request, "space");
  if (!name) return std::unexpected(name.error());
  auto vocabulary = read_vocabulary(member_or_null(request, "vocabulary"));
  if (!vocabulary) return std::unexpected(vocabulary.error());
  std::lock_guard lock(server.spaces.lock);
  auto space = server.spaces.by_name.find(*name);
  if (space == server.spaces.by_name.end()) return std::unexpected(ProtocolError::unknown_space());
  space->second.vocabulary = std::move(*vocabulary);
  return Json::object();
}

// The thread count follows the processors available to the process; the
// processor layout behind it is read once. The members are set one by one:
// a list of pairs would be built as arrays first and copied.
OpResult version(Server& server, const Json&, const CancelTokenPtr&) {
  Json result = Json::object();
  result["kit"] = kVersion;
  result["live"] = live_mode(server.service->live_is_streaming());
  result["set"] = "zh-en-2026-12";
  result["threads"] = recogniser_thread_count();
  return result;
}

// Wraps a local-vocabulary operation: refused before any field is read when
// the service was started without --local-vocab.
template <typename Operation>
OpHandler with_local_vocab(Operation operation) {
  return [operation](Server& server, const Json& request, const CancelTokenPtr&) -> OpResult {
    if (!server.local_vocab) return std::unexpected(ProtocolError::no_local_vocab());
    return operation(*server.local_vocab, request);
  };
}

OpResult local_get(const std::filesystem::path& path, const Json&) {
  return vocabulary_to_json(vocabulary_of(load_local_file(path)));
}

OpResult local_save_words(const std::filesystem::path& path, const Json& request) {
  std::vector<std::string> entries;
  if (const Json* given = present_member(request, "words")) {
    auto words = words_from_json(*given);
    if (!words) return std::unexpected(ProtocolError::words_not_a_list());
    entries = std::move(*words);
  }
  auto saved = save_words(path, entries);
  if (saved) return Json{{"words", *saved}};
  if (auto* error = std::get_if<WordsError>(&saved.error()))
    return std::unexpected(ProtocolError::words(error->code(), describe_words_error(*error)));
  return std::unexpected(ProtocolError::words_not_saved(std::get<std::error_code>(saved.error()).message()));
}

OpResult local_forget(const std::filesystem::path& path, const Json& request) {
  const Json& pair = member_or_null(request, "pair");
  auto removed = forget_pair(path, pair.is_string() ? std::optional(pair.get<std::string>()) : std::nullopt);
  if (!removed) return std::unexpected(ProtocolError::disk(removed.error().message()));
  return Json{{"forgotten", *removed}};
}

}  // namespace

void register_space_ops(OpTable& ops) {
  ops.add("space", register_space);
  ops.add("vocabulary", replace_vocabulary);
  ops.add("version", version);
  ops.add("licenses", [](Server&, const Json&, const CancelTokenPtr&) -> OpResult { return licence_manifest(); });
  ops.add("local_get", with_local_vocab(local_get));
  ops.add("local_save_words", with_local_vocab(local_save_words));
  ops.add("local_forget", with_local_vocab(local_forget));
}

}  // namespace speech

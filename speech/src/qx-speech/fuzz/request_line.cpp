// A request line as the service reads it: the line's JSON, the reply that
// echoes its id, the fields every operation shares, and the local-vocabulary
// operations on a file of their own. What must hold: a value that reads
// writes back to a text that reads to the same value; every reply is one
// JSON line whose "id" is the request's; pcm that decodes is canonical
// base64; words that are saved are the words the file then holds.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "common/base64.h"
#include "fuzz_support/check.h"
#include "qx-speech/dispatch.h"
#include "qx-speech/main_loop.h"
#include "qx-speech/operations.h"
#include "qx-speech/protocol.h"
#include "qx-speech/server.h"
#include "vocab/vocabulary_json.h"

namespace {

using speech::Json;

// Only the operations that need neither the models nor the claude program.
const speech::OpTable& local_operations() {
  static const speech::OpTable table = [] {
    speech::OpTable all;
    speech::register_space_ops(all);
    speech::OpTable some;
    for (const char* name : {"licenses", "local_get", "local_save_words", "local_forget"})
      some.add(name, *all.find(name));
    return some;
  }();
  return table;
}

// A folder of the run's own for the local vocabulary file, on tmpfs where there
// is one (every save syncs the file), removed when the run ends.
struct LocalFolder {
  std::filesystem::path path;
  LocalFolder() {
    std::error_code ignored;
    auto shm = std::filesystem::path("/dev/shm");
    path = (std::filesystem::is_directory(shm, ignored) ? shm : std::filesystem::temp_directory_path()) /
           ("qx-speech-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~LocalFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

speech::Server& server() {
  static LocalFolder folder;
  // Never freed: request threads would borrow it in the service, and nothing here needs its end.
  static speech::Server* made = [] {
    auto* s = new speech::Server(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    s->local_vocab = folder.path / "vocab.json";
    return s;
  }();
  return *made;
}

Json reads_back(const Json& value) {
  std::string text = common::json::write(value);
  FUZZ_CHECK(text.find('\n') == std::string::npos);
  auto again = common::json::read(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(common::json::write(*again) == text);
  return std::move(*again);
}

void check_fields(const Json& request) {
  if (auto pcm = speech::pcm_samples(request)) {
    const auto& text = request.at("pcm").get_ref<const std::string&>();
    auto bytes = common::decode_base64(text);
    FUZZ_CHECK(bytes && pcm->size() == bytes->size() / 2);
    FUZZ_CHECK(common::encode_base64(*bytes) == text);
  }
  const Json& vocabulary = speech::member_or_null(request, "vocabulary");
  if (auto read = speech::vocabulary_from_json(vocabulary)) {
    auto again = speech::vocabulary_from_json(reads_back(speech::vocabulary_to_json(*read)));
    FUZZ_CHECK(again && again->team == read->team && again->mine == read->mine && again->pairs == read->pairs);
  }
  if (auto words = speech::words_from_json(speech::member_or_null(request, "words")))
    FUZZ_CHECK(Json(*words) == request.at("words"));
}

void answer(std::string_view line) {
  auto request = common::json::read(line);
  if (!request) {
    FUZZ_CHECK(!request.error().message.empty());
    // Syntax errors count bytes from 1, the end of the input being byte size + 1.
    FUZZ_CHECK(!request.error().offset || *request.error().offset <= line.size() + 1);
    return;
  }
  FUZZ_CHECK(reads_back(*request) == *request);
  check_fields(*request);

  Json id = speech::member_or_null(*request, "id");
  auto result = speech::dispatch(server(), *request, speech::CancelToken::make(), local_operations());
  Json reply = result ? speech::success_reply(id, result->value()) : speech::failure_reply(id, result.error());
  Json echoed = reads_back(reply);
  FUZZ_CHECK(echoed.at("id") == id);
  FUZZ_CHECK(echoed.at("ok") == result.has_value());

  const Json& op = speech::member_or_null(*request, "op");
  if (result && op == "local_save_words") {
    auto held = speech::dispatch(server(), Json{{"op", "local_get"}}, speech::CancelToken::make(), local_operations());
    FUZZ_CHECK(held && held->value().at("mine") == result->value().at("words"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (auto line : fuzz_support::split(fuzz_support::as_text(data, size), '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!speech::is_blank(line)) answer(line);
  }
  return 0;
}

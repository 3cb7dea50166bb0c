// The error object of a failure reply: a fixed code, a sentence or diagnostic,
// and an HTTP-like status telling the client the class of failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace speech {

struct ProtocolError {
  const char* code;  // a static text from the error table below
  std::string message;
  std::uint16_t status;

  // Errors from reading requests and from the local-vocabulary operations.
  static ProtocolError bad_request(std::string message);
  static ProtocolError not_json_line();                           // "not a JSON line"
  static ProtocolError missing(std::string_view field);           // "{field} is missing"
  static ProtocolError unknown_op(std::string_view op);           // "unknown op {op}"
  static ProtocolError pcm_not_base64();                          // "pcm is not base64"
  static ProtocolError words_not_a_list();                        // "words: a list of strings"
  static ProtocolError bad_vocabulary(std::string_view problem);  // "vocabulary: {problem}"
  static ProtocolError no_local_vocab();                          // "no --local-vocab"
  static ProtocolError unknown_space();                           // "unknown space: send op space first"
  // disk 500 with "the dictation words could not be saved: {why}".
  static ProtocolError words_not_saved(std::string_view why);
  // disk 500 with the system's description alone (learn storing, local_forget).
  static ProtocolError disk(std::string why);
  // A refused word list: `code` is "bad_word", "word_too_long" or
  // "too_many_words", `message` the refusal's own sentence; status 400.
  static ProtocolError words(const char* code, std::string message);

  // {"code":…,"message":…,"status":…}
  common::json::Value to_json() const;

  bool operator==(const ProtocolError& other) const {
    return std::string_view(code) == other.code && message == other.message && status == other.status;
  }
};

}  // namespace speech

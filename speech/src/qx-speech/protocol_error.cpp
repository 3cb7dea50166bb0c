/*
 * Builds the error objects that failure replies carry. Errors in a request go through one helper
 * that fixes the code "bad_request" and status 400, so they differ only in their sentence. Disk
 * failures carry status 500, and a refused word list brings its own code with status 400.
 */
#include "qx-speech/protocol_error.h"

namespace speech {

ProtocolError ProtocolError::bad_request(std::string message) { return {"bad_request", std::move(message), 400}; }

ProtocolError ProtocolError::not_json_line() { return bad_request("not a JSON line"); }

ProtocolError ProtocolError::missing(std::string_view field) { return bad_request(std::string(field) + " is missing"); }

ProtocolError ProtocolError::unknown_op(std::string_view op) { return bad_request("unknown op " + std::string(op)); }

ProtocolError ProtocolError::pcm_not_base64() { return bad_request("pcm is not base64"); }

ProtocolError ProtocolError::words_not_a_list() { return bad_request("words: a list of strings"); }

ProtocolError ProtocolError::bad_vocabulary(std::string_view problem) {
  return bad_request("vocabulary: " + std::string(problem));
}

ProtocolError ProtocolError::no_local_vocab() { return bad_request("no --local-vocab"); }

ProtocolError ProtocolError::unknown_space() { return bad_request("unknown space: send op space first"); }

ProtocolError ProtocolError::words_not_saved(std::string_view why) {
  return {"disk", "the dictation words could not be saved: " + std::string(why), 500};
}

ProtocolError ProtocolError::disk(std::string why) { return {"disk", std::move(why), 500}; }

// The pointer is stored as it comes, with no copy of the text, so `code` must outlive the error,
// as a string literal does.
ProtocolError ProtocolError::words(const char* code, std::string message) { return {code, std::move(message), 400}; }

// The code is written as text and the status as a number, so a client can branch on either without
// parsing the message.
common::json::Value ProtocolError::to_json() const {
  return common::json::Value{{"code", code}, {"message", message}, {"status", status}};
}

}  // namespace speech

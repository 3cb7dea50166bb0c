// The main loop: reads request lines from standard input, answers abort
// itself and runs every other request on a thread of its own, which reads the
// line itself when the loop need not look inside it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "qx-speech/dispatch.h"
#include "qx-speech/protocol.h"
#include "qx-speech/server.h"

namespace speech {

enum class LoopEnd { EndOfInput, Quit, QuitSignal, ReadError, NotUtf8, SpawnFailed };

struct LoopOutcome {
  LoopEnd end;
  std::string error;  // for ReadError: the system's description
};

// Serves the requests read from `fd` until the input ends, a quit request
// arrives, `quit_signals` (a descriptor, -1 for none) becomes readable,
// reading fails or a line is not UTF-8.
LoopOutcome serve(const std::shared_ptr<Server>& server, common::UniqueFd fd, int quit_signals = -1);

// The body of one request thread: registers a cancel token under the id's
// text, dispatches the request through `table` and writes its one reply.
void run_request(Json id, Json request, const std::shared_ptr<Server>& server,
                 const OpTable& table = operation_table());

// True for an empty line or one of white space only; such lines get no reply.
bool is_blank(std::string_view line);

}  // namespace speech

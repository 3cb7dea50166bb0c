#include "qx-speech/spaces.h"

#include "qx-speech/server.h"

namespace speech {

void stop_claude_processes(Server& server) { std::lock_guard guard(server.runners.lock); }

}  // namespace speech

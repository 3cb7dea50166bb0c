// The one Server of a run: shared by the main loop and every request thread,
// never freed while requests run.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "qx-speech/output.h"
#include "qx-speech/reply_order.h"
#include "qx-speech/running.h"
#include "qx-speech/spaces.h"

namespace speech {

class Service;  // service/service.h

struct Server {
  Server() = default;
  // A Server whose lines go to `out_fd` instead of standard output.
  explicit Server(int out_fd) : out(out_fd) {}

  Output out;                                        // the output lock over standard output
  ReplyOrder order{out};                             // replies wait for earlier lines to be read
  std::string claude_program = "claude";             // "--claude", the default claude program
  std::filesystem::path claude_dir;                  // the claude work directory
  std::optional<std::filesystem::path> local_vocab;  // "--local-vocab", when given
  std::shared_ptr<Service> service;                  // the shared service state
  Spaces spaces;                                     // space name → Space
  Runners runners;                                   // ClaudeKey text → ClaudeRunner
  RunningRequests running;                           // request id text → CancelToken, for abort

  // One JSON value as one whole line on standard output.
  void send_line(const common::json::Value& value) { out.send_line(value); }
};

}  // namespace speech

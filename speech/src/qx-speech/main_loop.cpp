#include "qx-speech/main_loop.h"

#include <algorithm>
#include <system_error>

#include "common/line_reader.h"
#include "common/unicode.h"
#include "qx-speech/dispatch.h"
#include "qx-speech/request_threads.h"
#include "qx-speech/service_error_reply.h"

namespace speech {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

enum class Step { Continue, Quit, SpawnFailed };

class Loop {
 public:
  Loop(const std::shared_ptr<Server>& server, common::LineReader& reader, RequestThreads& threads)
      : server_(server), reader_(reader), threads_(threads) {}

  Step handle(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) return Step::Continue;
    auto request = common::json::read(line);
    if (!request) {
      reply(failure_reply(nullptr, ProtocolError::not_json_line()));
      return Step::Continue;
    }
    Json id = member_or_null(*request, "id");
    const Json& op = member_or_null(*request, "op");
    if (op.is_string()) {
      const auto& name = op.get_ref<const std::string&>();
      if (name == "abort") {
        abort(std::move(id), *request);
        return Step::Continue;
      }
      if (name == "quit") return Step::Quit;
    }
    return start_request(std::move(id), std::move(*request));
  }

 private:
  // Cancels the running request whose id text equals the text of "ref".
  void abort(Json id, const Json& request) {
    auto ref = request.find("ref");
    std::string key = ref == request.end() ? std::string() : common::json::write(*ref);
    CancelTokenPtr token = server_->running.find(key);
    if (token) token->cancel();
    reply(success_reply(std::move(id), Json{{"aborted", token != nullptr}}));
  }

  Step start_request(Json id, Json request) {
    auto started = threads_.start([id = std::move(id), request = std::move(request), server = server_]() mutable {
      run_request(std::move(id), std::move(request), server);
    });
    return started ? Step::Continue : Step::SpawnFailed;
  }

  // Replies the loop writes itself wait while more lines are already read.
  void reply(const Json& value) {
    if (reader_.has_buffered_line()) {
      server_->out.send_line_deferred(value);
    } else {
      server_->send_line(value);
    }
  }

  const std::shared_ptr<Server>& server_;
  common::LineReader& reader_;
  RequestThreads& threads_;
};

// The request's entry in the table of running requests, removed on every path.
class RunningEntry {
 public:
  RunningEntry(RunningRequests& running, std::string key, CancelTokenPtr token)
      : running_(running), key_(std::move(key)) {
    running_.insert(key_, std::move(token));
  }
  ~RunningEntry() { running_.remove(key_); }
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;

 private:
  RunningRequests& running_;
  std::string key_;
};

// The outcome of one request; an operation that fails by throwing is answered
// as unavailable with the failure's text, so every request gets its one reply.
OpResult outcome_of(Server& server, const Json& request, const CancelTokenPtr& token, const OpTable& table) {
  try {
    return dispatch(server, request, token, table);
  } catch (const std::exception& failure) {
    return std::unexpected(to_protocol_error(ServiceError::unavailable(failure.what())));
  } catch (...) {
    return std::unexpected(to_protocol_error(ServiceError::unavailable("unknown failure")));
  }
}

}  // namespace

bool is_blank(std::string_view line) {
  if (common::unicode::is_ascii(line)) return std::all_of(line.begin(), line.end(), is_ascii_white_space);
  return common::unicode::trim(line).empty();
}

LoopOutcome serve(const std::shared_ptr<Server>& server, common::UniqueFd fd) {
  // A line's carriage return is dropped by the loop itself, also on a last
  // line without a line feed.
  common::LineReader reader(std::move(fd), {.read_size = kReadSize, .strip_carriage_return = false});
  reader.before_read([&out = server->out] { out.flush(); });
  RequestThreads threads;
  Loop loop(server, reader, threads);
  for (;;) {
    auto line = reader.next();
    if (!line) return {LoopEnd::ReadError, line.error().message()};
    if (!*line) return {LoopEnd::EndOfInput, {}};
    if (!common::unicode::is_valid_utf8(**line)) return {LoopEnd::NotUtf8, {}};
    switch (loop.handle(**line)) {
      case Step::Continue:
        break;
      case Step::Quit:
        return {LoopEnd::Quit, {}};
      case Step::SpawnFailed:
        return {LoopEnd::SpawnFailed, {}};
    }
  }
}

void run_request(Json id, Json request, const std::shared_ptr<Server>& server, const OpTable& table) {
  CancelTokenPtr token = CancelToken::make();
  OpResult result;
  {
    RunningEntry entry(server->running, common::json::write(id), token);
    result = outcome_of(*server, request, token, table);
  }
  if (result) {
    server->send_line(success_reply(std::move(id), std::move(*result)));
  } else {
    server->send_line(failure_reply(std::move(id), result.error()));
  }
}

}  // namespace speech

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
// A buffer grown past this for a long line (a whole recording to transcribe)
// is given back once the line is read, to the system: buffers this large are
// its own mappings.
constexpr std::size_t kKeptBuffer = 1024 * 1024;

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

enum class Step { Continue, Quit, SpawnFailed };

// Only abort and quit are answered by the loop itself, and a line can name
// either op only with its letters or with an escape; any other line is read
// by its request's own thread.
bool may_be_for_the_loop(std::string_view line) {
  return line.find('\\') != std::string_view::npos || line.find("abort") != std::string_view::npos ||
         line.find("quit") != std::string_view::npos;
}

const std::string& not_json_reply() {
  static const std::string line = failure_reply_line("null", ProtocolError::not_json_line());
  return line;
}

// The request's entry in the table of running requests, removed on every path.
class RunningEntry {
 public:
  RunningEntry(RunningRequests& running, const std::string& key, CancelTokenPtr token) : running_(running), key_(key) {
    running_.insert(key_, std::move(token));
  }
  ~RunningEntry() { running_.remove(key_); }
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;

 private:
  RunningRequests& running_;
  const std::string& key_;
};

// The outcome of one request; an operation that fails by throwing is answered
// as unavailable with the failure's text, so every request gets its one reply.
OpResult outcome_of(Server& server, const Json& request, const OpHandler& operation, const CancelTokenPtr& token) {
  try {
    return operation(server, request, token);
  } catch (const std::exception& failure) {
    return std::unexpected(to_protocol_error(ServiceError::unavailable(failure.what())));
  } catch (...) {
    return std::unexpected(to_protocol_error(ServiceError::unavailable("unknown failure")));
  }
}

// The reply line of an outcome. The outcome goes with it, before the line is
// written: a large result need not be held while a slow reader takes it.
std::string reply_line(std::string_view key, OpResult outcome) {
  return outcome ? success_reply_line(key, *outcome) : failure_reply_line(key, outcome.error());
}

// The body of a request thread: the line counts as read once the request is
// in the table of running requests, where an abort can find it. A line that
// names no operation is answered before it counts as read, so that its reply
// goes out ahead of every reply to a later line: without an id, a client
// ties it to its line only by that order.
void run_read_request(const Json& id, const Json& request, Server& server, const OpTable& table, LineTicket ticket) {
  std::string key = common::json::write(id);
  auto operation = find_operation(request, table);
  if (!operation) {
    ticket.send(server.out, failure_reply_line(key, operation.error()));
    return;
  }
  CancelTokenPtr token = CancelToken::make();
  OpResult result = [&] {
    RunningEntry entry(server.running, key, token);
    ticket.read();
    return outcome_of(server, request, **operation, token);
  }();
  ticket.send(server.out, reply_line(key, std::move(result)));
}

// The body of a request thread that reads its own line.
void run_request_line(std::string_view line, Server& server, LineTicket ticket) {
  auto request = common::json::read(line);
  if (!request) {
    ticket.send(server.out, not_json_reply());
    return;
  }
  run_read_request(member_or_null(*request, "id"), *request, server, operation_table(), std::move(ticket));
}

class Loop {
 public:
  Loop(Server& server, RequestThreads& threads) : server_(server), threads_(threads) {}

  Step handle(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) return Step::Continue;
    LineTicket ticket(&server_.order, server_.order.number_line());
    if (!may_be_for_the_loop(line)) return start_line(line, std::move(ticket));
    auto request = common::json::read(line);
    if (!request) {
      ticket.send(server_.out, not_json_reply());
      return Step::Continue;
    }
    const Json& op = member_or_null(*request, "op");
    if (op.is_string()) {
      const auto& name = op.get_ref<const std::string&>();
      if (name == "abort") {
        abort(*request, std::move(ticket));
        return Step::Continue;
      }
      if (name == "quit") return Step::Quit;
    }
    return start_request(std::move(*request), std::move(ticket));
  }

  // Every line read so far is answered or its request is running.
  void settle() { server_.order.wait_all_read(); }

 private:
  // Cancels the running request whose id text equals the text of "ref",
  // once every earlier request is in the table. The answer is queued before
  // the cancel, so that it goes out ahead of the cancelled request's reply.
  void abort(const Json& request, LineTicket ticket) {
    ticket.read();
    settle();
    auto ref = request.find("ref");
    std::string key = ref == request.end() ? std::string() : common::json::write(*ref);
    CancelTokenPtr token = server_.running.find(key);
    ticket.send(server_.out, success_reply_line(common::json::write(member_or_null(request, "id")),
                                                Json{{"aborted", token != nullptr}}));
    if (token) token->cancel();
  }

  // The Server outlives every request thread (it is never freed while
  // requests run), so the threads borrow it.
  Step start_request(Json request, LineTicket ticket) {
    return start([request = std::move(request), ticket = std::move(ticket), &server = server_]() mutable {
      run_read_request(member_or_null(request, "id"), request, server, operation_table(), std::move(ticket));
    });
  }

  Step start_line(std::string_view line, LineTicket ticket) {
    return start([line = std::string(line), ticket = std::move(ticket), &server = server_]() mutable {
      run_request_line(line, server, std::move(ticket));
    });
  }

  template <typename Body>
  Step start(Body body) {
    return threads_.start(std::move(body)) ? Step::Continue : Step::SpawnFailed;
  }

  Server& server_;
  RequestThreads& threads_;
};

// Serves lines until the input ends or the loop is to stop. While lines that
// have been read wait in the reader, replies wait with them (Output::hold).
LoopOutcome serve_lines(common::LineReader& reader, Loop& loop, Output& out) {
  bool held = false;
  reader.before_read([&] {
    out.release();
    held = false;
  });
  for (;;) {
    auto line = reader.next();
    if (!line && line.error() == common::LineReader::woken()) return {LoopEnd::QuitSignal, {}};
    if (!line) return {LoopEnd::ReadError, line.error().message()};
    if (!*line) return {LoopEnd::EndOfInput, {}};
    if (!common::unicode::is_valid_utf8(**line)) return {LoopEnd::NotUtf8, {}};
    if (!held && reader.has_buffered_line()) {
      out.hold();
      held = true;
    }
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

}  // namespace

bool is_blank(std::string_view line) {
  if (common::unicode::is_ascii(line)) return std::all_of(line.begin(), line.end(), is_ascii_white_space);
  return common::unicode::trim(line).empty();
}

LoopOutcome serve(const std::shared_ptr<Server>& server, common::UniqueFd fd, int quit_signals) {
  // A line's carriage return is dropped by the loop itself, also on a last
  // line without a line feed.
  common::LineReader reader(
      std::move(fd),
      {.read_size = kReadSize, .strip_carriage_return = false, .keep_at_most = kKeptBuffer, .wake = quit_signals});
  RequestThreads threads;
  Loop loop(*server, threads);
  LoopOutcome outcome = serve_lines(reader, loop, server->out);
  loop.settle();
  return outcome;
}

void run_request(Json id, Json request, const std::shared_ptr<Server>& server, const OpTable& table) {
  run_read_request(id, request, *server, table, LineTicket(nullptr, 0));
}

}  // namespace speech

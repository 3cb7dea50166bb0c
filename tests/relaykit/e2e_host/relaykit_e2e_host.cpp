// relaykit-e2e-host: a test program that runs the remote-screens host on the async
// runtime, as the shell would, and speaks JSON lines.
//
//   relaykit-e2e-host --data DIR --ticket-url URL [--shell-token T] [--product ID]
//       [--start-disabled] [--push-events] [--first-backoff-ms N] [--backoff-cap-ms N]
//       [--no-ticket-wait-ms N] [--ping-ms N] [--answer-wait-ms N] [--registration-limit-ms N]
//       [--connect-limit-ms N] [--liveness-ms N]
//       [--pairing-ttl-ms N] [--decision-ttl-max-ms N] [--screens-may-list] [--screens-may-remove]
//       [--service URL --remote-token T]
// With --service the application behind the host is the shell's, forwarding to the local
// service at URL with the remote token T; without it, EchoApp.
// The relay base comes from LUMARETH_RELAY. Out: {"event":...} for every HostEvent and for
// every stream end the application sees (EchoApp), {"status":{...}}, {"log":[...]} and
// {"reply":CMD,"ok":...} ("ended" for allow and deny, "removed" for revoke). In, one per
// line: enable, disable, allow ID, deny ID, revoke ID, status, log N, stop. End of input
// stops too.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "asyncrt/runtime.h"
#include "common/json.h"
#include "echo_app.h"
#include "host/file_store.h"
#include "host/host.h"
#include "host/pairing_exchange.h"
#include "host/relay_base_url.h"
#include "host/revoke.h"
#include "host/service_handler.h"
#include "host/service_target.h"
#include "host/ticket_source.h"
#include "ws/relay_socket.h"

namespace {

using common::json::Value;
using namespace relaykit;

std::mutex g_out_mutex;  // guards standard output

// Called from main's command loop, from the event printer and, as EchoApp's report, from stream
// tasks. The lock keeps their lines whole, and the flush is needed because stdout into a pipe is
// buffered in blocks: a test waiting for a line would not see it.
void emit(const Value& line) {
  std::lock_guard lock(g_out_mutex);
  std::fputs((common::json::write(line) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// An empty optional becomes null, so the key stays in the output and a test can tell "none" from a
// missing field.
template <class T>
Value optional_value(const std::optional<T>& value) {
  return value ? Value(*value) : Value();
}

// The two JSON types are bridged through text: written out by one, parsed by the other.
Value ordered_to_value(const common::json::Ordered& ordered) { return Value::parse(ordered.dump()); }

Value event_json(const HostEvent& event) {
  Value out = Value::object();
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, HostEvent::Connected>) {
          out = {{"event", "connected"}, {"hostId", e.host_id}};
        } else if constexpr (std::is_same_v<E, HostEvent::Disconnected>) {
          out = {{"event", "disconnected"}, {"error", optional_value(e.error)}};
        } else if constexpr (std::is_same_v<E, HostEvent::PairingRequested>) {
          out = {{"event", "pairingRequested"}, {"request", ordered_to_value(pairing_request_json(e.request))}};
        } else if constexpr (std::is_same_v<E, HostEvent::PairingEnded>) {
          out = {{"event", "pairingEnded"}, {"id", e.id}, {"screenId", e.screen_id}, {"outcome", e.outcome}};
        } else if constexpr (std::is_same_v<E, HostEvent::Paired>) {
          out = {{"event", "paired"}, {"screen", ordered_to_value(screen_json(e.screen))}};
        } else if constexpr (std::is_same_v<E, HostEvent::Revoked>) {
          out = {
              {"event", "revoked"}, {"screen", ordered_to_value(screen_json(e.screen))}, {"by", optional_value(e.by)}};
        } else if constexpr (std::is_same_v<E, HostEvent::ChannelOpened>) {
          out = {{"event", "channelOpened"}, {"screenId", e.screen_id}, {"logId", e.log_id}};
        } else {
          // Reached by elimination, for the closed channel. A new kind of event needs its own
          // branch above, or it ends up here and compiles only if it has these same fields.
          out = {{"event", "channelClosed"}, {"screenId", e.screen_id}, {"reason", e.reason}, {"logId", e.log_id}};
        }
      },
      event.value);
  return out;
}

// Counts the entries of /proc/self/fd. With just descriptors 0, 1 and 2 open, the loop sees those
// three, the two dot entries and the folder's own descriptor: 6 - 3 = 3. If the folder cannot be
// opened the result is 0.
std::size_t open_fd_count() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
    count -= 3;  // ".", ".." and the folder's own descriptor
  }
  return count;
}

// The resident memory of this process, in bytes.
std::size_t resident_bytes() {
  // The first two fields of statm are the total and the resident size, both in pages. With pages
  // of 4096 bytes, 2500 resident pages give 10240000. A file that cannot be opened or parsed gives
  // 0.
  std::size_t pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The link and the stored state are read in two separate calls, so a change that falls between
// them can show in one half of the answer and not in the other.
Value status_json(Host& host, const shell::SharedAccount& account) {
  Value status = Value::object();
  host.with_link([&](const RelayLink& link) {
    status["connected"] = link.connected;
    status["stopping"] = link.stopping;
    status["error"] = optional_value(link.error);
    status["generation"] = link.generation;
    status["connections"] = link.connections.size();
    status["pendingRequests"] = link.pending_requests.size();
    // There may be no writer, in which case nothing is queued and 0 is reported.
    status["outgoingBytes"] = link.writer ? link.writer->queued_bytes() : 0;
    status["heldBytes"] = link.load->held->held();
    status["requestsInFlight"] = link.load->requests->held();
    Value pairings = Value::array();
    for (const auto& p : link.pairings) {
      // A pairing that does not yield a request is left out, so this list can be shorter than
      // link.pairings.
      if (auto request = to_pairing_request(p)) pairings.push_back(ordered_to_value(pairing_request_json(*request)));
    }
    status["pairings"] = pairings;
  });
  host.with_state([&](const HostState& state) {
    status["disabled"] = state.disabled;
    Value screens = Value::array();
    for (const auto& s : state.screens) screens.push_back(ordered_to_value(screen_json(s)));
    status["screens"] = screens;
    status["seen"] = state.seen.size();
    status["registration"] = state.registration ? Value{{"relay", state.registration->relay},
                                                        {"hostId", state.registration->host_id},
                                                        {"owner", state.registration->owner}}
                                                : Value();
  });
  status["account"] = std::string(shell::account_name(account.get()));
  status["openSockets"] = open_relay_socket_count();
  // Descriptors and memory are those of the whole process, standard streams and runtime included.
  // Compare two readings rather than expecting a fixed number.
  status["fds"] = open_fd_count();
  status["rss"] = resident_bytes();
  return Value{{"status", status}};
}

// Takes the receiver by value, so the task owns its subscription for as long as it runs.
asyncrt::Task<void> print_events(asyncrt::BroadcastReceiver<HostEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (event) {
      emit(event_json(*event));
    } else if (event.error().kind == asyncrt::RecvError::Kind::Lagged) {
      // This receiver fell behind and missed events. The loop reports how many and goes on, so a
      // test can tell a lost event from one that never happened.
      emit(Value{{"event", "lagged"}, {"missed", event.error().missed}});
    } else {
      co_return;
    }
  }
}

struct Options {
  std::string data, ticket_url, shell_token = "shell-token", product = "lumareth", service_url, remote_token;
  HostConfig config;
};

// Gives nullopt for an unknown option or a missing required one, which main turns into the usage
// line and exit code 2. An option given twice keeps its last value.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  auto& t = o.config.relay_timings;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i onto the value, so the loop does not take it for an option: with "--ping-ms" at
    // argv[3] and "50" at argv[4], i becomes 4 and the loop goes on at 5. The following word is
    // taken even if it starts with "--". Past the end the value is empty.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    auto ms = [&]() { return std::chrono::milliseconds(std::stoll(next())); };
    if (arg == "--data")
      o.data = next();
    else if (arg == "--ticket-url")
      o.ticket_url = next();
    else if (arg == "--shell-token")
      o.shell_token = next();
    else if (arg == "--product")
      o.product = next();
    else if (arg == "--start-disabled")
      o.config.start_disabled = true;
    else if (arg == "--push-events")
      o.config.push_events = true;
    else if (arg == "--first-backoff-ms")
      t.first_backoff = ms();
    else if (arg == "--backoff-cap-ms")
      t.backoff_cap = ms();
    else if (arg == "--no-ticket-wait-ms")
      t.no_ticket_wait = ms();
    else if (arg == "--ping-ms")
      t.ping_period = ms();
    else if (arg == "--answer-wait-ms")
      t.relay_answer_wait = ms();
    else if (arg == "--registration-limit-ms")
      t.registration_limit = ms();
    else if (arg == "--connect-limit-ms")
      t.connect_limit = ms();
    else if (arg == "--liveness-ms")
      t.liveness_limit = ms();
    else if (arg == "--pairing-ttl-ms")
      o.config.pairing_ttl = ms();
    else if (arg == "--decision-ttl-max-ms")
      o.config.decision_ttl_max_ms = std::stoull(next());
    else if (arg == "--screens-may-list")
      o.config.screens_may_list = true;
    else if (arg == "--screens-may-remove")
      o.config.screens_may_remove = true;
    else if (arg == "--service")
      o.service_url = next();
    else if (arg == "--remote-token")
      o.remote_token = next();
    else
      return std::nullopt;
  }
  if (o.data.empty() || o.ticket_url.empty()) return std::nullopt;
  return o;
}

// An error turns ok to false and adds its text. Commands with a result of their own add it to this
// object before they emit it.
Value reply(const std::string& command, std::optional<std::string> error = std::nullopt) {
  if (error) return Value{{"reply", command}, {"ok", false}, {"error", *error}};
  return Value{{"reply", command}, {"ok", true}};
}

// One command line; false once the program should end.
bool run_command(const std::string& line, Host& host, const shell::SharedAccount& account) {
  // "log 20" splits at 3 into "log" and "20". Without a space find gives npos, and substr(0, npos)
  // is the whole line. The argument is the rest of the line, further spaces included.
  auto space = line.find(' ');
  std::string command = line.substr(0, space);
  std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
  if (command == "enable" || command == "disable") {
    set_host_enabled(host, command == "enable");
    // Written after set_host_enabled has returned, so a test that reads the reply knows the call
    // is done. The other commands keep the same order.
    emit(reply(command));
  } else if (command == "status") {
    emit(status_json(host, account));
  } else if (command == "log") {
    // Without a number, at most 1000 entries are asked for.
    auto limit = argument.empty() ? 1000 : std::stoull(argument);
    emit(Value{{"log", log_entries_value(recent_log_entries(host, limit))}});
  } else if (command == "allow" || command == "deny") {
    // The shell's dialog answers on a thread of its own, not on the runtime.
    auto answer = command == "allow" ? PairingAnswer::Allow : PairingAnswer::Deny;
    auto ended = on_pairing_answer(host, argument, answer);
    auto out = reply(command);
    out["ended"] = ended;
    emit(out);
  } else if (command == "revoke") {
    auto out = reply(command);
    // No screen is named as the one that asked for the removal.
    out["removed"] = revoke_screen(host, argument, std::nullopt);
    emit(out);
  } else if (command == "stop") {
    stop_host(host);
    emit(reply(command));
    return false;
  } else if (!command.empty()) {
    // An unknown word still gets a reply, so a test does not wait in vain; an empty line is passed
    // over in silence.
    emit(reply(command, "unknown command"));
  }
  return true;
}

}  // namespace

// Exit codes: 2 for bad options or a bad service URL, 1 when the host does not start, 0 after a
// stop or the end of input.
int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: relaykit-e2e-host --data DIR --ticket-url URL [options]\n");
    return 2;
  }
  asyncrt::Runtime runtime(2);
  // Shared by the ticket source, which gets it below, and the status command, which reads it.
  auto account = std::make_shared<shell::SharedAccount>();
  shell::TicketSource source{options->ticket_url, options->shell_token, shell::make_ticket_client(), account};
  // The options set the timings and switches in this copy; the fields below are filled in here.
  auto config = options->config;
  config.relay = shell::relay_base_url();
  config.product = options->product;
  config.name = "e2e-desk";
  config.platform = "linux";
  config.ticket = std::make_shared<shell::ShellTicketProvider>(source);
  config.store = std::make_shared<FileStore>(std::filesystem::path(options->data) / "remote");
  if (options->service_url.empty()) {
    // emit can serve as the report because it takes the output lock, as EchoApp needs a function
    // that is safe to call from several threads.
    config.app = std::make_shared<e2e::EchoApp>(emit);
  } else {
    auto target = shell::make_service_target(options->service_url, options->remote_token);
    if (!target) {
      std::fprintf(stderr, "relaykit-e2e-host: %s\n", target.error().c_str());
      return 2;
    }
    config.app = shell::make_service_handler(std::make_shared<const shell::ServiceTarget>(std::move(*target)));
  }

  std::shared_ptr<Host> host;
  try {
    // Capturing by reference works because block_on holds main in this statement until the
    // coroutine is done.
    auto started = runtime.block_on([&]() -> asyncrt::Task<std::expected<std::shared_ptr<Host>, StoreError>> {
      auto h = start_relay_host(config, runtime.executor());
      // The printer starts on the runtime before main writes "started", so a host event may come
      // out ahead of that line.
      if (h) runtime.spawn(print_events(subscribe_host_events(**h)));
      co_return h;
    }());
    if (!started) {
      // A store error is an outcome a test can expect, so it goes to stdout as JSON; exceptions go
      // to stderr as plain text.
      emit(Value{{"event", "startFailed"}, {"error", started.error().message}});
      return 1;
    }
    host = *started;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relaykit-e2e-host: %s\n", e.what());
    return 1;
  }
  emit(Value{{"event", "started"}, {"relay", config.relay}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!run_command(line, *host, *account)) break;
  }
  // After the "stop" command this is the second call; at the end of input it is the first, so it
  // has to stay.
  stop_host(*host);
  // The host was given the runtime's executor, so main lets go of it before the runtime shuts
  // down.
  host.reset();
  runtime.shutdown();
  return 0;
}

#include "host/relay_client.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "asyncrt/lane.h"
#include "asyncrt/timer.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "host/channel_frames.h"
#include "host/host.h"
#include "host/relay_dispatch.h"
#include "host/relay_link.h"
#include "host/relay_send.h"
#include "ws/relay_socket.h"

namespace relaykit {

namespace {

using common::json::Value;
using std::chrono::milliseconds;

constexpr std::string_view kReadyPrefix = R"({"op":"ready")";
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kHostIdMax = 128;

struct Connected {
  std::uint64_t generation = 0;
  asyncrt::UnboundedReceiver<SocketMessage> incoming;
  std::shared_ptr<LinkLoad> load;  // counts each item of `incoming` until it is handled
};
struct NoTicketLeft {};
struct Stopped {};
struct Failed {
  std::string text;
};
using Attempt = std::variant<Connected, NoTicketLeft, Stopped, Failed>;

// How a served connection ended.
struct ConnectionEnd {
  std::uint16_t code = 1006;
  std::string reason;
  bool ready_seen = false;
  bool host_gone = false;
};

std::string unreachable(std::string_view detail) {
  return "The relay cannot be reached (" + std::string(detail) + ").";
}

std::string not_registered(std::string_view detail) {
  return "The relay did not register this computer (" + std::string(detail) + ").";
}

bool switched_off(Host& host) {
  if (host.with_link([](const RelayLink& link) { return link.stopping; })) return true;
  return host.with_state([](const HostState& state) { return state.disabled; });
}

void forget_host_id(Host& host) {
  bool had_registration = host.with_state([](HostState& state) {
    if (!state.registration) return false;
    state.registration->host_id.clear();
    return true;
  });
  if (had_registration) persist_host_state(host);
}

// Reads the registration answer: the new host id, or why there is none.
std::expected<std::string, std::string> registered_id(const HttpResponse& answer) {
  auto body = common::json::read(answer.body).value_or(Value());
  const Value* host_id = body.is_object() && body.contains("hostId") ? &body["hostId"] : nullptr;
  bool ok = answer.status >= 200 && answer.status <= 299 && host_id && host_id->is_string() &&
            !host_id->get<std::string>().empty();
  if (ok && !usable_host_id(host_id->get<std::string>())) {
    return std::unexpected(not_registered("the relay gave an unusable host id"));
  }
  if (ok) return host_id->get<std::string>();
  if (body.is_object() && body.contains("error") && body["error"].is_string()) {
    return std::unexpected(not_registered(body["error"].get<std::string>()));
  }
  return std::unexpected(not_registered(std::to_string(answer.status)));
}

// The stored registration when it still fits, else a new one from the relay.
asyncrt::Task<std::expected<Registration, std::string>> ensure_registration(Host& host, const std::string& ticket,
                                                                            const std::string& owner) {
  auto base = relay_base(host.config.relay);
  auto stored = host.with_state([](const HostState& state) { return state.registration; });
  if (stored && stored->relay == base && stored->owner == owner && !stored->host_id.empty()) co_return *stored;

  auto secret = encode_base64url(secure_random_bytes(kSecretBytes));
  Value body = Value::object();
  body["pk"] = encode_base64url(host.key.public_key());
  body["secret"] = secret;
  HttpRequest request{"POST",
                      base + "/hosts",
                      {{"Authorization", "Bearer " + ticket}, {"Content-Type", "application/json"}},
                      common::json::write(body)};
  auto answer = co_await host.http.send(std::move(request));
  if (!answer) co_return std::unexpected(unreachable(answer.error()));
  auto host_id = registered_id(*answer);
  if (!host_id) co_return std::unexpected(host_id.error());

  Registration registration{base, *host_id, secret, owner};
  host.with_state([&](HostState& state) {
    if (state.registration && state.registration->owner != owner) {
      state.screens.clear();
      state.seen.clear();
    }
    state.registration = registration;
  });
  persist_host_state(host);
  co_return registration;
}

// After the connect: the new socket becomes the link's, unless the host was
// switched off meanwhile.
Attempt install_socket(Host& host, RelaySocket socket, std::shared_ptr<LinkLoad> load) {
  return host.with_link([&](RelayLink& link) -> Attempt {
    bool off = link.stopping || host.with_state([](const HostState& state) { return state.disabled; });
    if (off) {
      (void)socket.outgoing.send(SocketMessage{SocketMessage::Close{"stopping", 1000}});
      return Stopped{};
    }
    ++link.generation;
    link.writer = std::move(socket.outgoing);
    link.load = load;
    return Connected{link.generation, std::move(socket.incoming), std::move(load)};
  });
}

// Steps A to C of one attempt.
asyncrt::Task<Attempt> attempt(std::shared_ptr<Host> host) {
  if (!host->config.ticket) co_return NoTicketLeft{};
  auto outcome = co_await host->config.ticket->ticket();
  if (auto* failure = std::get_if<TicketFailure>(&outcome)) co_return Failed{failure->text};
  if (std::holds_alternative<NoTicket>(outcome)) co_return NoTicketLeft{};
  const auto& ticket = std::get<Ticket>(outcome).text;
  auto owner = ticket_owner(ticket);
  if (!owner) co_return Failed{"The ticket does not say whose it is."};

  auto registration = co_await ensure_registration(*host, ticket, *owner);
  if (!registration) co_return Failed{registration.error()};

  std::vector<HttpHeader> headers{{"X-Remote-Host-Secret", registration->secret}};
  std::vector<std::string> protocols{host->config.product + ".v1", "ticket." + ticket};
  const auto& timings = host->config.relay_timings;
  RelaySocketLimits limits;
  limits.connect = timings.connect_limit;
  limits.liveness = timings.liveness_limit;
  auto load = std::make_shared<LinkLoad>(host->config.link_limits);
  limits.intake = load->held;
  auto socket = co_await connect_relay_socket(relay_socket_url(registration->relay, registration->host_id), headers,
                                              protocols, limits);
  if (!socket) {
    // The relay no longer knows this host id: register again next time.
    if (socket.error().status == 404) forget_host_id(*host);
    co_return Failed{unreachable(socket.error().text)};
  }
  co_return install_socket(*host, std::move(*socket), std::move(load));
}

// The reader counts what it queues; once an item has been handled (what it left behind is
// counted where it waits) or dropped, its bytes no longer hold the reader back.
struct ItemHeld {
  asyncrt::Budget& intake;
  std::size_t bytes;
  ~ItemHeld() { intake.release(bytes); }
};

// One incoming item dealt with; the end of the connection, or nothing to go on. `took` says
// whether there was an item.
std::optional<ConnectionEnd> handle_item(const std::weak_ptr<Host>& weak, Connected& connection, bool& ready_seen,
                                         bool& took) {
  auto generation = connection.generation;
  auto& incoming = connection.incoming;
  took = false;
  auto host = weak.lock();
  if (!host) return ConnectionEnd{1001, {}, ready_seen, true};
  if (host->with_link([](const RelayLink& link) { return link.generation; }) != generation) {
    return ConnectionEnd{1000, {}, ready_seen};
  }
  auto item = incoming.try_recv();
  if (!item) {
    if (incoming.is_finished()) return ConnectionEnd{1006, {}, ready_seen};
    return std::nullopt;
  }
  took = true;
  ItemHeld held{*connection.load->held, payload_bytes(*item)};
  if (auto* close = std::get_if<SocketMessage::Close>(&item->value)) {
    return ConnectionEnd{close->code.value_or(1005), close->reason, ready_seen};
  }
  if (auto* text = std::get_if<SocketMessage::Text>(&item->value)) {
    if (!ready_seen && text->text.starts_with(kReadyPrefix)) ready_seen = true;
    handle_relay_message(*host, text->text);
  } else {
    handle_channel_frame(*host, std::move(std::get<SocketMessage::Binary>(item->value).bytes));
  }
  return std::nullopt;
}

// Items the connection leaves unhandled are dropped, and their bytes released; the reader's
// later items find the queue closed.
struct DropUnhandled {
  Connected& connection;
  ~DropUnhandled() {
    connection.incoming.close();
    while (auto item = connection.incoming.try_recv()) connection.load->held->release(payload_bytes(*item));
  }
};

// The relay's pings: one each period from the connection's start, until cancelled.
asyncrt::Task<void> ping_relay(std::weak_ptr<Host> weak, milliseconds ping_period) {
  asyncrt::Interval pings(ping_period);
  co_await pings.tick();
  for (;;) {
    co_await pings.tick();
    Value ping = Value::object();
    ping["op"] = "ping";
    if (auto host = weak.lock()) send_to_relay(*host, ping);
  }
}

// The incoming items until the connection ends: at each wake, every item the reader has
// handed on by then, one at a time in arrival order.
asyncrt::Task<ConnectionEnd> take_items(std::weak_ptr<Host> weak, Connected& connection) {
  bool ready_seen = false;
  for (;;) {
    co_await connection.incoming.wait_ready();
    for (bool took = true; took;) {
      if (auto end = handle_item(weak, connection, ready_seen, took)) co_return *end;
    }
  }
}

// Serving a connection: pings and incoming items until the connection ends. The two run
// side by side on the connection's thread, and the ping timer is set once per period
// rather than once per item.
asyncrt::Task<ConnectionEnd> serve(std::weak_ptr<Host> weak, Connected connection, milliseconds ping_period) {
  using namespace boost::asio::experimental::awaitable_operators;
  DropUnhandled drop{connection};
  auto ended = co_await (take_items(weak, connection) || ping_relay(weak, ping_period));
  co_return std::get<0>(std::move(ended));
}

// Serving a connection on the runtime's lane, where the socket's reader and writer run: an
// item passes from the reader to the dispatcher, and an answer from there to the writer,
// without waking another thread. What takes long is handed on to the host's runtime from there.
asyncrt::Task<ConnectionEnd> serve_on_lane(std::weak_ptr<Host> weak, Connected connection, milliseconds ping_period) {
  auto lane = asyncrt::lane_executor(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(lane, serve(std::move(weak), std::move(connection), ping_period),
                                           boost::asio::use_awaitable);
}

std::string end_error_text(const ConnectionEnd& end) {
  if (!end.reason.empty()) return end.reason;
  return "disconnected (" + std::to_string(end.code) + ")";
}

// After a connection ends (before any wait to reconnect): the link forgets the socket
// unless a newer one took over.
void finish_connection(Host& host, std::uint64_t generation, const ConnectionEnd& end) {
  std::optional<std::string> error;
  bool ours = host.with_link([&](RelayLink& link) {
    if (link.generation != generation) return false;
    link.writer.reset();
    link.connected = false;
    close_relay_link(host, link, "relay lost");
    link.error = end.code == 1000 ? std::nullopt : std::optional(end_error_text(end));
    error = link.error;
    return true;
  });
  if (!ours) return;
  if (end.code == 4403 || end.code == 4404) forget_host_id(host);
  send_host_event(host, HostEvent{HostEvent::Disconnected{std::move(error)}});
}

}  // namespace

std::string relay_base(std::string_view relay) {
  while (relay.ends_with('/')) relay.remove_suffix(1);
  return std::string(relay);
}

std::string relay_socket_url(std::string_view relay, std::string_view host_id) {
  auto base = relay_base(relay);
  if (base.starts_with("http")) base = "ws" + base.substr(4);
  return base + "/hosts/" + std::string(host_id) + "/connect?role=host";
}

std::optional<std::string> ticket_owner(std::string_view ticket) {
  auto first_dot = ticket.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  auto rest = ticket.substr(first_dot + 1);
  auto payload = rest.substr(0, rest.find('.'));
  auto bytes = decode_base64url(payload);
  if (!bytes) return std::nullopt;
  auto claims = common::json::read(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims || !claims->is_object() || !claims->contains("sub") || !(*claims)["sub"].is_string()) {
    return std::nullopt;
  }
  return (*claims)["sub"].get<std::string>();
}

bool usable_host_id(std::string_view host_id) {
  if (host_id.empty() || host_id.size() > kHostIdMax) return false;
  return std::all_of(host_id.begin(), host_id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '~' || c == '-';
  });
}

asyncrt::Task<void> relay_client_loop(std::weak_ptr<Host> weak, std::shared_ptr<asyncrt::Notify> wake) {
  std::optional<milliseconds> backoff;
  for (;;) {
    auto host = weak.lock();
    if (!host) co_return;
    const auto timings = host->config.relay_timings;
    if (!backoff) backoff = timings.first_backoff;
    if (switched_off(*host)) {
      host.reset();
      co_await wake->notified();
      continue;
    }
    auto outcome = co_await attempt(host);
    auto delay = *backoff;
    if (auto* connected = std::get_if<Connected>(&outcome)) {
      host.reset();
      auto generation = connected->generation;
      auto end = co_await serve_on_lane(weak, std::move(*connected), timings.ping_period);
      host = weak.lock();
      if (!host || end.host_gone) co_return;
      finish_connection(*host, generation, end);
      if (end.ready_seen) backoff = delay = timings.first_backoff;
    } else if (std::holds_alternative<NoTicketLeft>(outcome)) {
      set_link_error(*host, std::nullopt);
      delay = timings.no_ticket_wait;
    } else if (std::holds_alternative<Stopped>(outcome)) {
      continue;
    } else {
      const auto& text = std::get<Failed>(outcome).text;
      set_link_error(*host, text);
      send_host_event(*host, HostEvent{HostEvent::Disconnected{text}});
    }
    host.reset();
    co_await wake->notified_for(delay);
    backoff = std::min(*backoff * 2, timings.backoff_cap);
  }
}

}  // namespace relaykit

/*
 * Asks the local service for a relay ticket and sorts the answer into a ticket, no ticket because
 * nobody is signed in, or a failure with a text. Each of these outcomes is first recorded in the
 * shared account, so the status can report it without sending a request of its own.
 */
#include "host/ticket_source.h"

#include <chrono>

#include "common/json.h"

namespace shell {

namespace {

using common::json::Value;
constexpr std::chrono::seconds kTicketLimit{30};

// A member of an answer; null when the body is not a JSON object or lacks it.
Value member(const Value& body, const char* key) {
  // Returning null lets callers test only the type: a missing member simply fails is_boolean or
  // is_string.
  if (!body.is_object() || !body.contains(key)) return Value();
  return body[key];
}

}  // namespace

std::string_view account_name(Account account) {
  switch (account) {
    case Account::SignedIn:
      return "signedIn";
    case Account::SignedOut:
      return "signedOut";
    case Account::Unreachable:
      return "unreachable";
    // Leaves the switch for the final return, which also covers a value outside the enum.
    case Account::Unknown:
      break;
  }
  return "unknown";
}

std::shared_ptr<const relaykit::HttpClient> make_ticket_client() {
  return std::make_shared<const relaykit::HttpClient>(kTicketLimit);
}

// The source is taken by value, so the coroutine keeps its own copy while it is suspended in send.
asyncrt::Task<relaykit::TicketOutcome> fetch_shell_ticket(TicketSource source) {
  relaykit::HttpRequest request{"POST", source.ticket_url, {{"X-Lumareth-Shell", source.shell_token}}, {}};
  auto answer = co_await source.client->send(std::move(request));
  if (!answer) {
    source.account->set(Account::Unreachable);
    co_return relaykit::TicketFailure{"Lumareth's service did not answer: " + answer.error()};
  }
  // An unreadable body becomes null and is not an error yet; it ends at the last line as, say, "no
  // ticket (502)".
  auto body = common::json::read(answer->body).value_or(Value());
  auto signed_in = member(body, "signedIn");
  auto jwt = member(body, "jwt");
  // Tested before the jwt, so signedIn false wins even if a token is present. A missing signedIn
  // does not count as signed out.
  if (answer->status == 200 && signed_in.is_boolean() && !signed_in.get<bool>()) {
    source.account->set(Account::SignedOut);
    co_return relaykit::NoTicket{};
  }
  if (answer->status == 200 && jwt.is_string()) {
    source.account->set(Account::SignedIn);
    co_return relaykit::Ticket{jwt.get<std::string>()};
  }
  source.account->set(Account::Unreachable);
  auto message = member(body, "message");
  if (message.is_string()) co_return relaykit::TicketFailure{message.get<std::string>()};
  co_return relaykit::TicketFailure{"no ticket (" + std::to_string(answer->status) + ")"};
}

}  // namespace shell

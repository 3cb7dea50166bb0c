// The relay ticket: asked of the local service at POST {service}/_shell/ticket with the
// shell token, and what each answer tells about the person's account.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/ticket.h"
#include "ws/http_client.h"

namespace shell {

enum class Account : std::uint8_t { Unknown = 0, SignedIn = 1, SignedOut = 2, Unreachable = 3 };

// "unknown", "signedIn", "signedOut" or "unreachable".
std::string_view account_name(Account account);

// The account as the last finished ticket request found it; shared by the ticket
// source's copies and read by the status. Any thread; the lock guards only the value.
class SharedAccount {
 public:
  Account get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(Account value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::mutex mutex_;  // guards value_
  Account value_ = Account::Unknown;
};

// Copies share the client and the account.
struct TicketSource {
  std::string ticket_url;
  std::string shell_token;
  std::shared_ptr<const relaykit::HttpClient> client;
  std::shared_ptr<SharedAccount> account;
};

// The ticket source's HTTP client: no proxy, 30 seconds for a whole request.
std::shared_ptr<const relaykit::HttpClient> make_ticket_client();

// One ticket request; records the account it finds.
asyncrt::Task<relaykit::TicketOutcome> fetch_shell_ticket(TicketSource source);

// The host's TicketProvider over a copy of a ticket source.
class ShellTicketProvider : public relaykit::TicketProvider {
 public:
  explicit ShellTicketProvider(TicketSource source) : source_(std::move(source)) {}
  asyncrt::Task<relaykit::TicketOutcome> ticket() override { return fetch_shell_ticket(source_); }

 private:
  TicketSource source_;
};

}  // namespace shell

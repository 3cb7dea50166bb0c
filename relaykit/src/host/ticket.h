// Where the host gets its relay credential: the shell asks the local service.
#pragma once

#include <string>
#include <variant>

#include "asyncrt/runtime.h"

namespace relaykit {

struct Ticket {
  std::string text;
};
struct NoTicket {};  // the account is signed out
struct TicketFailure {
  std::string text;
};
using TicketOutcome = std::variant<Ticket, NoTicket, TicketFailure>;

class TicketProvider {
 public:
  virtual ~TicketProvider() = default;
  virtual asyncrt::Task<TicketOutcome> ticket() = 0;
};

}  // namespace relaykit

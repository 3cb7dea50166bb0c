// The operation dispatcher: every request the main loop does not answer itself
// is routed here by its "op" and answered with a result or an error.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "cancel/cancel_token.h"
#include "qx-speech/protocol.h"
#include "qx-speech/result_record.h"
#include "qx-speech/server.h"

namespace speech {

using OpResult = std::expected<ResultRecord, ProtocolError>;
// One operation: reads its fields from the request (the first failing field
// ends the request), does its work and gives the result record.
using OpHandler = std::function<OpResult(Server& server, const Json& request, const CancelTokenPtr& cancel)>;

class OpTable {
 public:
  // Adds an operation under its exact (case-sensitive) name.
  void add(std::string name, OpHandler handler);
  const OpHandler* find(std::string_view name) const;

 private:
  std::map<std::string, OpHandler, std::less<>> handlers_;
};

// The table of every operation, filled once by the areas' register functions (dispatch.cpp).
const OpTable& operation_table();

// The operation that the request's "op" names in `table`, or the error its
// reply carries ("op is missing", "unknown op …") when there is none.
std::expected<const OpHandler*, ProtocolError> find_operation(const Json& request,
                                                              const OpTable& table = operation_table());

// Reads "op", finds its operation in `table` and runs it.
OpResult dispatch(Server& server, const Json& request, const CancelTokenPtr& cancel,
                  const OpTable& table = operation_table());

}  // namespace speech

/*
 * Routes a request to its handler by the text of "op"; a missing or unknown name becomes an error
 * before any handler runs.
 */
#include "qx-speech/dispatch.h"

#include <cassert>

#include "qx-speech/operations.h"

namespace speech {

void OpTable::add(std::string name, OpHandler handler) {
  // `emplace` keeps the first handler of a repeated name. The attribute is for builds with NDEBUG,
  // where the assert and its use of `added` vanish.
  [[maybe_unused]] bool added = handlers_.emplace(std::move(name), std::move(handler)).second;
  assert(added && "an operation is registered twice");
}

// The pointer leads into the map: later additions leave it valid, but the table must outlive it.
const OpHandler* OpTable::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

const OpTable& operation_table() {
  // Initialised once, even when several request threads arrive here together.
  static const OpTable table = [] {
    OpTable ops;
    // Each area's register function (operations.h) is called here, one line per area.
    register_model_ops(ops);
    register_space_ops(ops);
    register_recording_ops(ops);
    register_learn_ops(ops);
    return ops;
  }();
  return table;
}

std::expected<const OpHandler*, ProtocolError> find_operation(const Json& request, const OpTable& table) {
  auto op = required_text(request, "op");
  if (!op) return std::unexpected(op.error());
  const OpHandler* handler = table.find(*op);
  if (!handler) return std::unexpected(ProtocolError::unknown_op(*op));
  return handler;
}

OpResult dispatch(Server& server, const Json& request, const CancelTokenPtr& cancel, const OpTable& table) {
  auto handler = find_operation(request, table);
  if (!handler) return std::unexpected(handler.error());
  return (**handler)(server, request, cancel);
}

}  // namespace speech

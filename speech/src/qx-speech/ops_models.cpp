// The model-set operations: status, preload, download and cancel_download,
// each answered with the Status as it stands after its work.
#include "qx-speech/operations.h"
#include "qx-speech/reply_records.h"
#include "qx-speech/service_error_reply.h"
#include "service/service.h"

namespace speech {
namespace {

Json current_status(Service& service) { return status_json(service.compute_status()); }

}  // namespace

void register_model_ops(OpTable& ops) {
  ops.add("status", [](Server& server, const Json&, const CancelTokenPtr&) -> OpResult {
    return current_status(*server.service);
  });
  ops.add("preload", [](Server& server, const Json&, const CancelTokenPtr&) -> OpResult {
    if (auto loaded = server.service->preload(); !loaded) return std::unexpected(to_protocol_error(loaded.error()));
    return current_status(*server.service);
  });
  ops.add("download", [](Server& server, const Json&, const CancelTokenPtr&) -> OpResult {
    server.service->start_download(true);
    return current_status(*server.service);
  });
  ops.add("cancel_download", [](Server& server, const Json&, const CancelTokenPtr&) -> OpResult {
    server.service->cancel_download();
    return current_status(*server.service);
  });
}

}  // namespace speech

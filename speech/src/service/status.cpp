/*
 * Turns a status into a JSON object by visiting the variant with one overload per alternative,
 * each naming its state under "state".
 */
#include "service/status.h"

namespace speech {
namespace {

using common::json::Value;

struct ToJson {
  Value operator()(const StatusMissing& s) const {
    return {{"packed", s.packed}, {"size", s.size}, {"state", "missing"}};
  }
  Value operator()(const StatusDownloading& s) const {
    return {{"done", s.done}, {"state", "downloading"}, {"total", s.total}};
  }
  Value operator()(const StatusVerifying&) const { return {{"state", "verifying"}}; }
  Value operator()(const StatusLoading&) const { return {{"state", "loading"}}; }
  Value operator()(const StatusError& s) const { return {{"message", s.message}, {"state", "error"}}; }
  Value operator()(const StatusReady& s) const {
    Value v = {{"live", s.live ? "stream" : "aed"}, {"loaded", s.loaded}, {"state", "ready"}};
    // The visitor passes itself on, so an upgrade is written by the same overloads as a top-level
    // status; without one the key is left out.
    if (s.upgrade) v["upgrade"] = std::visit(*this, *s.upgrade);
    return v;
  }
};

}  // namespace

Value status_json(const Status& status) { return std::visit(ToJson{}, status); }

}  // namespace speech

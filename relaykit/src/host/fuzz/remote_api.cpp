// The host's own /_remote API: an input's first line is the method and the
// path, the rest (after the line feed) the body; without a line feed there is
// no body. What must hold: every answer is compact JSON in the API's key
// order, an error answer names its code and message, only a screen's removal
// of itself asks for a revocation, and a screen's own record as answered is
// the record the host keeps.
#include "host/remote_api.h"

#include "crypto/encoding.h"
#include "fuzz_host.h"

namespace {

using common::json::Value;
using namespace relaykit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_support::as_text(data, size);
  auto line_end = text.find('\n');
  auto line = text.substr(0, line_end);
  auto space = line.find(' ');
  auto method = line.substr(0, space);
  auto path = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  std::optional<Bytes> body;
  if (line_end != std::string_view::npos) body = Bytes(text.begin() + line_end + 1, text.end());

  fuzzing::HostRun run;
  auto screen = find_screen(*run.host, fuzzing::kScreenId);
  FUZZ_CHECK(screen.has_value());
  auto routed = route_remote_api(*run.host, *screen, method, path, body);
  const ScreenAnswer& answer = routed.answer;
  FUZZ_CHECK(answer.content_type == "application/json");
  FUZZ_CHECK(answer.status >= 200 && answer.status <= 599);
  std::string_view written(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
  auto value = common::json::read(written);
  FUZZ_CHECK(value && value->is_object());
  FUZZ_CHECK(common::json::write(*value) == written);
  if (answer.status >= 400) {
    FUZZ_CHECK(value->contains("error") && value->at("error").is_string());
    FUZZ_CHECK(value->contains("message") && value->at("message").is_string());
  }
  auto route = path.substr(0, path.find('?'));
  if (routed.revoke_self) FUZZ_CHECK(method == "DELETE" && route == "/_remote/screens/tab-1");
  if (method == "PUT" && answer.status == 200) {
    auto kept = find_screen(*run.host, fuzzing::kScreenId);
    FUZZ_CHECK(kept && value->at("screen") == remote_api::screen_json(*kept));
  }
  return 0;
}

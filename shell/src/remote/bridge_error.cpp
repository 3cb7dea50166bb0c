#include "remote/bridge_error.h"

#include "common/json.h"

namespace shell {

namespace {

struct ErrorRow {
  std::uint16_t status;
  std::string_view code;
  std::string_view message;
};

ErrorRow row_of(BridgeError error) {
  switch (error) {
    case BridgeError::BadPath:
      return {400, "remote_bad_path", "A screen reaches Lumareth's API only."};
    case BridgeError::BadMethod:
      return {400, "remote_bad_method", "That request method is not forwarded."};
    case BridgeError::BadScreen:
      return {400, "remote_bad_screen", "The screen's id is not one Lumareth accepts."};
    case BridgeError::TooLarge:
      return {413, "remote_too_large",
              "Too much for the connection to the computer: do this in Lumareth on the computer."};
    case BridgeError::Service:
      return {502, "remote_service", "Lumareth's service on the computer did not answer."};
    case BridgeError::AnswerTooLarge:
      return {413, "remote_too_large",
              "The answer is too big for the connection to the computer: take it in Lumareth on the computer."};
  }
  return {502, "remote_service", "Lumareth's service on the computer did not answer."};
}

}  // namespace

relaykit::ScreenAnswer bridge_error_json(std::uint16_t status, std::string_view code, std::string_view message) {
  common::json::Ordered body = common::json::Ordered::object();
  body["error"] = code;
  body["message"] = message;
  body["statusCode"] = status;
  std::string text = common::json::write(body);
  return relaykit::ScreenAnswer{relaykit::Bytes(text.begin(), text.end()), "application/json; charset=utf-8", status};
}

relaykit::ScreenAnswer bridge_error(BridgeError error) {
  ErrorRow row = row_of(error);
  return bridge_error_json(row.status, row.code, row.message);
}

}  // namespace shell

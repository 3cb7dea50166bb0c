// The relay's text messages as the host reads them, one per input line, on a
// host with one paired screen. A line "allow" or "deny" is the person's answer
// to every pairing that shows its code. What must hold: the host answers only
// with JSON objects naming their op, about connections the relay mentioned,
// never holds more pairings or log entries than its limits, and a screen it
// stores has a usable key.
#include <set>

#include "crypto/encoding.h"
#include "fuzz_host.h"
#include "host/pairing_exchange.h"
#include "host/relay_dispatch.h"
#include "host/relay_fields.h"

namespace {

using common::json::Value;
using namespace relaykit;

void check_sent(fuzzing::HostRun& run, const std::set<std::uint32_t>& cids) {
  for (auto& message : run.sent()) {
    auto* text = std::get_if<SocketMessage::Text>(&message.value);
    if (!text) continue;
    auto value = common::json::read(text->text);
    FUZZ_CHECK(value && value->is_object());
    auto op = value->find("op");
    FUZZ_CHECK(op != value->end() && op->is_string());
    if (value->contains("cid")) FUZZ_CHECK(cids.contains(read_cid(*value)));
    if (*op == "pair-commit") FUZZ_CHECK(value->at("pk") == encode_base64url(run.host->key.public_key()));
  }
  Host& host = *run.host;
  host.with_link([&](const RelayLink& link) {
    FUZZ_CHECK(link.pairings.size() <= host.config.pending_pairings_max);
    for (const auto& [cid, connection] : link.connections) FUZZ_CHECK(cids.contains(cid));
  });
  host.with_log([&](const std::vector<LogEntry>& log) { FUZZ_CHECK(log.size() <= host.config.log_limit); });
}

void answer_pairings(Host& host, PairingAnswer answer) {
  std::vector<PendingPairing> shown;
  host.with_link([&](const RelayLink& link) {
    for (const auto& pairing : link.pairings)
      if (pairing.code) shown.push_back(pairing);
  });
  for (const auto& pairing : shown) {
    bool answered = on_pairing_answer(host, pairing.id, answer);
    if (answered && answer == PairingAnswer::Allow) {
      auto screen = find_screen(host, pairing.screen_id);
      FUZZ_CHECK(screen.has_value());
      auto key = decode_base64url(screen->pub);
      FUZZ_CHECK(key && import_public_key(*key).has_value());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::HostRun run;
  std::set<std::uint32_t> cids;
  for (auto line : fuzz_support::split(fuzz_support::as_text(data, size), '\n')) {
    if (line == "allow" || line == "deny") {
      answer_pairings(*run.host, line == "allow" ? PairingAnswer::Allow : PairingAnswer::Deny);
    } else {
      if (auto value = common::json::read(line); value && value->is_object()) cids.insert(read_cid(*value));
      handle_relay_message(*run.host, line);
    }
    run.settle();
    check_sent(run, cids);
  }
  return 0;
}

// The local vocabulary file: a file that reads writes back in its exact form,
// which reads to the same content and writes to the same bytes; and the
// vocabulary a request carries reads back from its written record.
#include "common/json.h"
#include "fuzz_support/check.h"
#include "vocab/local_file.h"
#include "vocab/vocabulary_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_support::as_text(data, size);
  if (auto file = speech::parse_local_file(text)) {
    std::string written = speech::serialise_local_file(*file);
    auto again = speech::parse_local_file(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *file);
    FUZZ_CHECK(speech::serialise_local_file(*again) == written);
  }
  auto value = common::json::read(text);
  if (!value) return 0;
  if (auto vocabulary = speech::vocabulary_from_json(*value)) {
    auto again = speech::vocabulary_from_json(speech::vocabulary_to_json(*vocabulary));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->team == vocabulary->team);
    FUZZ_CHECK(again->mine == vocabulary->mine);
    FUZZ_CHECK(again->pairs == vocabulary->pairs);
  }
  if (auto pairs = speech::pairs_from_json(*value)) {
    for (const auto& pair : *pairs) {
      auto again = speech::pair_from_json(speech::pair_to_json(pair));
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == pair);
    }
  }
  return 0;
}

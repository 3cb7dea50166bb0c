// The model-set manifest reader: whatever the text, a manifest that reads,
// written again in the object form and in the positional form, reads back to
// the same manifest.
#include "models/manifest.h"

#include "common/json.h"
#include "fuzz_support/check.h"

namespace {

using common::json::Value;
using speech::Manifest;

// An absent set becomes null instead of being left out, because the positional form must hold all
// seven values of a part; the reader takes null as no set in both forms.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

Value as_objects(const Manifest& m) {
  Value files = Value::array();
  for (const auto& f : m.files) {
    Value parts = Value::array();
    for (const auto& p : f.parts)
      parts.push_back({{"name", p.name},
                       {"offset", p.offset},
                       {"size", p.size},
                       {"sha256", p.sha256},
                       {"packed", p.packed},
                       {"packed_sha256", p.packed_sha256},
                       {"set", optional_text(p.set)}});
    files.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}, {"parts", parts}});
  }
  Value licenses = Value::array();
  for (const auto& l : m.licenses)
    licenses.push_back({{"covers", l.covers}, {"model", l.model}, {"license", l.license}, {"source", l.source}});
  return {{"set", m.set},       {"created", m.created}, {"size", m.size},
          {"packed", m.packed}, {"files", files},       {"licenses", licenses}};
}

// The values stand in the order of the positions the reader passes to field(). Swapping two of the
// same type, such as a part's size and packed, would still read but fail the comparison below
// whenever they differ.
Value as_arrays(const Manifest& m) {
  Value files = Value::array();
  for (const auto& f : m.files) {
    Value parts = Value::array();
    for (const auto& p : f.parts)
      parts.push_back(
          Value::array({p.name, p.offset, p.size, p.sha256, p.packed, p.packed_sha256, optional_text(p.set)}));
    files.push_back(Value::array({f.path, f.size, f.sha256, parts}));
  }
  Value licenses = Value::array();
  for (const auto& l : m.licenses) licenses.push_back(Value::array({l.covers, l.model, l.license, l.source}));
  return Value::array({m.set, m.created, m.size, m.packed, files, licenses});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = speech::read_manifest(fuzz_support::as_text(data, size));
  if (!manifest) {
    // Refusing the input is a normal outcome; the reader then only owes a message that is not
    // empty.
    FUZZ_CHECK(!manifest.error().empty());
    return 0;
  }
  // Both forms are built from the parsed manifest, so unknown keys in the input are already gone.
  // The defaulted == compares every field down to the parts, so a value lost in either form is
  // caught.
  for (const Value& form : {as_objects(*manifest), as_arrays(*manifest)}) {
    auto again = speech::read_manifest(common::json::write(form));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *manifest);
  }
  return 0;
}

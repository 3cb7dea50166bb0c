// Reading rules shared by the four manifest records: an object with named
// fields (unknown keys skipped) or an array of the values in field order.
#include "models/manifest.h"

#include <array>

#include "common/json.h"

namespace speech {
namespace {

using common::json::Value;
template <typename T>
using Read = std::expected<T, std::string>;

// The fields of one record, looked up by name or by position.
class Fields {
 public:
  // The names only supply N, the length an array must have; an object is accepted whatever its
  // keys, and a missing one is noticed later by field().
  template <std::size_t N>
  static Read<Fields> of(const Value& v, std::string_view record, const std::array<std::string_view, N>&) {
    if (v.is_array()) {
      if (v.size() != N)
        return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + std::string(record) +
                               " with " + std::to_string(N) + " elements");
    } else if (!v.is_object()) {
      return std::unexpected("invalid type: expected " + std::string(record) + " as an object or an array");
    }
    return Fields(v);
  }

  // The value at `index` / `name`, or nullptr when an object lacks it.
  const Value* find(std::size_t index, std::string_view name) const {
    // No bounds check is needed: of() let through only arrays of exactly N values, so every index
    // below N exists.
    if (value_.is_array()) return &value_[index];
    auto it = value_.find(std::string(name));
    return it == value_.end() ? nullptr : &*it;
  }

 private:
  explicit Fields(const Value& v) : value_(v) {}
  // Held by reference, so the JSON value must outlive this object and the pointers find() returns;
  // read_manifest keeps the root alive until read_root is done.
  const Value& value_;
};

Read<std::string> text(const Value& v, std::string_view name) {
  if (!v.is_string()) return std::unexpected("invalid type for `" + std::string(name) + "`: expected a string");
  return v.get<std::string>();
}

// Accepts an integer stored as unsigned, or as signed when it is not below zero. So 3 passes,
// while -1, 1.5 and the string "3" get an error naming the field.
Read<std::uint64_t> count(const Value& v, std::string_view name) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    return std::unexpected("invalid value for `" + std::string(name) + "`: expected a non-negative integer");
  return v.get<std::uint64_t>();
}

// Reads the elements in order and gives up at the first that fails, passing its error on
// unchanged, without the element's index. An empty array gives an empty vector.
template <typename T, typename F>
Read<std::vector<T>> list(const Value& v, std::string_view name, F read_one) {
  if (!v.is_array()) return std::unexpected("invalid type for `" + std::string(name) + "`: expected an array");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto one = read_one(e);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// Assigns each field in turn and keeps the first error.
struct Collector {
  // Empty means no failure so far, so a reader's error must never be an empty string, or the
  // failure would go unnoticed.
  std::string error;
  template <typename T>
  void take(Read<T> r, T& into) {
    if (!error.empty()) return;
    if (r)
      into = std::move(*r);
    else
      error = r.error();
  }
};

// Reads the required field `name` (position `index`) into `into`, unless an
// earlier field already failed.
template <typename T, typename R>
void field(const Fields& f, Collector& c, std::size_t index, std::string_view name, R read, T& into) {
  // Skips the lookup once something failed, so the error reported is the first in call order: with
  // both `files` and `licenses` missing from a manifest, it names `files`.
  if (!c.error.empty()) return;
  const Value* v = f.find(index, name);
  if (!v) {
    c.error = "missing field `" + std::string(name) + "`";
    return;
  }
  c.take<T>(read(*v, name), into);
}

Read<Part> read_part(const Value& v) {
  static constexpr std::array<std::string_view, 7> kNames{"name",   "offset",        "size", "sha256",
                                                          "packed", "packed_sha256", "set"};
  auto f = Fields::of(v, "struct Part", kNames);
  if (!f) return std::unexpected(f.error());
  Part p;
  Collector c;
  field(*f, c, 0, "name", text, p.name);
  field(*f, c, 1, "offset", count, p.offset);
  field(*f, c, 2, "size", count, p.size);
  field(*f, c, 3, "sha256", text, p.sha256);
  field(*f, c, 4, "packed", count, p.packed);
  field(*f, c, 5, "packed_sha256", text, p.packed_sha256);
  if (!c.error.empty()) return std::unexpected(c.error);
  // `set` bypasses field(), which treats a missing key as an error. Here a missing key and null
  // both leave p.set empty; the positional form still needs a seventh element, so it writes null.
  if (const Value* s = f->find(6, "set"); s && !s->is_null()) {
    auto set = text(*s, "set");
    if (!set) return std::unexpected(set.error());
    p.set = std::move(*set);
  }
  return p;
}

Read<SetFile> read_file(const Value& v) {
  static constexpr std::array<std::string_view, 4> kNames{"path", "size", "sha256", "parts"};
  auto f = Fields::of(v, "struct SetFile", kNames);
  if (!f) return std::unexpected(f.error());
  SetFile file;
  Collector c;
  field(*f, c, 0, "path", text, file.path);
  field(*f, c, 1, "size", count, file.size);
  field(*f, c, 2, "sha256", text, file.sha256);
  auto parts = [](const Value& x, std::string_view n) { return list<Part>(x, n, read_part); };
  field(*f, c, 3, "parts", parts, file.parts);
  if (!c.error.empty()) return std::unexpected(c.error);
  return file;
}

Read<ModelLicense> read_license(const Value& v) {
  static constexpr std::array<std::string_view, 4> kNames{"covers", "model", "license", "source"};
  auto f = Fields::of(v, "struct ModelLicense", kNames);
  if (!f) return std::unexpected(f.error());
  ModelLicense l;
  Collector c;
  field(*f, c, 0, "covers", text, l.covers);
  field(*f, c, 1, "model", text, l.model);
  field(*f, c, 2, "license", text, l.license);
  field(*f, c, 3, "source", text, l.source);
  if (!c.error.empty()) return std::unexpected(c.error);
  return l;
}

// Reading runs depth first: files lead to read_file and those to read_part, whose first error
// climbs back up through each list() and Collector. `size` and `packed` are taken as written, not
// compared with the sums of the files and parts.
Read<Manifest> read_root(const Value& v) {
  static constexpr std::array<std::string_view, 6> kNames{"set", "created", "size", "packed", "files", "licenses"};
  auto f = Fields::of(v, "struct Manifest", kNames);
  if (!f) return std::unexpected(f.error());
  Manifest m;
  Collector c;
  field(*f, c, 0, "set", text, m.set);
  field(*f, c, 1, "created", text, m.created);
  field(*f, c, 2, "size", count, m.size);
  field(*f, c, 3, "packed", count, m.packed);
  auto files = [](const Value& x, std::string_view n) { return list<SetFile>(x, n, read_file); };
  field(*f, c, 4, "files", files, m.files);
  auto licenses = [](const Value& x, std::string_view n) { return list<ModelLicense>(x, n, read_license); };
  field(*f, c, 5, "licenses", licenses, m.licenses);
  if (!c.error.empty()) return std::unexpected(c.error);
  return m;
}

}  // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view text) {
  // Duplicate keys must be refused while parsing, since find() sees one value per name. The depth
  // limit covers skipped keys too: the manifest's own records nest only five levels, from the root
  // through files and parts.
  auto value = common::json::read(text, {.max_depth = 128, .reject_duplicate_keys = true});
  if (!value) return std::unexpected(value.error().message);
  return read_root(*value);
}

}  // namespace speech

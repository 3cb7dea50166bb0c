// Reading and writing windows.json.
#include "windows/windows_file.h"

#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "common/atomic_file.h"
#include "common/json.h"
#include "windows/windows_file_writer.h"

namespace shell {
namespace {

using Json = common::json::Value;
using Ordered = common::json::Ordered;

std::optional<double> read_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<Geo> read_geo(const Json& value) {
  Geo geo;
  double* fields[] = {&geo.x, &geo.y, &geo.w, &geo.h};
  constexpr const char* kKeys[] = {"x", "y", "w", "h"};
  if (value.is_array()) {
    if (value.size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
      auto n = read_number(value[i]);
      if (!n) return std::nullopt;
      *fields[i] = *n;
    }
    return geo;
  }
  if (!value.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    auto found = value.find(kKeys[i]);
    if (found == value.end()) return std::nullopt;
    auto n = read_number(*found);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return geo;
}

// An optional geometry: null or absent is none; anything else must read.
bool read_optional_geo(const Json* value, std::optional<Geo>& out) {
  if (!value || value->is_null()) return true;
  out = read_geo(*value);
  return out.has_value();
}

const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const Json* element(const Json& array, std::size_t i) { return i < array.size() ? &array[i] : nullptr; }

std::optional<Kept> read_kept(const Json& value) {
  const Json *team, *title, *geo;
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > 3) return std::nullopt;
    team = element(value, 0), title = element(value, 1), geo = element(value, 2);
  } else if (value.is_object()) {
    team = member(value, "team"), title = member(value, "title"), geo = member(value, "geo");
  } else {
    return std::nullopt;
  }
  if (!team || !team->is_string() || !title || !title->is_string()) return std::nullopt;
  Kept kept{team->get<std::string>(), title->get<std::string>(), std::nullopt};
  if (!read_optional_geo(geo, kept.geo)) return std::nullopt;
  return kept;
}

// Where a value stands in the file decides what it may be. Skip: the value of
// an unknown member, ignored whatever it holds; Invalid: a place where the
// file may hold no value at all (a fourth element of an entry, say).
enum class Part { Top, Geo, List, Entry, Leaf, Skip, Invalid };

Part member_part(Part object, std::string_view key) {
  switch (object) {
    case Part::Top:
      return key == "main" ? Part::Geo : key == "windows" ? Part::List : Part::Skip;
    case Part::Geo:
      return key == "x" || key == "y" || key == "w" || key == "h" ? Part::Leaf : Part::Skip;
    case Part::Entry:
      return key == "team" || key == "title" ? Part::Leaf : key == "geo" ? Part::Geo : Part::Skip;
    default:
      return Part::Skip;  // an object where a list belongs; refused once read
  }
}

Part element_part(Part array, std::size_t index) {
  switch (array) {
    case Part::Top:
      return index == 0 ? Part::Geo : index == 1 ? Part::List : Part::Invalid;
    case Part::Geo:
      return index < 4 ? Part::Leaf : Part::Invalid;
    case Part::List:
      return Part::Entry;
    case Part::Entry:
      return index < 2 ? Part::Leaf : index == 2 ? Part::Geo : Part::Invalid;
    default:
      return Part::Invalid;
  }
}

// A SAX reader that builds only the parts of the file that are read. The
// value of an unknown member is skipped by counting its nesting: it costs no
// memory and has no depth limit, and nothing inside it is looked at. The
// parts that are read nest four deep at most, so anything deeper there is
// refused as it comes. A key twice in an object that is read is refused.
class KnownPartsReader {
 public:
  using string_t = Json::string_t;

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const string_t&) { return scalar(Json(v)); }
  bool string(string_t& v) { return scalar(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (skipping_ > 0) return true;
    Frame& frame = stack_.back();
    if (!frame.keys.insert(k).second) return false;
    frame.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json value;
    Part part;
    std::string key;
    std::set<std::string> keys;
    std::size_t elements = 0;
  };

  // The part of the value that comes next.
  Part next_part() {
    if (stack_.empty()) return Part::Top;
    Frame& frame = stack_.back();
    return frame.value.is_array() ? element_part(frame.part, frame.elements++) : member_part(frame.part, frame.key);
  }

  bool scalar(Json v) {
    if (skipping_ > 0) return true;
    Part part = next_part();
    if (part == Part::Skip) return true;
    if (part == Part::Invalid) return false;
    put(std::move(v));
    return true;
  }

  bool open(Json container) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    Part part = next_part();
    if (part == Part::Skip) {
      skipping_ = 1;
      return true;
    }
    if (part == Part::Invalid || part == Part::Leaf) return false;
    stack_.push_back(Frame{std::move(container), part, {}, {}, 0});
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    Json done = std::move(stack_.back().value);
    stack_.pop_back();
    put(std::move(done));
    return true;
  }

  void put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& frame = stack_.back();
    if (frame.value.is_array())
      frame.value.push_back(std::move(v));
    else
      frame.value[frame.key] = std::move(v);
  }

  std::vector<Frame> stack_;
  std::size_t skipping_ = 0;  // the nesting inside a skipped value
  Json root_;
};

// The parts of the file that are read, or none when the text is not JSON or
// breaks a rule that can be seen while parsing.
std::optional<Json> read_known_parts(std::string_view bytes) {
  // A NUL byte is never JSON, but the parser would take it for the end.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  KnownPartsReader reader;
  if (!Json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json, true))
    return std::nullopt;
  return reader.take();
}

Ordered geo_json(const Geo& geo) {
  Ordered out = Ordered::object();
  out["x"] = geo.x;
  out["y"] = geo.y;
  out["w"] = geo.w;
  out["h"] = geo.h;
  return out;
}

}  // namespace

std::optional<WindowsFile> parse_windows_file(std::string_view bytes) {
  auto parsed = read_known_parts(bytes);
  if (!parsed) return std::nullopt;
  const Json& top = *parsed;
  const Json *main, *windows;
  if (top.is_array()) {
    if (top.size() > 2) return std::nullopt;
    main = element(top, 0), windows = element(top, 1);
  } else if (top.is_object()) {
    main = member(top, "main"), windows = member(top, "windows");
  } else {
    return std::nullopt;
  }
  WindowsFile file;
  if (!read_optional_geo(main, file.main)) return std::nullopt;
  if (windows) {
    if (!windows->is_array()) return std::nullopt;
    for (const Json& entry : *windows) {
      auto kept = read_kept(entry);
      if (!kept) return std::nullopt;
      file.windows.push_back(std::move(*kept));
    }
  }
  return file;
}

std::string serialize_windows_file(const WindowsFile& file) {
  Ordered top = Ordered::object();
  if (file.main) top["main"] = geo_json(*file.main);
  Ordered windows = Ordered::array();
  for (const Kept& kept : file.windows) {
    Ordered entry = Ordered::object();
    entry["team"] = kept.team;
    entry["title"] = kept.title;
    if (kept.geo) entry["geo"] = geo_json(*kept.geo);
    windows.push_back(std::move(entry));
  }
  top["windows"] = std::move(windows);
  std::string out;
  out.reserve(128);
  out += common::json::write_pretty(top, 2);
  return out;
}

WindowsFile load_windows_file(const Windows& windows) {
  auto path = windows.path();
  if (!path) return {};
  std::error_code ec;
  if (auto pending = windows.writer().pending(*path)) return parse_windows_file(*pending).value_or(WindowsFile{});
  auto size = std::filesystem::file_size(*path, ec);
  if (ec || size > kMaxWindowsFileBytes) return {};
  auto bytes = common::read_file(*path);
  if (!bytes || bytes->size() > kMaxWindowsFileBytes) return {};
  return parse_windows_file(*bytes).value_or(WindowsFile{});
}

std::optional<Geo> load_at_setup(Windows& windows) {
  WindowsFile file = load_windows_file(windows);
  windows.carry_over(std::move(file.windows));
  // Until the main window is placed it has no place of its own: a save
  // meanwhile keeps the one it had.
  if (file.main) windows.set_main_geo(*file.main);
  return file.main;
}

void save_windows_file(Windows& windows) {
  auto path = windows.path();
  if (!path) return;
  windows.save_with([&](const WindowsFile& file) { windows.writer().submit(*path, serialize_windows_file(file)); });
}

bool wait_for_windows_saves(const Windows& windows, std::chrono::nanoseconds bound) {
  return windows.writer().wait_until_written(bound);
}

}  // namespace shell

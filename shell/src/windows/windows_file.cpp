// Reading and writing windows.json.
#include "windows/windows_file.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "common/atomic_file.h"
#include "common/json.h"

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
  auto parsed = common::json::read(bytes, {.max_depth = 128, .reject_duplicate_keys = true});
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
  auto size = std::filesystem::file_size(*path, ec);
  if (ec || size > kMaxWindowsFileBytes) return {};
  auto bytes = common::read_file(*path);
  if (!bytes || bytes->size() > kMaxWindowsFileBytes) return {};
  return parse_windows_file(*bytes).value_or(WindowsFile{});
}

std::optional<Geo> load_at_setup(Windows& windows) {
  WindowsFile file = load_windows_file(windows);
  windows.carry_over(std::move(file.windows));
  return file.main;
}

void save_windows_file(Windows& windows) {
  auto path = windows.path();
  if (!path) return;
  windows.save_with([&](const WindowsFile& file) {
    std::error_code ec;
    if (path->has_parent_path()) std::filesystem::create_directories(path->parent_path(), ec);
    std::filesystem::path temp = *path;
    temp += ".tmp";
    // The file is synced before the rename, so the name always holds a whole
    // file. The folder is not synced: a rename lost in a power cut then
    // leaves the old file, which is whole too, and the event loop waits for
    // one sync instead of two.
    (void)common::write_file_atomically(*path, serialize_windows_file(file),
                                        {.temp = temp, .mode = 0666, .sync_folder = false});
  });
}

}  // namespace shell

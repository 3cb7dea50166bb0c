// The layer's own commands that pages may call once a grant allows them.
#include <functional>
#include <map>

#include "core.h"

namespace webview {
namespace {

// The version of this layer, answered by plugin:app|framework_version.
constexpr const char* kLayerVersion = "1.0.0";

using Body = std::function<std::expected<Json, std::string>(App&, Window&)>;

template <class T>
std::expected<Json, std::string> to_json(std::expected<T, std::string> value) {
  if (!value) return std::unexpected(value.error());
  return Json(*value);
}

const std::map<std::string, Body>& builtins() {
  static const std::map<std::string, Body> table = {
      {"plugin:app|version",
       [](App& a, Window&) -> std::expected<Json, std::string> { return a.context().package.version.to_string(); }},
      {"plugin:app|name", [](App& a, Window&) -> std::expected<Json, std::string> { return a.context().package.name; }},
      {"plugin:app|identifier",
       [](App& a, Window&) -> std::expected<Json, std::string> { return a.context().config.identifier; }},
      {"plugin:app|framework_version", [](App&, Window&) -> std::expected<Json, std::string> { return kLayerVersion; }},
      {"plugin:app|supports_multiple_windows", [](App&, Window&) -> std::expected<Json, std::string> { return true; }},
      {"plugin:app|bundle_type",
       [](App&, Window&) -> std::expected<Json, std::string> {
         auto kind = package_kind();
         return kind ? Json(*kind) : Json(nullptr);
       }},
      {"plugin:window|title", [](App&, Window& w) { return to_json(w.title()); }},
      {"plugin:window|is_visible", [](App&, Window& w) { return to_json(w.is_visible()); }},
      {"plugin:window|is_minimized", [](App&, Window& w) { return to_json(w.is_minimized()); }},
      {"plugin:window|is_focused", [](App&, Window& w) { return to_json(w.is_focused()); }},
      {"plugin:window|scale_factor", [](App&, Window& w) { return to_json(w.scale_factor()); }},
      {"plugin:window|inner_size",
       [](App&, Window& w) -> std::expected<Json, std::string> {
         auto s = w.inner_size();
         if (!s) return std::unexpected(s.error());
         return Json{{"width", s->width}, {"height", s->height}};
       }},
      {"plugin:window|outer_position",
       [](App&, Window& w) -> std::expected<Json, std::string> {
         auto p = w.outer_position();
         if (!p) return std::unexpected(p.error());
         return Json{{"x", p->x}, {"y", p->y}};
       }},
  };
  return table;
}

}  // namespace

bool invoke_builtin(App& app, Invoke& call) {
  auto found = builtins().find(call.command());
  if (found == builtins().end()) return false;
  Window window(app, call.window_label());
  auto result = found->second(app, window);
  if (result)
    call.resolve(*result);
  else
    call.reject(result.error());
  return true;
}

}  // namespace webview

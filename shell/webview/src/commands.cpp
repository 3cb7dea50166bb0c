// The layer's own commands that pages may call once a grant allows them: the
// table of every part's bodies, the application's own commands, and the
// answers of the commands that have no meaning on Linux.
#include "commands.h"

#include "core.h"
#include "webview/command_args.h"
#include "webview/text.h"

namespace webview {
namespace {

// The version of this layer, answered by plugin:app|framework_version.
constexpr const char* kLayerVersion = "1.0.0";

// The bodies read the application's context when a call arrives, not when the table is filled, so
// the table itself holds nothing of a particular App.
void add_app_commands(CommandTable& table) {
  table["plugin:app|version"] =
      answered([](App& a, const Invoke&) -> Answer { return a.context().package.version.to_string(); });
  table["plugin:app|name"] = answered([](App& a, const Invoke&) -> Answer { return a.context().package.name; });
  table["plugin:app|identifier"] =
      answered([](App& a, const Invoke&) -> Answer { return a.context().config.identifier; });
  table["plugin:app|framework_version"] = answered([](App&, const Invoke&) -> Answer { return kLayerVersion; });
  table["plugin:app|supports_multiple_windows"] = answered([](App&, const Invoke&) -> Answer { return true; });
  table["plugin:app|bundle_type"] = answered([](App&, const Invoke&) -> Answer {
    // An unknown package kind is a successful answer of null, not a rejection.
    auto kind = package_kind();
    return kind ? Json(*kind) : Json(nullptr);
  });
}

// Parts and commands that stand for what a Linux desktop does not have, or
// that this layer does not give its windows there, with the reason each
// refusal names.
constexpr const char* kNoMenus =
    "Lumareth's windows on Linux have no native menus (no menu bar and no pop-up menu; the page draws its own)";
constexpr const char* kNoAppMenu = "Linux has no application menu (it is macOS's)";
constexpr const char* kNoTray =
    "Linux has no system tray that every desktop shows (it takes a StatusNotifier host, which Lumareth does not use)";
constexpr const char* kNoImages =
    "framework images only serve native menus and tray icons, which Lumareth has not on Linux";
constexpr const char* kNoResources =
    "Lumareth makes no framework resources on Linux (no images, menus or tray icons) that could be closed";

// Gives every listed command a body that rejects at once, for example under the name
// plugin:menu|popup. The body copies the name but keeps reason as a bare pointer, so reason must
// be a string literal or otherwise live as long as the table.
void add_unavailable(CommandTable& table, std::string_view part, std::initializer_list<const char*> commands,
                     const char* reason) {
  for (const char* command : commands) {
    std::string name = cat("plugin:", part, "|", command);
    table[name] = [name, reason](App&, const Invoke& call) {
      call.reject(cat(name, " is not available on Linux: ", reason));
    };
  }
}

void add_unavailable_commands(CommandTable& table) {
  add_unavailable(table, "menu",
                  {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                   "prepend", "remove", "remove_at", "set_accelerator", "set_as_window_menu", "set_checked",
                   "set_enabled", "set_icon", "set_text", "text"},
                  kNoMenus);
  // These share the menu part but are refused for another reason, hence a call of their own.
  add_unavailable(table, "menu", {"set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"},
                  kNoAppMenu);
  add_unavailable(
      table, "tray",
      {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
       "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
      kNoTray);
  add_unavailable(table, "image", {"from_bytes", "from_path", "new", "rgba", "size"}, kNoImages);
  add_unavailable(table, "resources", {"close"}, kNoResources);
  // The window part also has working commands from add_window_commands; a name listed here must
  // not be one of those, as this assignment would replace its body.
  add_unavailable(table, "window", {"activity_name"}, "Linux windows have no activity name (activities are Android's)");
  add_unavailable(table, "window", {"scene_identifier"}, "Linux windows have no scene identifier (scenes are iOS's)");
}

// The table is built on the first lookup and stays constant for the rest of the process. The
// refusals are added last and assign by name, so they win over a body an earlier part gave the
// same name.
const CommandTable& builtins() {
  static const CommandTable table = [] {
    CommandTable t;
    add_app_commands(t);
    add_window_commands(t);
    add_webview_commands(t);
    add_path_commands(t);
    add_event_commands(t);
    add_opener_commands(t);
    add_unavailable_commands(t);
    return t;
  }();
  return table;
}

}  // namespace

// Wraps a function that returns its answer into a body that resolves or rejects the call before it
// returns. A command that answers later cannot use this and has to put its own body into the
// table.
CommandBody answered(std::function<Answer(App&, const Invoke&)> body) {
  return [body = std::move(body)](App& app, const Invoke& call) {
    Answer result = body(app, call);
    // This tests whether there is a value, not what it is: JSON null or false still resolves the
    // call.
    if (result)
      call.resolve(*result);
    else
      call.reject(result.error());
  };
}

// Fails when label has the wrong type, when the payload is bytes, or when no window has the wanted
// label.
std::expected<Window, std::string> target_window(const App& app, const Invoke& call) {
  auto label = CommandArgs(call).optional_string("label");
  if (!label) return std::unexpected(label.error());
  // An absent or null label means the calling window. An empty string counts as a given label and
  // is looked up as such.
  std::string wanted = label->value_or(call.window_label());
  auto window = app.get_window(wanted);
  if (!window) return std::unexpected(cat("no window labelled ", wanted));
  return *window;
}

// False means the call was left unanswered and untouched, so the caller still has to deal with it.
// True means a body took it, which may have rejected it or may answer later.
bool invoke_builtin(App& app, const Invoke& call) {
  auto found = builtins().find(call.command());
  if (found == builtins().end()) return false;
  found->second(app, call);
  return true;
}

}  // namespace webview

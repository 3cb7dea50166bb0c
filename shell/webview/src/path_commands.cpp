// The path commands: POSIX path texts, and the folders a Linux desktop keeps
// for the user and for this application. Nothing is read or made on disk.
#include <glib.h>

#include <array>
#include <filesystem>

#include "commands.h"
#include "paths.h"
#include "webview/command_args.h"
#include "webview/text.h"

namespace webview {
namespace {

using Folder = std::expected<std::filesystem::path, std::string>;

// GLib returns null for a folder that is not configured and keeps ownership of the string, so it
// is copied into a path and not freed. The name serves only the error text.
Folder special_dir(GUserDirectory which, const char* name) {
  const char* dir = g_get_user_special_dir(which);
  if (!dir) return std::unexpected(cat("the ", name, " folder is not set up on this computer (XDG user dirs)"));
  return std::filesystem::path(dir);
}

// Appends the configured identifier to the base folder: /home/u/.cache and org.example.app give
// /home/u/.cache/org.example.app. The identifier must not begin with a slash, because the path
// operator would then discard the base.
Folder app_folder(const App& app, const char* variable, std::string_view fallback) {
  auto base = paths::xdg_dir(variable, fallback);
  if (!base) return base;
  return *base / app.context().config.identifier;
}

// There is no fallback folder. An unset, empty or relative variable is an error, the empty one
// because an empty path is not absolute.
Folder runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !std::filesystem::path(dir).is_absolute())
    return std::unexpected("this session has no runtime folder (XDG_RUNTIME_DIR)");
  return std::filesystem::path(dir);
}

struct NamedFolder {
  const char* name;
  // A plain function pointer keeps the table constexpr, so the lambdas in it cannot capture
  // anything and get the app as an argument. It is called only for the folder asked for, so one
  // missing folder does not affect the others.
  Folder (*find)(const App&);
};

// The folders by the names pages give them.
constexpr std::array kFolders = {
    NamedFolder{"home", [](const App&) { return paths::home_dir(); }},
    NamedFolder{"config", [](const App&) { return paths::xdg_dir("XDG_CONFIG_HOME", ".config"); }},
    NamedFolder{"data", [](const App&) { return paths::xdg_dir("XDG_DATA_HOME", ".local/share"); }},
    NamedFolder{"localData", [](const App&) { return paths::xdg_dir("XDG_DATA_HOME", ".local/share"); }},
    NamedFolder{"cache", [](const App&) { return paths::xdg_dir("XDG_CACHE_HOME", ".cache"); }},
    NamedFolder{"state", [](const App&) { return paths::xdg_dir("XDG_STATE_HOME", ".local/state"); }},
    NamedFolder{"runtime", [](const App&) { return runtime_dir(); }},
    NamedFolder{"temp", [](const App&) { return Folder(std::filesystem::path(g_get_tmp_dir())); }},
    NamedFolder{"font",
                [](const App&) -> Folder {
                  auto data = paths::xdg_dir("XDG_DATA_HOME", ".local/share");
                  // Fonts live below the data folder, so its error is passed on unchanged.
                  if (!data) return data;
                  return *data / "fonts";
                }},
    NamedFolder{"desktop", [](const App&) { return special_dir(G_USER_DIRECTORY_DESKTOP, "desktop"); }},
    NamedFolder{"document", [](const App&) { return special_dir(G_USER_DIRECTORY_DOCUMENTS, "document"); }},
    NamedFolder{"download", [](const App&) { return special_dir(G_USER_DIRECTORY_DOWNLOAD, "download"); }},
    NamedFolder{"audio", [](const App&) { return special_dir(G_USER_DIRECTORY_MUSIC, "audio"); }},
    NamedFolder{"picture", [](const App&) { return special_dir(G_USER_DIRECTORY_PICTURES, "picture"); }},
    NamedFolder{"public", [](const App&) { return special_dir(G_USER_DIRECTORY_PUBLIC_SHARE, "public"); }},
    NamedFolder{"template", [](const App&) { return special_dir(G_USER_DIRECTORY_TEMPLATES, "template"); }},
    NamedFolder{"video", [](const App&) { return special_dir(G_USER_DIRECTORY_VIDEOS, "video"); }},
    NamedFolder{"resource", [](const App& app) { return app.resource_dir(); }},
    NamedFolder{"appConfig", [](const App& app) { return app_folder(app, "XDG_CONFIG_HOME", ".config"); }},
    NamedFolder{"appData", [](const App& app) { return app.app_data_dir(); }},
    NamedFolder{"appLocalData", [](const App& app) { return app.app_data_dir(); }},
    NamedFolder{"appCache", [](const App& app) { return app_folder(app, "XDG_CACHE_HOME", ".cache"); }},
    NamedFolder{"appLog", [](const App& app) { return app_folder(app, "XDG_STATE_HOME", ".local/state"); }},
};

// Names are compared exactly, including case: "localData" is found, "localdata" is not. A known
// folder that cannot be determined returns its own reason and does not reach the list of names at
// the end.
Answer resolve_directory(const App& app, const Invoke& call) {
  CommandArgs args(call);
  auto name = args.string("directory");
  if (!name) return std::unexpected(name.error());
  auto below = args.optional_string("path");
  if (!below) return std::unexpected(below.error());
  for (const NamedFolder& folder : kFolders) {
    if (*name != folder.name) continue;
    auto dir = folder.find(app);
    if (!dir) return std::unexpected(dir.error());
    // A missing path goes to join as an empty segment, the same as if the page had sent an empty
    // string.
    return paths::join({dir->string(), below->value_or("")});
  }
  // Built from the table only when the name is unknown, so the message follows any change to the
  // folders. The first name gets no separator, giving "home, config, data" and so on.
  std::string known;
  for (const NamedFolder& folder : kFolders) known += cat(known.empty() ? "" : ", ", folder.name);
  return std::unexpected(cat("no folder named ", *name, " (the folders are ", known, ")"));
}

// A command over one `path` argument.
CommandBody over_path(Json (*body)(const std::string&)) {
  // The function pointer is captured by value because the closure is stored in the command table
  // and outlives this call.
  return answered([body](App&, const Invoke& call) -> Answer {
    auto path = CommandArgs(call).string("path");
    if (!path) return std::unexpected(path.error());
    return body(*path);
  });
}

// A missing extension and an empty one are treated alike. An extension of the wrong type is
// reported instead of being ignored.
Answer basename_command(const Invoke& call) {
  CommandArgs args(call);
  auto path = args.string("path");
  if (!path) return std::unexpected(path.error());
  auto ext = args.optional_string("ext");
  if (!ext) return std::unexpected(ext.error());
  return paths::basename(*path, ext->value_or(""));
}

Answer resolve_command(const Invoke& call) {
  auto segments = CommandArgs(call).strings("paths");
  if (!segments) return std::unexpected(segments.error());
  std::error_code error;
  // The overload with an error code reports failure without throwing, for example when the working
  // folder has been deleted. The folder is asked for on each call, so a change of it is seen, and
  // a failure refuses the call even if the segments are absolute.
  std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return std::unexpected(cat("the working folder is unknown: ", error.message()));
  return paths::resolve(*segments, cwd.string());
}

}  // namespace

// The lambdas state Json as their return type so that text and boolean results alike fit the one
// function pointer type that over_path takes.
void add_path_commands(CommandTable& t) {
  t["plugin:path|normalize"] = over_path([](const std::string& p) -> Json { return paths::normalize(p); });
  t["plugin:path|dirname"] = over_path([](const std::string& p) -> Json { return paths::dirname(p); });
  t["plugin:path|extname"] = over_path([](const std::string& p) -> Json { return paths::extname(p); });
  t["plugin:path|is_absolute"] = over_path([](const std::string& p) -> Json { return paths::is_absolute(p); });
  t["plugin:path|basename"] = answered([](App&, const Invoke& call) { return basename_command(call); });
  // Unlike resolve, this does not consult the working folder, so it cannot fail for lack of one.
  t["plugin:path|join"] = answered([](App&, const Invoke& call) -> Answer {
    auto segments = CommandArgs(call).strings("paths");
    if (!segments) return std::unexpected(segments.error());
    return paths::join(*segments);
  });
  t["plugin:path|resolve"] = answered([](App&, const Invoke& call) { return resolve_command(call); });
  // Registered without a wrapping lambda because it takes the app itself, which the folder lookups
  // need for the identifier and the resource folder.
  t["plugin:path|resolve_directory"] = answered(resolve_directory);
}

}  // namespace webview

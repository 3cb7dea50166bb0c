// Build-time generator of the shell's configuration: reads the settings, the
// framework's permission manifests, the start page and the window icon, and
// writes one C++ source with the whole context as constant data (the start
// page brotli-compressed, the grant table already resolved).
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "webview/acl.h"
#include "webview/context.h"

namespace {

using nlohmann::ordered_json;

struct Options {
  std::string config, manifests, assets_dir, icon, update_host, update_pubkey, update_ca, out;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string literal(std::string_view text) {
  std::string out = "std::string(\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\", " + std::to_string(text.size()) + ")";
}

std::string bytes(const std::vector<std::uint8_t>& data) {
  std::string out = "std::vector<std::uint8_t>{";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 24 == 0) out += "\n      ";
    out += std::to_string(data[i]) + ",";
  }
  return out + "}";
}

std::string strings(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const auto& s : items) out += literal(s) + ", ";
  return out + "}";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> icon_rgba(const std::string& path, int& width, int& height) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) throw std::runtime_error("cannot read the icon " + path + ": " + (error ? error->message : ""));
  width = gdk_pixbuf_get_width(pixbuf);
  height = gdk_pixbuf_get_height(pixbuf);
  if (!gdk_pixbuf_get_has_alpha(pixbuf) || gdk_pixbuf_get_n_channels(pixbuf) != 4)
    throw std::runtime_error("the icon must be RGBA: " + path);
  std::vector<std::uint8_t> out;
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y) out.insert(out.end(), pixels + y * stride, pixels + y * stride + width * 4);
  return out;
}

webview::Permission read_permission(const std::string& id, const ordered_json& j) {
  webview::Permission p{.identifier = id, .allowed = {}, .refused = {}, .scope_allowed = {}};
  if (j.contains("allow")) p.allowed = j["allow"].get<std::vector<std::string>>();
  if (j.contains("deny")) p.refused = j["deny"].get<std::vector<std::string>>();
  if (j.contains("scope"))
    for (const auto& s : j["scope"]) p.scope_allowed.push_back(nlohmann::json::parse(s.dump()));
  return p;
}

// The framework's manifests followed by the application's own: one allowing
// and one refusing permission per app command.
std::map<std::string, webview::PermissionManifest> manifests_of(const ordered_json& framework,
                                                                const ordered_json& config) {
  std::map<std::string, webview::PermissionManifest> out;
  webview::PermissionManifest app;
  for (const auto& command : config.at("appCommands")) {
    std::string dashed = replace_all(command.get<std::string>(), "_", "-");
    app.permissions["allow-" + dashed] = {"allow-" + dashed, {command.get<std::string>()}, {}, {}};
    app.permissions["deny-" + dashed] = {"deny-" + dashed, {}, {command.get<std::string>()}, {}};
  }
  out[std::string(webview::kAppManifest)] = std::move(app);
  for (const auto& [key, m] : framework.items()) {
    webview::PermissionManifest manifest;
    for (const auto& [id, p] : m.at("permissions").items()) manifest.permissions[id] = read_permission(id, p);
    if (m.contains("default")) manifest.default_set = m["default"].get<std::vector<std::string>>();
    out[key] = std::move(manifest);
  }
  return out;
}

std::string emit_manifests(const std::map<std::string, webview::PermissionManifest>& manifests) {
  std::string out = "  std::map<std::string, webview::PermissionManifest> manifests;\n";
  for (const auto& [key, m] : manifests) {
    out += "  {\n    [[maybe_unused]] webview::PermissionManifest& m = manifests[" + literal(key) + "];\n";
    for (const auto& [id, p] : m.permissions) {
      out += "    m.permissions[" + literal(id) + "] = webview::Permission{" + literal(id) + ", " + strings(p.allowed) +
             ", " + strings(p.refused) + ", {";
      for (const auto& s : p.scope_allowed) out += "nlohmann::json::parse(" + literal(s.dump()) + "), ";
      out += "}};\n";
    }
    if (m.default_set) out += "    m.default_set = std::vector<std::string>" + strings(*m.default_set) + ";\n";
    out += "  }\n";
  }
  return out;
}

std::string emit_grants(const webview::GrantTable& table) {
  std::string out = "  std::map<std::string, std::vector<webview::Grant>> granted;\n";
  for (const auto& [command, grants] : table.granted()) {
    for (const auto& g : grants) {
      out += "  granted[" + literal(command) + "].push_back(webview::Grant{" + (g.own_pages ? "true" : "false") + ", " +
             literal(g.url_pattern) + ", " + strings(g.windows) + ", " + strings(g.webviews) + "});\n";
    }
  }
  return out;
}

std::string emit_scopes(const webview::GrantTable& table, const std::map<std::string, webview::PermissionManifest>& m) {
  std::string out = "  std::map<std::string, webview::GlobalScope> scopes;\n";
  for (const auto& [key, manifest] : m) {
    auto scope = table.global_scope(key);
    if (!scope) continue;
    for (const auto& s : scope->allowed)
      out += "  scopes[" + literal(key) + "].allowed.push_back(nlohmann::json::parse(" + literal(s.dump()) + "));\n";
    for (const auto& s : scope->refused)
      out += "  scopes[" + literal(key) + "].refused.push_back(nlohmann::json::parse(" + literal(s.dump()) + "));\n";
  }
  return out;
}

std::string generate(const Options& o) {
  ordered_json config = ordered_json::parse(read_file(o.config));
  ordered_json framework = ordered_json::parse(read_file(o.manifests));
  auto version = webview::SemVer::parse(config["version"].get<std::string>());
  if (!version) throw std::runtime_error(version.error());

  auto manifests = manifests_of(framework, config);
  webview::GrantTable table(manifests, {}, {});
  for (const auto& c : config.at("capabilities")) {
    webview::Capability cap{.identifier = c.at("identifier"),
                            .description = "",
                            .windows = c.at("windows"),
                            .webviews = {},
                            .local = c.at("local"),
                            .remote_urls = {},
                            .permissions = c.at("permissions")};
    if (auto added = table.add_capability(cap); !added) throw std::runtime_error(added.error());
  }

  std::string page = read_file(o.assets_dir + "/index.html");
  int icon_w = 0, icon_h = 0;
  auto icon = icon_rgba(o.icon, icon_w, icon_h);

  std::string updater = config["plugins"]["updater"].dump();
  updater = replace_all(updater, "@UPDATE_HOST@", o.update_host);
  updater = replace_all(updater, "@UPDATE_PUBKEY@", o.update_pubkey);
  std::string ca = o.update_ca.empty() ? "" : read_file(o.update_ca);

  std::string out =
      "// Generated at build time from shell/config; do not edit.\n"
      "#include \"config/shell_context.h\"\n\n"
      "namespace shell {\n\n"
      "webview::AssetStore builtin_assets() {\n"
      "  webview::AssetStore store;\n"
      "  store.assets[\"/index.html\"] = " +
      bytes(brotli(page)) +
      ";\n"
      "  store.page_hashes[\"/index.html\"] = {};\n"
      "  return store;\n}\n\n"
      "webview::ShellContext build_shell_context(webview::AssetStore assets) {\n"
      "  webview::ShellContext context;\n"
      "  webview::ShellConfiguration& c = context.config;\n"
      "  c.product_name = " +
      literal(config["productName"].get<std::string>()) +
      ";\n"
      "  c.version = " +
      literal(config["version"].get<std::string>()) +
      ";\n"
      "  c.identifier = " +
      literal(config["identifier"].get<std::string>()) +
      ";\n"
      "  c.front_end_dist = " +
      literal(config["frontendDist"].get<std::string>()) +
      ";\n"
      "  c.icons = " +
      strings(config["icons"].get<std::vector<std::string>>()) +
      ";\n"
      "  c.external_bins = " +
      strings(config["externalBin"].get<std::vector<std::string>>()) +
      ";\n"
      "  c.update_ca_pem = " +
      literal(ca) + ";\n";
  for (const auto& [directive, sources] : config["csp"].items()) {
    out += "  c.csp[" + literal(directive) + "] = " +
           literal(replace_all(sources.get<std::string>(), "@IPC_HTTP_HOST@", std::string(webview::kIpcHttpHost))) +
           ";\n";
  }
  out += "  c.plugins[\"updater\"] = nlohmann::json::parse(" + literal(updater) + ");\n";
  out += "  context.assets = std::move(assets);\n";
  out += "  context.default_window_icon = webview::Icon{" + std::to_string(icon_w) + ", " + std::to_string(icon_h) +
         ", " + bytes(icon) + "};\n";
  const auto& pkg = config.at("package");
  out +=
      "  auto version = webview::SemVer::parse(c.version);\n"
      "  if (!version) throw std::runtime_error(version.error());\n"
      "  context.package = webview::PackageIdentity{c.product_name, *version, " +
      literal(pkg.at("authors").get<std::string>()) + ", " + literal(pkg.at("description").get<std::string>()) + ", " +
      literal(pkg.at("packageName").get<std::string>()) + "};\n";
  out += emit_manifests(manifests) + emit_grants(table) + emit_scopes(table, manifests);
  out +=
      "  context.grants = webview::GrantTable(std::move(manifests), std::move(granted), std::move(scopes));\n"
      "  context.global_api = false;\n"
      "  return context;\n}\n\n}  // namespace shell\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string*> flags{{"--config", &o.config},           {"--manifests", &o.manifests},
                                            {"--assets", &o.assets_dir},       {"--icon", &o.icon},
                                            {"--update-host", &o.update_host}, {"--update-pubkey", &o.update_pubkey},
                                            {"--update-ca", &o.update_ca},     {"--out", &o.out}};
  for (int i = 1; i + 1 < argc; i += 2) {
    auto found = flags.find(argv[i]);
    if (found == flags.end()) {
      std::cerr << "configgen: unknown option " << argv[i] << "\n";
      return 2;
    }
    *found->second = argv[i + 1];
  }
  try {
    std::string text = generate(o);
    std::ofstream out(o.out, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + o.out);
  } catch (const std::exception& e) {
    std::cerr << "configgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

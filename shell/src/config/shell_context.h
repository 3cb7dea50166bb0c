// The shell's configuration, generated at build time into the program.
#pragma once

#include "webview/context.h"

namespace shell {

// The built-in assets: the start page, brotli-compressed.
webview::AssetStore builtin_assets();

// The whole context from constant data; takes the assets over. Throws only
// for a version text that is not a semantic version.
webview::ShellContext build_shell_context(webview::AssetStore assets);

}  // namespace shell

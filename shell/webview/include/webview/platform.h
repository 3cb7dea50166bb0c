// Access to the WebKitGTK objects behind a window, for hooks that must set
// what the layer does not wrap. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include "webview/app.h"

namespace webview {

// The window's web view, or nullptr when the window is gone.
WebKitWebView* platform_webview(const Window& window);
GtkWindow* platform_window(const Window& window);

}  // namespace webview

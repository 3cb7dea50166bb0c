// Desktop notices: cleaned up here, escaped and sent by the plug-in.
#include "main/desktop_notices.h"

#include <cstdio>

#include "main/display_text.h"
#include "webview/plugins.h"

namespace shell {

Notice desktop_notice(const Notice& notice) { return Notice{one_line_text(notice.title), one_line_text(notice.body)}; }

void notify_desktop(const webview::App& app, const Notice& notice) {
  // Both the notice and the fallback line use the cleaned text, so a line break in a tablet's name
  // cannot split the line on standard error.
  Notice shown = desktop_notice(notice);
  auto sent = webview::notify(app, shown.title, shown.body);
  if (sent) return;
  std::fprintf(stderr, "paired screens: no notification (%s): %s — %s\n", sent.error().c_str(), shown.title.c_str(),
               shown.body.c_str());
  std::fflush(stderr);
}

Notifier desktop_notifier(webview::App app) {
  // The closure owns the handle, so the notifier does not depend on the caller's variable.
  return [app = std::move(app)](const Notice& notice) { notify_desktop(app, notice); };
}

}  // namespace shell

// The plug-ins of the web-view layer and the services they give the program:
// single-instance enforcement over D-Bus, the opener, message dialogs,
// desktop notifications and the updater's settings.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/app.h"

namespace webview {

// Owns "<identifier>.SingleInstance" on the session bus. A later start calls
// ExecuteCallback on the owner with its arguments and working directory and
// ends with status 0. The callback runs on the main thread of the first one.
// The name is given up as soon as the event loop ends, so that a start during
// the exit path becomes the next first instance.
using SecondStartCallback = std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;
Plugin single_instance(SecondStartCallback callback);
// The bus name and object path the plug-in uses for an identifier.
std::string single_instance_name(const std::string& identifier);
std::string single_instance_path(const std::string& identifier);

Plugin opener();
// Opens a URL with the desktop's default program, when the opener's scope
// allows it.
std::expected<void, std::string> open_url(const App& app, const std::string& url);
// Shows a file in the file manager.
std::expected<void, std::string> reveal_item_in_dir(const App& app, const std::string& path);

Plugin dialog();
enum class MessageKind { Info, Warning, Error };
struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  // With a cancel label the dialog has two buttons; the answer is true for ok.
  std::string ok_label = "OK";
  std::string cancel_label;
  // The window the dialog belongs to, if it exists.
  std::string parent_label;
  // Return answers with the cancelling button (a question whose safe answer
  // is no); otherwise with the ok button.
  bool cancel_is_default = false;
  // The message is Pango markup: every text put into it is escaped with
  // escape_markup.
  bool markup = false;
};
// A text as Pango markup shows it as written.
std::string escape_markup(std::string_view text);
// Opens the dialog from the main thread without blocking; `on_answer` runs
// once, on a new thread of its own. False when the event loop has ended.
bool show_message(const App& app, MessageDialog dialog, std::function<void(bool ok)> on_answer);
// Blocks the calling thread, which must not be the main thread, until the
// person answers.
bool blocking_message(const App& app, MessageDialog dialog);

Plugin notification();
// Hands one desktop notification (a title and a plain-text body) to
// org.freedesktop.Notifications and returns without waiting for the service.
// An error comes back at once only when the notice cannot be sent at all: a
// text that is not UTF-8, no session bus, or an event loop that has ended.
// What the service answers later goes to `done`, on the main thread. A body
// is escaped for a service that says it renders body markup.
std::expected<void, std::string> notify(const App& app, const std::string& title, const std::string& body,
                                        std::function<void(std::expected<void, std::string>)> done = {});
// The body as a markup-rendering notification service must get it to show
// the text as written: "&", "<" and ">" as entities.
std::string escape_body_markup(std::string_view body);

// Registers the updater; its settings are the "updater" entry of the
// configuration's plug-in settings.
Plugin updater();
Json updater_settings(const App& app);

}  // namespace webview

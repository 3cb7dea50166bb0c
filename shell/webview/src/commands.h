// The framework commands the layer answers itself, by part. Each part adds
// its bodies to the table; a body answers the call (at once or later).
// Main thread only, as the calls arrive there.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "webview/app.h"

namespace webview {

using CommandBody = std::function<void(App&, const Invoke&)>;
using CommandTable = std::map<std::string, CommandBody, std::less<>>;
using Answer = std::expected<Json, std::string>;

// A body that answers at once.
CommandBody answered(std::function<Answer(App&, const Invoke&)> body);

// The window a command is about: its `label` argument, else the caller's.
std::expected<Window, std::string> target_window(const App& app, const Invoke& call);

void add_window_commands(CommandTable& table);
void add_webview_commands(CommandTable& table);
void add_path_commands(CommandTable& table);
void add_event_commands(CommandTable& table);
void add_opener_commands(CommandTable& table);

}  // namespace webview

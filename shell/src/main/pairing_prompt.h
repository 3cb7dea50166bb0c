// The question the person at the computer answers for each tablet that asks
// to pair: a message dialog opened on the main thread, answered on a thread
// of its own into the host.
#pragma once

#include <memory>
#include <string>

#include "host/host.h"
#include "host/pairing.h"
#include "webview/app.h"

namespace shell {

inline constexpr std::size_t kPromptNameMax = 60;  // characters of the tablet's name in the prompt

// One request on its way to the main thread.
struct PromptJob {
  webview::App app;
  relaykit::PairingRequest request;
  std::shared_ptr<relaykit::Host> host;
};

// "A tablet (NAME)" or "A tablet": the name on one line, cut to 60 characters.
std::string tablet_who(const std::string& name);
// A six-character code as two groups of three; any other code as it is.
std::string spaced_code(const std::string& code);
// The dialog's six lines, plain text.
std::string pairing_prompt_text(const relaykit::PairingRequest& request);
// The same six lines as the dialog shows them (Pango markup): the code line,
// which the person compares with the tablet, large and bold, and the
// tablet's key in a fixed-width font.
std::string pairing_prompt_markup(const relaykit::PairingRequest& request);

// Main thread only: brings the main window forward (a hidden one stays
// hidden) and opens the Allow/Deny dialog without waiting for it. "Deny" is
// the default, so Return and Escape never pair.
void show_pairing_prompt(PromptJob job);

// The person's answer to one dialog, on the dialog's own thread. An "Allow"
// that finds the request gone tells the person so in a dialog of its own.
void on_pairing_answer(const webview::App& app, const std::string& id, const std::shared_ptr<relaykit::Host>& host,
                       bool allow);

}  // namespace shell

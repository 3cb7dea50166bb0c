// The pairing prompt and what its answer does.
#include "main/pairing_prompt.h"

#include "host/pairing_exchange.h"
#include "main/display_text.h"
#include "webview/plugins.h"
#include "webview/text.h"

namespace shell {
namespace {

using webview::cat;

// Builds the text of a pairing question, opens it as a dialog and carries the answer into the
// host. show_pairing_prompt uses up one PromptJob, and the dialog's callback later hands the
// answer to on_pairing_answer, which settles the request by its id. The request may have ended by
// then, so the id can be unknown to the host. The plain and the markup text share the constants
// below and have to keep the same wording and order.
constexpr const char* kPromptTitle = "Pair a tablet with Lumareth?";
constexpr const char* kAsks = " asks to work on Lumareth on this computer as you.";
constexpr const char* kCode = "Code: ";
constexpr const char* kKey = "Tablet's key: ";
constexpr const char* kPromptAdvice =
    "Allow it only if the tablet shows the same code. A tablet you allow can open, change and publish your designs "
    "from anywhere; remove it in Settings → Devices.";
constexpr const char* kStoppedAsking =
    "That tablet stopped asking (it cancelled, or the five minutes ran out). Nothing was paired.";

// Best effort: without a main window this returns early and the prompt opens all the same.
void bring_main_window_forward(const webview::App& app) {
  auto main_window = app.get_window("main");
  if (!main_window) return;
  (void)main_window->unminimize();
  (void)main_window->set_focus();
}

void tell_request_gone(const webview::App& app) {
  webview::MessageDialog gone{.title = "Lumareth", .message = kStoppedAsking, .kind = webview::MessageKind::Info};
  (void)webview::show_message(app, std::move(gone), [](bool) {});
}

}  // namespace

std::string tablet_who(const std::string& name) {
  // The name is put on one line before it is cut, so a line break in it cannot add lines to the
  // prompt. A name with nothing left falls back to the plain wording.
  std::string shown = first_characters(one_line_text(name), kPromptNameMax);
  return shown.empty() ? "A tablet" : cat("A tablet (", shown, ")");
}

std::string spaced_code(const std::string& code) {
  // "123456" becomes "123 456"; the size check also keeps substr(3) within the string.
  if (code.size() != 6) return code;
  return cat(code.substr(0, 3), " ", code.substr(3));
}

std::string pairing_prompt_text(const relaykit::PairingRequest& request) {
  return cat(tablet_who(request.name), kAsks, "\n\n", kCode, spaced_code(request.code), "\n", kKey, request.fingerprint,
             "\n\n", kPromptAdvice);
}

std::string pairing_prompt_markup(const relaykit::PairingRequest& request) {
  using webview::escape_markup;
  // Each piece is escaped on its own, so a name like "A<b>" shows literally while the span and tt
  // tags stay markup. The name is cut before it is escaped, so the cut cannot split an entity.
  return cat(escape_markup(tablet_who(request.name)), escape_markup(kAsks), "\n\n",
             "<span size=\"x-large\" weight=\"bold\">", escape_markup(kCode), escape_markup(spaced_code(request.code)),
             "</span>\n", escape_markup(kKey), "<tt>", escape_markup(request.fingerprint), "</tt>\n\n",
             escape_markup(kPromptAdvice));
}

void show_pairing_prompt(PromptJob job) {
  bring_main_window_forward(job.app);
  webview::MessageDialog prompt{.title = kPromptTitle,
                                .message = pairing_prompt_markup(job.request),
                                .kind = webview::MessageKind::Warning,
                                .ok_label = "Allow",
                                .cancel_label = "Deny",
                                .parent_label = "",
                                .cancel_is_default = true,
                                .markup = true};
  (void)webview::show_message(job.app, std::move(prompt),
                              [app = job.app, id = std::move(job.request.id), host = std::move(job.host)](bool allow) {
                                // The callback owns its app handle, id and host pointer, so it can
                                // run after this function has returned, and the host lives at
                                // least until then.
                                on_pairing_answer(app, id, host, allow);
                              });
}

void on_pairing_answer(const webview::App& app, const std::string& id, const std::shared_ptr<relaykit::Host>& host,
                       bool allow) {
  auto answer = allow ? relaykit::PairingAnswer::Allow : relaykit::PairingAnswer::Deny;
  bool found = relaykit::on_pairing_answer(*host, id, answer);
  // A Deny needs no notice when the request is gone, since nothing is paired either way.
  if (allow && !found) tell_request_gone(app);
}

}  // namespace shell

// The texts the person sees of a tablet: the pairing prompt and the desktop
// notices.
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <string>
#include <tuple>
#include <vector>

#include "main/desktop_notices.h"
#include "main/pairing_prompt.h"
#include "webview/plugins.h"

namespace shell {
namespace {

// Checks, word for word, what a person reads when a tablet asks to pair or a notice is shown,
// mainly with awkward names. Tests build a request with request_of, which fixes the fields they do
// not vary, and compare the prompt's plain text or its parts. The markup form goes through Pango
// by way of shown and must give that same text, so both forms have to change together.
relaykit::PairingRequest request_of(std::string name, std::string code) {
  return relaykit::PairingRequest{.id = "req1",
                                  .screen_id = "s1",
                                  .name = std::move(name),
                                  .platform = "ios",
                                  .code = std::move(code),
                                  .fingerprint = "0123 4567 8901",
                                  .fingerprint_digits = "012345678901",
                                  .at = 0};
}

const std::string kAdvice =
    "Allow it only if the tablet shows the same code. A tablet you allow can open, change and publish your designs "
    "from anywhere; remove it in Settings → Devices.";

TEST(PairingPrompt, WritesTheSixLines) {
  EXPECT_EQ(pairing_prompt_text(request_of("Anna's iPad", "042917")),
            "A tablet (Anna's iPad) asks to work on Lumareth on this computer as you.\n"
            "\n"
            "Code: 042 917\n"
            "Tablet's key: 0123 4567 8901\n"
            "\n" +
                kAdvice);
}

// Line breaks, tabs, other control characters and the separators U+2028 and U+2029 are dropped
// without a space in their place, so a name cannot add a line of its own to the prompt. Ordinary
// spaces stay.
TEST(PairingPrompt, NamesTheTabletOnOneShortLine) {
  const std::string sixty(60, 'x');
  // Sixty characters but 120 bytes in UTF-8, so a limit counted in bytes would cut this name to 30
  // letters.
  const std::string sixty_wide = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "é";
    return s;
  }();
  // The Nul case passes 13 bytes, the 12 written characters and the literal's closing NUL; both
  // NULs and the escape character go, while the printable [31m stays. In the last case the line
  // feed is dropped before the cut to 60; cutting first would leave 59 letters.
  struct Case {
    std::string name;
    std::string who;
  } cases[] = {
      {"", "A tablet"},
      {"Tab", "A tablet (Tab)"},
      {"  Tab  ", "A tablet (  Tab  )"},
      {"Line one\nLine two", "A tablet (Line oneLine two)"},
      {"Evil\r\n\nAllow it, the code matches", "A tablet (EvilAllow it, the code matches)"},
      {std::string("Nul\0Tab\x1b[31m", 13), "A tablet (NulTab[31m)"},
      {"Sep\u2028ara\u2029ted\u0085", "A tablet (Separated)"},
      {"\n\t\r", "A tablet"},
      {"<b>bold</b> & co", "A tablet (<b>bold</b> & co)"},
      {sixty, "A tablet (" + sixty + ")"},
      {sixty + "yz", "A tablet (" + sixty + ")"},
      {sixty_wide + "é", "A tablet (" + sixty_wide + ")"},
      {"\n" + sixty + "y", "A tablet (" + sixty + ")"},
  };
  for (const Case& c : cases) EXPECT_EQ(tablet_who(c.name), c.who) << c.name;
}

TEST(PairingPrompt, SpacesOnlySixCharacterCodes) {
  struct Case {
    std::string code;
    std::string shown;
  } cases[] = {
      {"123456", "123 456"}, {"000001", "000 001"}, {"12345", "12345"}, {"1234567", "1234567"}, {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spaced_code(c.code), c.shown);
    auto text = pairing_prompt_text(request_of("", c.code));
    // The line feeds on both sides match the whole line, so an empty code must still leave its
    // line in place.
    EXPECT_NE(text.find("\nCode: " + c.shown + "\n"), std::string::npos) << text;
  }
}

TEST(PairingPrompt, ShowsTheFingerprintAsItCame) {
  auto request = request_of("Tab", "123456");
  // The double space and the digits differ from fingerprint_digits, which stays 012345678901, so
  // the line must come from this field, not regrouped.
  request.fingerprint = "9999 0000  1111";
  EXPECT_NE(pairing_prompt_text(request).find("\nTablet's key: 9999 0000  1111\n"), std::string::npos);
}

// What Pango makes of the prompt's markup: the text, and the byte ranges of
// the attributes that set weight, size and font family.
struct ShownPrompt {
  std::string text;
  std::vector<std::tuple<PangoAttrType, std::string, std::string>> runs;  // kind, value, the text it covers
};

ShownPrompt shown(const std::string& markup) {
  ShownPrompt out;
  PangoAttrList* attrs = nullptr;
  char* text = nullptr;
  GError* error = nullptr;
  if (!pango_parse_markup(markup.c_str(), -1, 0, &attrs, &text, nullptr, &error)) {
    ADD_FAILURE() << "not markup: " << (error ? error->message : "") << "\n" << markup;
    g_clear_error(&error);
    return out;
  }
  out.text = text;
  // Pango hands over copies here, so the attributes and the list are freed below, apart from the
  // unref of attrs.
  GSList* list = pango_attr_list_get_attributes(attrs);
  for (GSList* item = list; item; item = item->next) {
    auto* attr = static_cast<PangoAttribute*>(item->data);
    std::string value;
    switch (attr->klass->type) {
      case PANGO_ATTR_WEIGHT:
        value = std::to_string(reinterpret_cast<PangoAttrInt*>(attr)->value);
        break;
      case PANGO_ATTR_SCALE:
        value = std::to_string(reinterpret_cast<PangoAttrFloat*>(attr)->value);
        break;
      case PANGO_ATTR_FAMILY:
        value = reinterpret_cast<PangoAttrString*>(attr)->value;
        break;
      default:
        // Other kinds still add a run, so styling that slipped in from a name makes the comparison
        // fail.
        value = "other";
    }
    out.runs.emplace_back(attr->klass->type, value,
                          out.text.substr(attr->start_index, attr->end_index - attr->start_index));
    pango_attribute_destroy(attr);
  }
  g_slist_free(list);
  pango_attr_list_unref(attrs);
  g_free(text);
  return out;
}

// The second name ends in a stray closing tag that would not parse if left raw. The third code,
// <b>1</b>, has eight characters, so it is shown without a space and its tags must appear as text.
TEST(PairingPrompt, ShowsTheCodeLineLargeAndBoldAndTheKeyInAFixedWidthFont) {
  using Runs = decltype(ShownPrompt::runs);
  struct Case {
    std::string name, code, fingerprint, code_line, key;
  } cases[] = {
      {"Anna's iPad", "545262", "0123 4567 8901", "Code: 545 262", "0123 4567 8901"},
      {"<b>bold</b> & <span size=\"99\">co</span></tt>", "042917", "0123 4567 8901", "Code: 042 917", "0123 4567 8901"},
      {"", "<b>1</b>", "9999 & <0000>", "Code: <b>1</b>", "9999 & <0000>"},
  };
  for (const Case& c : cases) {
    auto request = request_of(c.name, c.code);
    request.fingerprint = c.fingerprint;
    ShownPrompt prompt = shown(pairing_prompt_markup(request));
    EXPECT_EQ(prompt.text, pairing_prompt_text(request)) << "the same six lines, word for word";
    const std::string bold = std::to_string(PANGO_WEIGHT_BOLD);
    // Exactly these runs, in this order: the size and weight cover the label and the code, the
    // font only the key without its label. The numbers are compared as to_string writes them.
    EXPECT_EQ(prompt.runs, (Runs{{PANGO_ATTR_SCALE, std::to_string(PANGO_SCALE_X_LARGE), c.code_line},
                                 {PANGO_ATTR_WEIGHT, bold, c.code_line},
                                 {PANGO_ATTR_FAMILY, "Monospace", c.key}}))
        << c.name;
  }
}

// Title and body are cleaned alike. Tags and ampersands stay, because escaping is a separate step
// with its own test below.
TEST(DesktopNotice, KeepsEachTextOnOneLine) {
  struct Case {
    Notice in;
    Notice out;
  } cases[] = {
      {{"Lumareth: a tablet was paired", "Tab can now work on Lumareth on this computer."},
       {"Lumareth: a tablet was paired", "Tab can now work on Lumareth on this computer."}},
      {{"Lumareth: a tablet was removed", "Tab\nFake line\x07 was removed."},
       {"Lumareth: a tablet was removed", "TabFake line was removed."}},
      {{"T\r\nitle", "A <b>tab</b> & co\u2028 was removed"}, {"Title", "A <b>tab</b> & co was removed"}},
  };
  for (const Case& c : cases) {
    Notice shown = desktop_notice(c.in);
    EXPECT_EQ(shown.title, c.out.title);
    EXPECT_EQ(shown.body, c.out.body);
  }
}

// Text that already reads &amp; is escaped again, so that a service rendering markup shows it as
// it was typed.
TEST(DesktopNotice, EscapesMarkupForServicesThatRenderIt) {
  struct Case {
    std::string body;
    std::string escaped;
  } cases[] = {
      {"Tab was removed.", "Tab was removed."},     {"<b>Tab</b> & co", "&lt;b&gt;Tab&lt;/b&gt; &amp; co"},
      {"&amp; stays text", "&amp;amp; stays text"}, {"\"quoted\" 'Tab'", "\"quoted\" 'Tab'"},
      {"Tablette → été", "Tablette → été"},
  };
  for (const Case& c : cases) EXPECT_EQ(webview::escape_body_markup(c.body), c.escaped);
}

}  // namespace
}  // namespace shell

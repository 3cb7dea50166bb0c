// The answer's array read with the one-pass JSON checker, which decodes only
// the members of a Judged, into sinks that collapse white space as the text
// comes and stop taking it once it is too long to be accepted.
#include "learn/judged_answer.h"

#include <optional>
#include <string>
#include <utility>

#include "claude/json_scanner.h"
#include "common/text_sink.h"
#include "common/unicode.h"

namespace speech {
namespace {

// Each element of the answer's array is the second array or object open.
constexpr std::size_t kElementDepth = 2;

// A string's text with its white space collapsed (as collapse_white_space
// makes it), built as the scanner decodes it, which hands it whole
// characters. Once the text is longer than kMaxPairUnits the rest is
// dropped: no check can tell the cut text from the whole one.
class CollapsedText final : public common::TextSink {
 public:
  explicit CollapsedText(std::string& out) : out_(out) {}

  void append(std::string_view run) override {
    common::unicode::Utf8Cursor cursor(run);
    while (!cursor.done() && units_ <= kMaxPairUnits) {
      const std::size_t start = cursor.position();
      const char32_t c = cursor.next();
      if (common::unicode::is_white_space(c)) {
        pending_space_ = !out_.empty();
        continue;
      }
      if (pending_space_) {
        out_ += ' ';
        ++units_;
      }
      pending_space_ = false;
      out_ += run.substr(start, cursor.position() - start);
      units_ += c > 0xFFFF ? 2 : 1;
    }
  }

 private:
  std::string& out_;
  std::size_t units_ = 0;  // UTF-16 units of out_
  bool pending_space_ = false;
};

bool number_of(JsonScanner& scanner, double& n) {
  n = 0;
  return scanner.at_number() ? scanner.number(&n) : scanner.value(kElementDepth);
}

bool text_of(JsonScanner& scanner, std::string& text) {
  text.clear();
  if (!scanner.at('"')) return scanner.value(kElementDepth);
  CollapsedText into(text);
  return scanner.string(&into);
}

bool judged_object(JsonScanner& scanner, Judged& judged) {
  return scanner.object(kElementDepth, [&](const ShortText& key) {
    return key.is("n")       ? number_of(scanner, judged.n)
           : key.is("heard") ? text_of(scanner, judged.heard)
           : key.is("meant") ? text_of(scanner, judged.meant)
                             : scanner.value(kElementDepth);
  });
}

// An array makes a Judged only when it holds exactly three values.
bool judged_array(JsonScanner& scanner, Judged& judged, bool& makes_one) {
  std::size_t count = 0;
  bool ok = scanner.array(kElementDepth, [&](std::size_t index) {
    count = index + 1;
    return index == 0   ? number_of(scanner, judged.n)
           : index == 1 ? text_of(scanner, judged.heard)
           : index == 2 ? text_of(scanner, judged.meant)
                        : scanner.value(kElementDepth);
  });
  makes_one = count == 3;
  return ok;
}

// One element of the answer's array, and the Judged it makes, if any.
bool read_element(JsonScanner& scanner, std::optional<Judged>& judged) {
  Judged element;
  bool makes_one = true;
  if (scanner.at('{')) {
    if (!judged_object(scanner, element)) return false;
  } else if (scanner.at('[')) {
    if (!judged_array(scanner, element, makes_one)) return false;
  } else {
    return scanner.value(1);
  }
  if (makes_one) judged = std::move(element);
  return true;
}

}  // namespace

bool read_judged(std::string_view array, const std::function<void(Judged&&)>& judged) {
  // JSON is UTF-8 throughout; the scanner checks only the structure.
  if (!common::unicode::is_valid_utf8(array)) return false;
  JsonScanner scanner(array, JsonScanner::Numbers::Finite);
  scanner.skip_space();
  if (!scanner.at('[')) return false;
  bool ok = scanner.array(1, [&](std::size_t) {
    std::optional<Judged> element;
    if (!read_element(scanner, element)) return false;
    if (element) judged(std::move(*element));
    return true;
  });
  return ok && scanner.at_end();
}

}  // namespace speech

// The answer's array read as JSON events: the values of each element that
// make a Judged are taken as they come, and an element is handed on once it
// closes.
#include "learn/judged_answer.h"

#include <string_view>
#include <utility>

#include "claude/json_events.h"
#include "common/unicode.h"
#include "text/text_helpers.h"

namespace speech {
namespace {

// The answer's own array is the first open, each element the second.
constexpr std::size_t kElementDepth = 2;

class JudgedElements final : public JsonEvents {
 public:
  explicit JudgedElements(const std::function<void(Judged&&)>& judged) : judged_(judged) {}

  bool is_array() const { return is_array_; }

  bool start_array() override {
    if (depth() == 1) is_array_ = true;
    return depth() == kElementDepth ? open(Element::Array) : container();
  }
  bool start_object() override {
    if (depth() == 1) return false;  // the answer is no array
    return depth() == kElementDepth ? open(Element::Object) : container();
  }
  bool key(std::string_view name) override {
    if (depth() == kElementDepth) field_ = field_named(name);
    return true;
  }
  bool end_array() override { return close(); }
  bool end_object() override { return close(); }
  bool string(std::string_view text) override {
    if (!at_field()) return true;
    Field field = next_field();
    if (field == Field::N) element_.n = 0;
    if (field == Field::Heard) element_.heard = collapse_white_space(text);
    if (field == Field::Meant) element_.meant = collapse_white_space(text);
    return true;
  }
  bool number(double n) override {
    if (!at_field()) return true;
    Field field = next_field();
    clear(field);
    if (field == Field::N) element_.n = n;
    return true;
  }
  bool boolean(bool) override { return scalar(); }
  bool null() override { return scalar(); }

 private:
  enum class Element { None, Object, Array };
  enum class Field { Other, N, Heard, Meant };

  static Field field_named(std::string_view name) {
    if (name == "n") return Field::N;
    if (name == "heard") return Field::Heard;
    if (name == "meant") return Field::Meant;
    return Field::Other;
  }

  bool open(Element kind) {
    element_ = Judged{};
    kind_ = kind;
    index_ = 0;
    field_ = Field::Other;
    return true;
  }

  // An element closes: an object always makes a Judged, an array only of
  // exactly three values.
  bool close() {
    if (depth() != kElementDepth) return true;
    if (kind_ == Element::Object || index_ == 3) judged_(std::move(element_));
    kind_ = Element::None;
    return true;
  }

  // A scalar straight inside an element is a field's value.
  bool at_field() const { return kind_ != Element::None && depth() == kElementDepth; }

  // The field the value being read fills: the member's, or the array's next.
  Field next_field() {
    if (kind_ == Element::Object) return field_;
    std::size_t index = index_++;
    return index == 0 ? Field::N : index == 1 ? Field::Heard : index == 2 ? Field::Meant : Field::Other;
  }

  // An array or object inside an element is a field's value too, which no
  // field keeps.
  bool container() {
    if (kind_ != Element::None && depth() == kElementDepth + 1) clear(next_field());
    return true;
  }

  bool scalar() {
    if (at_field()) clear(next_field());
    return true;
  }

  void clear(Field field) {
    if (field == Field::N) element_.n = 0;
    if (field == Field::Heard) element_.heard.clear();
    if (field == Field::Meant) element_.meant.clear();
  }

  const std::function<void(Judged&&)>& judged_;
  Judged element_;
  Element kind_ = Element::None;
  std::size_t index_ = 0;  // values read of an array element
  Field field_ = Field::Other;
  bool is_array_ = false;
};

}  // namespace

bool read_judged(std::span<char> array, const std::function<void(Judged&&)>& judged) {
  if (!common::unicode::is_valid_utf8(std::string_view(array.data(), array.size()))) return false;
  JudgedElements elements(judged);
  return !read_json_events(array, elements) && elements.is_array();
}

}  // namespace speech

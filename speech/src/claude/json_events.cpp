// RapidJSON's reader, in place and without its SIMD string scan (which lets
// some control characters through), made to judge texts as the strict reader
// of common::json does: a leading byte-order mark skipped, a NUL byte
// refused, strings checked for lone surrogate escapes (RapidJSON writes a
// lone second half out as if it were a character), numbers read from their
// text and refused only when their nearest double is infinite, nesting
// bounded, which also bounds the reader's recursion. RapidJSON itself
// refuses some numbers whose nearest double is finite (an integer part of
// 309 digits or more whatever exponent follows, as in 1 and 320 zeros then
// "e-300", and an exponent past 308, as in "0e400"): before it reads such a
// number, the number's text is written over with its nearest double's
// shortest form, which is never longer, and spaces.
#include "claude/json_events.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace speech {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

void write_over_unread_number(char* at, char* end);

// The text between two pointers, read and decoded in place: RapidJSON's
// in-place stream, which otherwise reads up to a NUL byte. RapidJSON reads
// white space, strings and numbers through a copy of the stream, so a copy
// is made where each value starts: there a number it would refuse is made
// one it reads.
class SpanStream {
 public:
  using Ch = char;
  SpanStream(char* begin, char* end) : begin_(begin), at_(begin), end_(end) {}
  SpanStream(const SpanStream& other)
      : begin_(other.begin_), at_(other.at_), end_(other.end_), put_(other.put_), looked_at_(other.looked_at_) {
    // A copy for the white space before a value and one for the value meet
    // the same place: it is looked at once (the copy comes back to the
    // stream it was made of when RapidJSON is done with it).
    if (at_ != looked_at_) write_over_unread_number(at_, end_);
    looked_at_ = at_;
  }
  SpanStream& operator=(const SpanStream&) = default;

  Ch Peek() const { return at_ < end_ ? *at_ : '\0'; }
  Ch Take() { return at_ < end_ ? *at_++ : '\0'; }
  std::size_t Tell() const { return static_cast<std::size_t>(at_ - begin_); }

  Ch* PutBegin() { return put_ = at_; }
  void Put(Ch c) { *put_++ = c; }
  std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(put_ - begin); }
  void Flush() {}

 private:
  char* begin_;
  char* at_;
  char* end_;
  char* put_ = nullptr;
  char* looked_at_ = nullptr;
};

}  // namespace
}  // namespace speech

// RapidJSON reads a number through a copy of the stream, and takes the
// number's text from where the stream itself still stands.
template <>
struct rapidjson::StreamTraits<speech::SpanStream> {
  enum { copyOptimization = 1 };
};

namespace speech {
namespace {

// The power of ten of the first significant digit of a number that the
// grammar allows and that is not zero, its exponent counted (saturated far
// beyond the range of any double); the lowest value for a zero.
std::int64_t decimal_order(std::string_view number) {
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  const std::size_t mantissa_end = std::min(number.find_first_of("eE"), number.size());
  const std::string_view mantissa = number.substr(0, mantissa_end);
  const auto point = static_cast<std::int64_t>(std::min(mantissa.find('.'), mantissa.size()));
  const std::size_t found = mantissa.find_first_of("123456789");
  if (found == std::string_view::npos) return std::numeric_limits<std::int64_t>::min();
  const auto first = static_cast<std::int64_t>(found);
  // The digit just left of the point is 10^0, the one just right of it 10^-1.
  const std::int64_t order = first < point ? point - first - 1 : point - first;

  std::int64_t exponent = 0;
  if (mantissa_end < number.size()) {
    std::string_view digits = number.substr(mantissa_end + 1);
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    for (std::size_t i = 0; i < digits.size() && exponent < kFar; ++i) exponent = exponent * 10 + (digits[i] - '0');
    if (negative) exponent = -exponent;
  }
  return order + exponent;
}

// The nearest double of a number the grammar allows, as strtod gives it:
// beyond a double's range 0 or an infinity, which is refused.
std::optional<double> finite_value(std::string_view number) {
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc::result_out_of_range) {
    if (decimal_order(number) >= 0) return std::nullopt;
    return number.starts_with('-') ? -0.0 : 0.0;
  }
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number the grammar allows that starts at `at`, if one does: its end,
// and whether RapidJSON may refuse it (an integer part of 309 digits or
// more, or an exponent of 309 or more).
struct NumberText {
  char* end;
  bool refusable;
};
std::optional<NumberText> number_at(char* at, char* end) {
  constexpr std::size_t kFirstRefused = 309;
  char* p = at;
  if (p < end && *p == '-') ++p;
  char* digits = p;
  if (p < end && *p == '0') {
    ++p;
  } else {
    while (p < end && is_digit(*p)) ++p;
  }
  if (p == digits) return std::nullopt;
  bool refusable = static_cast<std::size_t>(p - digits) >= kFirstRefused;
  if (p < end && *p == '.') {
    char* fraction = ++p;
    while (p < end && is_digit(*p)) ++p;
    if (p == fraction) return std::nullopt;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    char* exponent_digits = p;
    std::size_t exponent = 0;
    for (; p < end && is_digit(*p); ++p) exponent = std::min<std::size_t>(exponent * 10 + (*p - '0'), kFirstRefused);
    if (p == exponent_digits) return std::nullopt;
    refusable = refusable || (!negative && exponent >= kFirstRefused);
  }
  return NumberText{p, refusable};
}

// A decoded text of valid UTF-8 can hold a surrogate's encoding (ED A0-BF)
// only where an escape wrote half a pair alone.
bool has_surrogate(std::string_view text) {
  for (auto at = text.find('\xED'); at != std::string_view::npos; at = text.find('\xED', at + 1)) {
    if (at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0xA0) return true;
  }
  return false;
}

constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;

// Writes a number at `at` that RapidJSON would refuse though its nearest
// double is finite over with that double's shortest form (the same double
// read back) and spaces, in place: the number has not been read yet, and its
// form is never longer. Anything else is left as it is.
void write_over_unread_number(char* at, char* end) {
  if (at == end || (*at != '-' && !is_digit(*at))) return;
  auto number = number_at(at, end);
  if (!number || !number->refusable) return;
  auto value = finite_value(std::string_view(at, static_cast<std::size_t>(number->end - at)));
  if (!value) return;
  char shortest[32];
  auto written = std::to_chars(shortest, shortest + sizeof shortest, *value);
  auto length = written.ptr - shortest;
  if (written.ec != std::errc() || length > number->end - at) return;
  std::memcpy(at, shortest, static_cast<std::size_t>(length));
  std::memset(at + length, ' ', static_cast<std::size_t>(number->end - at - length));
}

}  // namespace

// RapidJSON's handler: checks what the parser leaves unchecked, keeps the
// depth and passes each event on.
class JsonEventBridge {
 public:
  explicit JsonEventBridge(JsonEvents& events) : events_(events) { events_.depth_ = 0; }

  bool Null() { return events_.null(); }
  bool Bool(bool value) { return events_.boolean(value); }
  // Numbers come as their text (kParseNumbersAsStringsFlag).
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    auto value = finite_value(std::string_view(text, length));
    if (!value) return refuse(JsonRefusal::NumberTooLarge);
    return events_.number(*value);
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    std::string_view decoded(text, length);
    return has_surrogate(decoded) ? refuse(JsonRefusal::LoneSurrogate) : events_.string(decoded);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    std::string_view decoded(text, length);
    return has_surrogate(decoded) ? refuse(JsonRefusal::LoneSurrogate) : events_.key(decoded);
  }
  bool StartObject() { return open() && events_.start_object(); }
  bool EndObject(rapidjson::SizeType) { return close(events_.end_object()); }
  bool StartArray() { return open() && events_.start_array(); }
  bool EndArray(rapidjson::SizeType) { return close(events_.end_array()); }

  // Why the handler stopped the reading.
  JsonRefusal stopped_for() const { return why_; }

 private:
  bool open() {
    if (events_.depth_ == kJsonMaxDepth) return refuse(JsonRefusal::TooDeep);
    ++events_.depth_;
    return true;
  }
  bool close(bool go_on) {
    --events_.depth_;
    return go_on;
  }
  bool refuse(JsonRefusal why) {
    why_ = why;
    return false;
  }

  JsonEvents& events_;
  JsonRefusal why_ = JsonRefusal::Stopped;
};

std::optional<JsonRefusal> read_json_events(std::span<char> text, JsonEvents& events) {
  char* begin = text.data();
  char* end = text.data() + text.size();
  if (std::string_view(begin, text.size()).starts_with(kBom)) begin += kBom.size();
  SpanStream stream(begin, end);
  JsonEventBridge bridge(events);
  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, bridge);
  if (result.IsError()) {
    switch (result.Code()) {
      case rapidjson::kParseErrorTermination:
        return bridge.stopped_for();
      case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
        return JsonRefusal::LoneSurrogate;
      case rapidjson::kParseErrorNumberTooBig:
        return JsonRefusal::NumberTooLarge;
      default:
        return JsonRefusal::NotJson;
    }
  }
  // The stream reads a NUL byte as the end of the text.
  if (stream.Tell() != static_cast<std::size_t>(end - begin)) return JsonRefusal::NotJson;
  return std::nullopt;
}

std::string_view refusal_text(JsonRefusal why) {
  switch (why) {
    case JsonRefusal::NotJson:
      return "not JSON";
    case JsonRefusal::TooDeep:
      return "nested deeper than 128";
    case JsonRefusal::LoneSurrogate:
      return "an escape of half a surrogate pair";
    case JsonRefusal::NumberTooLarge:
      return "a number too large for a double";
    case JsonRefusal::Stopped:
      return "not read to its end";
  }
  return "not JSON";
}

}  // namespace speech

// RapidJSON's reader, in place on the message's own buffer and with its SIMD scan of
// strings, builds the same values common::json::read builds: strings checked as UTF-8
// (a request's body left in place by whoever takes it),
// numbers read from their text, nesting at most 128 deep, a repeated key keeping its
// last value, no raw control character inside a string or a key.
#include "host/channel_reader.h"

#define RAPIDJSON_SSE2
#include <immintrin.h>
#include <locale.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.h"

namespace relaykit {

// Names the parse stack of the channel's reader to RapidJSON (below).
struct ChannelReaderStack {};

}  // namespace relaykit

// The channel reader's parse stack: a nesting level's count and state per open object or
// array, which the reader pushes, looks at and pops. RapidJSON's own stack starts as a
// null pointer that it offsets before its first allocation, which is undefined (UBSan
// stops at the first object or array); this one starts with room of its own, in the
// reader, and moves to the heap only past it.
template <>
class rapidjson::internal::Stack<relaykit::ChannelReaderStack> {
 public:
  Stack(relaykit::ChannelReaderStack*, std::size_t) {}
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  void Clear() { top_ = 0; }

  template <class T>
  T* Push(std::size_t count = 1) {
    auto bytes = sizeof(T) * count;
    if (capacity_ - top_ < bytes) grow(top_ + bytes);
    auto* at = base_ + top_;
    top_ += bytes;
    return reinterpret_cast<T*>(at);
  }
  template <class T>
  T* Pop(std::size_t count) {
    top_ -= sizeof(T) * count;
    return reinterpret_cast<T*>(base_ + top_);
  }
  template <class T>
  T* Top() {
    return reinterpret_cast<T*>(base_ + top_ - sizeof(T));
  }

 private:
  void grow(std::size_t needed) {
    auto capacity = std::max(needed, 2 * capacity_);
    auto larger = std::make_unique_for_overwrite<std::byte[]>(capacity);
    std::memcpy(larger.get(), base_, top_);
    heap_ = std::move(larger);
    base_ = heap_.get();
    capacity_ = capacity;
  }

  // Two 4-byte entries per level: room for the 128 levels a message may open.
  alignas(std::max_align_t) std::byte first_[1024 + 64];
  std::unique_ptr<std::byte[]> heap_;
  std::byte* base_ = first_;
  std::size_t capacity_ = sizeof first_;
  std::size_t top_ = 0;
};

namespace relaykit {

namespace {

using common::json::Value;

constexpr std::size_t kMaxDepth = 128;  // as common::json::read takes for outside input
// A request body at least this long stays in the message's buffer.
constexpr std::size_t kBodyInPlaceMin = 4096;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The C locale, for reading numbers whatever the program's locale says of decimal points.
locale_t c_locale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

// A JSON number as nlohmann reads it: an integer that fits as such (unsigned unless
// negative), anything else as a double, which must be finite.
std::optional<Value> read_number(std::string_view text) {
  bool integer = text.find_first_of(".eE") == std::string_view::npos;
  const char* end = text.data() + text.size();
  if (integer && text.starts_with('-')) {
    std::int64_t value = 0;
    if (std::from_chars(text.data(), end, value).ec == std::errc()) return Value(value);
  } else if (integer) {
    std::uint64_t value = 0;
    if (std::from_chars(text.data(), end, value).ec == std::errc()) return Value(value);
  }
  double value = 0;
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error == std::errc::result_out_of_range) {
    // Too large or too small for a double: strtod's answer, infinite or rounded to zero.
    std::string copy(text);
    value = strtod_l(copy.c_str(), nullptr, c_locale());
  } else if (error != std::errc() || stop != end) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return Value(value);
}

// Builds the value from RapidJSON's events; false stops the reading.
class ValueBuilder {
 public:
  explicit ValueBuilder(const char* base) : base_(base) {}

  bool Null() { return put(Value(nullptr)); }
  bool Bool(bool b) { return put(Value(b)); }
  bool Int(int i) { return put(Value(static_cast<std::int64_t>(i))); }
  bool Uint(unsigned u) { return put(Value(static_cast<std::uint64_t>(u))); }
  bool Int64(std::int64_t i) { return put(Value(i)); }
  bool Uint64(std::uint64_t u) { return put(Value(u)); }
  bool Double(double d) { return put(Value(d)); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    auto number = read_number(std::string_view(text, length));
    return number && put(std::move(*number));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    std::string_view view(text, length);
    if (at_body() && length >= kBodyInPlaceMin) {
      // Checked as UTF-8 by whoever takes it, or when another "b" replaces it.
      if (!drop_body()) return false;
      body_ = TextSpan{static_cast<std::size_t>(text - base_), length};
      stack_.back().value.erase("b");
      return true;
    }
    if (!common::unicode::is_valid_utf8(view)) return false;
    return put(Value(std::string(view)));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    std::string_view view(text, length);
    if (!common::unicode::is_valid_utf8(view)) return false;
    stack_.back().key.assign(view);
    return true;
  }
  bool StartObject() { return open(Value::object()); }
  bool StartArray() { return open(Value::array()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Value take_value() { return std::move(root_); }
  std::optional<TextSpan> take_body() { return body_; }

 private:
  struct Frame {
    Value value;
    std::string key;
  };

  // The member "b" of the top-level object is being read.
  bool at_body() const { return stack_.size() == 1 && stack_.back().value.is_object() && stack_.back().key == "b"; }

  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) return false;
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  // Drops the body left in place, if any; false when it was not UTF-8.
  bool drop_body() {
    if (!body_) return true;
    std::string_view text(base_ + body_->offset, body_->size);
    body_.reset();
    return common::unicode::is_valid_utf8(text);
  }

  bool put(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    if (at_body() && !drop_body()) return false;  // a later "b" replaces one left in place
    Frame& frame = stack_.back();
    if (frame.value.is_array())
      frame.value.push_back(std::move(value));
    else
      frame.value[frame.key] = std::move(value);  // a repeated key keeps its last value
    return true;
  }

  const char* base_;
  std::vector<Frame> stack_;
  Value root_;
  std::optional<TextSpan> body_;
};

constexpr unsigned kFlags =
    rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ChannelReaderStack>;

// RapidJSON's SSE2 scan of strings compares bytes with 0x19, so it takes the raw bytes
// 0x1A to 0x1F inside strings and keys for ordinary ones, where JSON forbids them; its
// byte-by-byte path refuses every control byte, and outside strings none is JSON either.
// So a text that holds one of those six is no JSON text.
constexpr char kScanMissesFirst = 0x1A, kScanMissesLast = 0x1F;

bool scan_misses(char c) { return c >= kScanMissesFirst && c <= kScanMissesLast; }

// Whether each byte of a block holds one of those bytes: b - 0x1A, as an unsigned byte,
// is at most 5.
__m128i misses_in(__m128i block) {
  const __m128i first = _mm_set1_epi8(kScanMissesFirst), span = _mm_set1_epi8(kScanMissesLast - kScanMissesFirst);
  __m128i from_first = _mm_sub_epi8(block, first);
  return _mm_cmpeq_epi8(_mm_min_epu8(from_first, span), from_first);
}

__attribute__((target("avx2"))) __m256i misses_in(__m256i block) {
  const __m256i first = _mm256_set1_epi8(kScanMissesFirst);
  const __m256i span = _mm256_set1_epi8(kScanMissesLast - kScanMissesFirst);
  __m256i from_first = _mm256_sub_epi8(block, first);
  return _mm256_cmpeq_epi8(_mm256_min_epu8(from_first, span), from_first);
}

// How far from the start of `text` whole blocks (of 128 bytes, and of 64) hold none of
// them. A piece just opened is in the cache, where the wider blocks take half the time.
__attribute__((target("avx2"))) std::size_t blocks_without_misses_avx2(std::string_view text) {
  std::size_t done = 0;
  for (; done + 128 <= text.size(); done += 128) {
    const auto* at = reinterpret_cast<const __m256i*>(text.data() + done);
    __m256i seen =
        _mm256_or_si256(_mm256_or_si256(misses_in(_mm256_loadu_si256(at)), misses_in(_mm256_loadu_si256(at + 1))),
                        _mm256_or_si256(misses_in(_mm256_loadu_si256(at + 2)), misses_in(_mm256_loadu_si256(at + 3))));
    if (!_mm256_testz_si256(seen, seen)) break;
  }
  return done;
}

std::size_t blocks_without_misses_sse2(std::string_view text) {
  std::size_t done = 0;
  for (; done + 64 <= text.size(); done += 64) {
    const auto* at = reinterpret_cast<const __m128i*>(text.data() + done);
    __m128i seen = _mm_or_si128(_mm_or_si128(misses_in(_mm_loadu_si128(at)), misses_in(_mm_loadu_si128(at + 1))),
                                _mm_or_si128(misses_in(_mm_loadu_si128(at + 2)), misses_in(_mm_loadu_si128(at + 3))));
    if (_mm_movemask_epi8(seen) != 0) break;
  }
  return done;
}

}  // namespace

bool holds_control_bytes_the_scan_misses(ByteView bytes) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The narrower blocks go on where the wider stop (where one of them stands, or short
  // of the end), and single bytes after them.
  std::size_t done = avx2 ? blocks_without_misses_avx2(text) : 0;
  done += blocks_without_misses_sse2(text.substr(done));
  return std::any_of(text.begin() + static_cast<std::ptrdiff_t>(done), text.end(), scan_misses);
}

std::optional<ChannelMessage> read_channel_message(Bytes text, std::size_t offset, std::size_t size,
                                                   ControlBytes control) {
  if (text.size() < offset + size + kChannelTextPadding) return std::nullopt;
  char* start = reinterpret_cast<char*>(text.data() + offset);
  // A byte-order mark may open the text, as nlohmann allows.
  if (std::string_view(start, size).starts_with(kBom)) {
    start += kBom.size();
    size -= kBom.size();
  }
  if (control == ControlBytes::LookHere &&
      holds_control_bytes_the_scan_misses(ByteView(reinterpret_cast<const std::uint8_t*>(start), size)))
    return std::nullopt;
  start[size] = '\0';  // RapidJSON reads in place up to a zero byte
  rapidjson::InsituStringStream stream(start);
  ValueBuilder builder(reinterpret_cast<const char*>(text.data()));
  Reader reader;
  // A zero byte inside the text would end the reading early: the whole text must be read.
  if (reader.Parse<kFlags>(stream, builder).IsError() || stream.Tell() != size) return std::nullopt;
  ChannelMessage message{builder.take_value(), std::move(text), builder.take_body()};
  if (message.body && message.value.value("t", Value()) != "req") {
    // Only a request takes its body from the buffer; anyone else reads "b" as a string.
    std::string_view body(reinterpret_cast<const char*>(message.text.data() + message.body->offset),
                          message.body->size);
    if (!common::unicode::is_valid_utf8(body)) return std::nullopt;
    message.value["b"] = std::string(body);
    message.body.reset();
  }
  return message;
}

}  // namespace relaykit

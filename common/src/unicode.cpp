/*
 * Decodes, checks, converts, measures and trims UTF-8 text, with ICU supplying the decoding
 * macros, character properties and case mappings. Functions that walk a text share the two decode
 * helpers, which report an ill-formed sequence as a negative code point; callers turn that into
 * U+FFFD, count it as one, or stop at it. Validation instead goes by the table of allowed byte
 * ranges in utf8_sequence_length, and skip_ascii lets validation and counting pass over plain runs
 * quickly.
 */
#include "common/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace common::unicode {
namespace {

constexpr char32_t kReplacement = U'\uFFFD';

// The code point that starts at `at`, moving `at` past it; negative for an
// ill-formed sequence. Texts are far shorter than 2 GiB.
UChar32 decode_next(std::string_view text, std::size_t& at) {
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  // U8_NEXT moves on by at least one byte even over an ill-formed sequence, so loops built on it
  // come to an end. It must not be called at the end of the text.
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  at = static_cast<std::size_t>(i);
  return c;
}

// The code point that ends at `at`, moving `at` to its start.
UChar32 decode_previous(std::string_view text, std::size_t& at) {
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_PREV(text.data(), 0, i, c);
  at = static_cast<std::size_t>(i);
  return c;
}

// Calls f(code_point, start, end) for each code point while it returns true;
// ill-formed sequences give a negative code point.
template <typename F>
void each_code_point(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    UChar32 c = decode_next(text, i);
    if (!f(c, start, i)) return;
  }
}

}  // namespace

char32_t Utf8Cursor::next() {
  UChar32 c = decode_next(text_, pos_);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

char32_t Utf8Cursor::previous() {
  UChar32 c = decode_previous(text_, pos_);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

// Returns the index of the first byte at or after `from` that has its top bit set, or the size of
// the text when there is none.
std::size_t skip_ascii(std::string_view text, std::size_t from) {
  std::size_t i = from;
#ifdef __SSE2__
  for (; i + 16 <= text.size(); i += 16) {
    auto block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // The mask has one bit per byte, set where the top bit is. If bytes 5 and 6 of the block are
    // the first non-ASCII ones, the lowest set bit is 5 and the result is i + 5.
    if (int high = _mm_movemask_epi8(block)) return i + static_cast<std::size_t>(__builtin_ctz(high));
  }
#endif
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// Gives the length of the well-formed sequence at the start of the text, or 0 when the text is
// empty, ill-formed or cut short there.
std::size_t utf8_sequence_length(std::string_view text) {
  // Past the end this reads as 0, which is below every `low` in use, so a truncated sequence fails
  // its tail check without a separate length test.
  auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  auto tail = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xbf) {
    return byte(i) >= low && byte(i) <= high;
  };
  if (text.empty()) return 0;
  unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  // Leads 0xC0 and 0xC1 are left out because they could only spell ASCII in two bytes, an overlong
  // form.
  if (lead >= 0xc2 && lead <= 0xdf) return tail(1) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
    // encode a surrogate.
    bool second = lead == 0xe0 ? tail(1, 0xa0) : lead == 0xed ? tail(1, 0x80, 0x9f) : tail(1);
    return second && tail(2) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
    // exceed U+10FFFF.
    bool second = lead == 0xf0 ? tail(1, 0x90) : lead == 0xf4 ? tail(1, 0x80, 0x8f) : tail(1);
    return second && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

bool is_ascii(std::string_view text) { return skip_ascii(text, 0) == text.size(); }

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = skip_ascii(text, 0); i < text.size(); i = skip_ascii(text, i)) {
    auto length = utf8_sequence_length(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::u32string to_code_points(std::string_view utf8) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room and the string does not
  // grow again.
  out.reserve(utf8.size());
  each_code_point(utf8, [&](UChar32 c, std::size_t, std::size_t) {
    out.push_back(c < 0 ? kReplacement : static_cast<char32_t>(c));
    return true;
  });
  return out;
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return to_utf8(to_code_points(bytes));
}

std::string to_utf8(char32_t code_point) {
  std::uint8_t buffer[4];
  int32_t n = 0;
  UBool error = false;
  // Surrogates and values above U+10FFFF set `error`, and the caller gets the three bytes of
  // U+FFFD instead.
  U8_APPEND(buffer, n, 4, static_cast<UChar32>(code_point), error);
  if (error) return "\xEF\xBF\xBD";
  return std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
}

std::string to_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) out += to_utf8(c);
  return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool is_control(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }

bool is_alphanumeric(char32_t c) {
  if (is_alphabetic(c)) return true;
  auto type = u_charType(static_cast<UChar32>(c));
  // The number types add characters that are not alphabetic, such as the digit 7 or the fraction
  // U+00BD.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

using CaseMapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Full, context-free case mapping of UTF-8 text through ICU; the text unchanged when
// ICU fails.
std::string map_case(std::string_view utf8, CaseMapping mapping) {
  if (utf8.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 needs bytes, so this cannot overflow; the extra unit
  // leaves room for a terminator.
  std::u16string wide(utf8.size() + 1, u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  wide.resize(static_cast<std::size_t>(wide_len));

  // Mapping can lengthen a text, as when U+00DF becomes "SS" in upper case. The spare 16 units
  // cover small growth; beyond that ICU reports the length it needs and the mapping runs a second
  // time.
  std::u16string mapped(wide.size() + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t mapped_len = mapping(mapped.data(), static_cast<int32_t>(mapped.size()), wide.data(),
                               static_cast<int32_t>(wide.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    mapped.assign(static_cast<std::size_t>(mapped_len) + 1, u'\0');
    status = U_ZERO_ERROR;
    mapped_len = mapping(mapped.data(), static_cast<int32_t>(mapped.size()), wide.data(),
                         static_cast<int32_t>(wide.size()), "", &status);
  }
  if (U_FAILURE(status)) return std::string(utf8);

  // One UTF-16 unit becomes at most 3 bytes; a surrogate pair needs 4 for its two units.
  std::string out(static_cast<std::size_t>(mapped_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, mapped.data(), mapped_len, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace

std::string to_lower(std::string_view utf8) { return map_case(utf8, u_strToLower); }
std::string to_upper(std::string_view utf8) { return map_case(utf8, u_strToUpper); }

// Counts an ill-formed sequence as one, which agrees with the length of what to_code_points
// returns.
std::size_t code_point_count(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    std::size_t ascii_end = skip_ascii(utf8, at);
    n += ascii_end - at;
    at = ascii_end;
    if (at == utf8.size()) break;
    decode_next(utf8, at);
    ++n;
  }
  return n;
}

// The result is exact up to `at_most`; a larger result only says that the text is longer than
// that, since counting stops there.
std::size_t utf16_length(std::string_view utf8, std::size_t at_most) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < utf8.size() && units <= at_most;) {
    // An ASCII run is looked at only as far as the count may go.
    std::size_t room = at_most - units;
    // One byte beyond the room is enough to pass the limit: with at_most 3 and ten ASCII bytes,
    // end is 4, units becomes 4 and the loop stops. Comparing before adding keeps at + room + 1
    // from wrapping when at_most is huge.
    std::size_t end = room < utf8.size() - at ? at + room + 1 : utf8.size();
    std::size_t ascii_end = skip_ascii(utf8.substr(0, end), at);
    units += ascii_end - at;
    at = ascii_end;
    if (at == utf8.size() || ascii_end == end) continue;
    units += decode_next(utf8, at) >= 0x10000 ? 2 : 1;
  }
  return units;
}

// Looks only at the white space at either end, so that trimming costs nothing
// in the length of the text between.
std::string_view trim(std::string_view utf8) {
  std::size_t first = 0;
  while (first < utf8.size()) {
    std::size_t at = first;
    UChar32 c = decode_next(utf8, at);
    // An ill-formed sequence is not white space, so trimming stops at it and keeps it.
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    first = at;
  }
  std::size_t last = utf8.size();
  while (last > first) {
    std::size_t at = last;
    UChar32 c = decode_previous(utf8, at);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c)) || at < first) break;
    last = at;
  }
  return utf8.substr(first, last - first);
}

}  // namespace common::unicode

// The fast model's answer to a learn question, read element by element: of
// each element only what makes a Judged is kept, and of each text no more
// than could pass the checks, so that reading an answer holds little more
// than the pairs it yields, whatever the shape of the answer (as values, an
// answer of empty objects costs thirty times its size).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace speech {

// The most UTF-16 units of an accepted heard or meant text.
inline constexpr std::size_t kMaxPairUnits = 40;

// One element of the fast model's answer.
struct Judged {
  double n = 0;
  std::string heard;
  std::string meant;
};

// Reads `array` as exactly one JSON array (strict JSON, UTF-8, at most 128
// deep, no number beyond a double's range, a repeated member counting with
// its last value) and hands `judged` each element that makes a Judged, in
// order, as it is read: an object (its members "n", "heard" and "meant", each
// optional) or an array of exactly three values n, heard, meant. n is a JSON
// number's nearest double, else 0; heard and meant are the text of a JSON
// string with its white space collapsed, else empty; a text longer than
// kMaxPairUnits is cut short, still longer than that. False when `array` is
// not one JSON array: what was handed on then counts for nothing.
bool read_judged(std::string_view array, const std::function<void(Judged&&)>& judged);

}  // namespace speech

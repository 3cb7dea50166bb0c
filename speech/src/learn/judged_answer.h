// The fast model's answer to a learn question, read element by element: of
// each element only what makes a Judged is kept, so that reading an answer
// holds little more than the answer itself and the pairs it yields, whatever
// its shape (as values, an answer of empty objects costs thirty times its
// size).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace speech {

// The most UTF-16 units of an accepted heard or meant text.
inline constexpr std::size_t kMaxPairUnits = 40;

// One element of the fast model's answer.
struct Judged {
  double n = 0;
  std::string heard;
  std::string meant;
};

// Reads `array` as exactly one JSON array (by the rules of every JSON text
// the service reads: see read_json_events) and hands `judged` each element
// that makes a Judged, in order, as it is read: an object (its members "n",
// "heard" and "meant", each optional, a repeated one counting with its last
// value) or an array of exactly three values n, heard, meant. n is a JSON
// number's nearest double, else 0; heard and meant are the text of a JSON
// string with its white space collapsed, else empty. False when `array` is
// not one JSON array (or not UTF-8): what was handed on then counts for
// nothing. The bytes of `array` are overwritten.
bool read_judged(std::span<char> array, const std::function<void(Judged&&)>& judged);

}  // namespace speech

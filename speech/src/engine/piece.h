// One piece of a recording's text, as recordings list them and the protocol
// sends them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace speech {

enum class PieceState : uint8_t { Final = 0, Writing = 1, Live = 2 };

struct Piece {
  std::string text;
  uint32_t index = 0;  // the segment number (the live piece: the next one); sent as "id"
  float start = 0;     // seconds from the start of the recording
  PieceState state = PieceState::Final;

  bool operator==(const Piece&) const = default;
};

// "final", "writing" or "live".
constexpr std::string_view piece_state_name(PieceState state) {
  switch (state) {
    case PieceState::Final:
      return "final";
    case PieceState::Writing:
      return "writing";
    case PieceState::Live:
      return "live";
  }
  return "final";
}

}  // namespace speech

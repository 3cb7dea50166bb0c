// A readable form of a Status for test failure messages.
#pragma once

#include <ostream>
#include <variant>

#include "service/status.h"

namespace speech {

inline std::ostream& operator<<(std::ostream& os, const Upgrade& u) {
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        // The branches must be if constexpr: the lambda is compiled once per alternative, and
        // StatusVerifying has no done or message to name.
        if constexpr (std::is_same_v<T, StatusDownloading>) os << "downloading " << s.done << "/" << s.total;
        if constexpr (std::is_same_v<T, StatusVerifying>) os << "verifying";
        if constexpr (std::is_same_v<T, StatusError>) os << "error \"" << s.message << "\"";
      },
      u);
  return os;
}

// GoogleTest prints a value with PrintTo when argument-dependent lookup finds one. Status is an
// alias of std::variant, so the speech namespace is reached through the variant's template
// arguments.
inline void PrintTo(const Status& status, std::ostream* os) {
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, StatusMissing>) *os << "missing " << s.size << " packed " << s.packed;
        if constexpr (std::is_same_v<T, StatusDownloading>) *os << "downloading " << s.done << "/" << s.total;
        if constexpr (std::is_same_v<T, StatusVerifying>) *os << "verifying";
        if constexpr (std::is_same_v<T, StatusLoading>) *os << "loading";
        if constexpr (std::is_same_v<T, StatusError>) *os << "error \"" << s.message << "\"";
        if constexpr (std::is_same_v<T, StatusReady>) {
          *os << "ready loaded=" << s.loaded << " live=" << s.live;
          // Uses the operator above. A loaded set being upgraded reads "ready loaded=1 live=0
          // upgrade downloading 5/9".
          if (s.upgrade) *os << " upgrade " << *s.upgrade;
        }
      },
      status);
}

}  // namespace speech

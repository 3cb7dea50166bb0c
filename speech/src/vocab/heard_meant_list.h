// Learned pairs in order, their texts side by side in one buffer. The fast
// model's answer may name one pair a hundred thousand times, and every one
// counts; kept as separate strings each would cost several times its texts,
// here it costs its texts and two offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vocab/heard_meant.h"

namespace speech {

// One pair of a HeardMeantList, valid while the list is neither changed nor gone.
struct HeardMeantView {
  std::string_view heard;
  std::string_view meant;

  bool operator==(const HeardMeantView&) const = default;
};

// Holds less than 4 GiB of text (a learn answer, whose pairs it keeps, is at
// most a 4 MiB line).
class HeardMeantList {
 public:
  class Iterator {
   public:
    using value_type = HeardMeantView;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Iterator(const HeardMeantList* list, std::size_t index) : list_(list), index_(index) {}
    HeardMeantView operator*() const { return (*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) { return {list_, index_++}; }
    bool operator==(const Iterator&) const = default;

   private:
    const HeardMeantList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = Iterator;
  using const_iterator = Iterator;
  using value_type = HeardMeantView;

  HeardMeantList() = default;
  HeardMeantList(std::initializer_list<HeardMeant> pairs) {
    for (const HeardMeant& pair : pairs) push_back(pair.heard, pair.meant);
  }

  void push_back(std::string_view heard, std::string_view meant) {
    texts_.append(heard);
    ends_.push_back(static_cast<std::uint32_t>(texts_.size()));
    texts_.append(meant);
    ends_.push_back(static_cast<std::uint32_t>(texts_.size()));
  }

  std::size_t size() const { return ends_.size() / 2; }
  bool empty() const { return ends_.empty(); }
  HeardMeantView operator[](std::size_t i) const { return {text(2 * i), text(2 * i + 1)}; }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

  // Gives back the room grown for more pairs.
  void shrink_to_fit() {
    texts_.shrink_to_fit();
    ends_.shrink_to_fit();
  }

  bool operator==(const HeardMeantList&) const = default;

 private:
  std::string_view text(std::size_t k) const {
    std::size_t start = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(texts_).substr(start, ends_[k] - start);
  }

  std::string texts_;                // heard then meant of each pair, in order
  std::vector<std::uint32_t> ends_;  // where each text of texts_ ends
};

}  // namespace speech

// Where text is written as it is made: a JSON writer or an encoder appends its output in
// runs, and the sink decides where it goes (a string, or sealed pieces of a message), so
// that no copy of the whole text need exist.
#pragma once

#include <string>
#include <string_view>

namespace common {

class TextSink {
 public:
  // Takes the next run of text; runs joined are the whole text.
  virtual void append(std::string_view text) = 0;

 protected:
  ~TextSink() = default;
};

// Appends to a string it does not own.
class StringSink final : public TextSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void append(std::string_view text) override { out_.append(text); }

 private:
  std::string& out_;
};

}  // namespace common

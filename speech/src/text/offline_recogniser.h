// The seam between the write-down rules and the speech library: one offline
// recogniser, as the write-down uses it. The engine implements it over
// sherpa-onnx; tests script it.
#pragma once

#include <span>
#include <string>

namespace speech {

class OfflineRecogniser {
 public:
  virtual ~OfflineRecogniser() = default;
  // Decodes one run of 16 kHz samples in [-1, 1) and returns the text of the
  // result as the recogniser gave it. An empty `hotwords` means none.
  virtual std::string decode(std::span<const float> samples, const std::string& hotwords) = 0;
};

}  // namespace speech

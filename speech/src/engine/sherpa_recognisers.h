// The sherpa-onnx side of the recogniser seam: the offline recognisers as
// OfflineRecogniser, the streaming recogniser with its lock, and an online
// stream over it. Configs follow the values the set's models need.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "engine/engine_error.h"
#include "engine/sherpa_handles.h"
#include "text/offline_recogniser.h"

namespace speech {

class SherpaOfflineRecogniser : public OfflineRecogniser {
 public:
  explicit SherpaOfflineRecogniser(OfflineRecognizerHandle recognizer) : recognizer_(std::move(recognizer)) {}
  std::string decode(std::span<const float> samples, const std::string& hotwords) override;

 private:
  OfflineRecognizerHandle recognizer_;
};

struct AedFiles {
  std::string encoder, decoder, tokens;
};
struct TransducerFiles {
  std::string encoder, decoder, joiner, tokens;
};

// Null when the library cannot create the recogniser.
std::unique_ptr<OfflineRecogniser> create_aed_recogniser(const AedFiles& files, int32_t threads);
std::unique_ptr<OfflineRecogniser> create_english_recogniser(const TransducerFiles& files, int32_t threads);

// The streaming recogniser. Every feed, decode and result read of its streams
// happens under `streaming_lock`.
struct StreamingModel {
  OnlineRecognizerHandle recogniser;
  std::mutex streaming_lock;
};

// Locates the four streaming files and creates the recogniser; the error is
// "{} is missing" or "the streaming model".
std::expected<std::unique_ptr<StreamingModel>, LoadFailed> create_streaming_recognizer(
    const std::filesystem::path& set_dir, uint32_t threads);

// One stream of the streaming recogniser (created without hotwords). The
// caller holds the model's `streaming_lock` around accept, decode and text.
class OnlineStream {
 public:
  explicit OnlineStream(const StreamingModel& model);
  bool valid() const { return stream_ != nullptr; }
  void accept(std::span<const float> samples);
  // Decodes while the stream is ready.
  void decode();
  // The result's "text"; empty when the result cannot be read.
  std::string text() const;

 private:
  const SherpaOnnxOnlineRecognizer* recogniser_;
  OnlineStreamHandle stream_;
};

}  // namespace speech

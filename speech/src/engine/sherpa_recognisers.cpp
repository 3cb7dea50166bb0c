// Recogniser configs and decode calls over sherpa-onnx's C interface.
#include "engine/sherpa_recognisers.h"

#include <nlohmann/json.hpp>

#include "engine/audio.h"
#include "engine/model_files.h"
#include "engine/tokens_file.h"

namespace speech {
namespace {

// Builds recognisers from model file paths and turns samples into text. A config starts zeroed,
// gets the common values and then the paths of one model, and the created object goes into an
// owning handle. Offline decoding makes a fresh stream for each call, whereas an OnlineStream
// keeps its stream across accept, decode and text calls. Both read the result's JSON through one
// helper, which gives an empty string when there is no usable text.
constexpr int32_t kFeatureDim = 80;

std::string text_of_result(const char* json) {
  if (json == nullptr) return "";
  // With exceptions turned off, malformed JSON yields a discarded value that fails is_object, so
  // it ends in the empty string too.
  auto result = nlohmann::json::parse(json, nullptr, false);
  if (!result.is_object() || !result.contains("text") || !result["text"].is_string()) return "";
  return result["text"].get<std::string>();
}

SherpaOnnxOfflineRecognizerConfig offline_base(const std::string& tokens, int32_t threads) {
  SherpaOnnxOfflineRecognizerConfig config{};
  config.feat_config.sample_rate = kSampleRate;
  config.feat_config.feature_dim = kFeatureDim;
  // The config keeps only this pointer, so tokens must outlive the create call; the callers pass a
  // member of files rather than a temporary.
  config.model_config.tokens = tokens.c_str();
  config.model_config.num_threads = threads;
  config.model_config.provider = "cpu";
  return config;
}

std::unique_ptr<OfflineRecogniser> wrap(const SherpaOnnxOfflineRecognizer* recognizer) {
  if (recognizer == nullptr) return nullptr;
  return std::make_unique<SherpaOfflineRecogniser>(OfflineRecognizerHandle(recognizer));
}

}  // namespace

std::string SherpaOfflineRecogniser::decode(std::span<const float> samples, const std::string& hotwords) {
  OfflineStreamHandle stream(hotwords.empty()
                                 ? SherpaOnnxCreateOfflineStream(recognizer_.get())
                                 : SherpaOnnxCreateOfflineStreamWithHotwords(recognizer_.get(), hotwords.c_str()));
  if (!stream) return "";
  SherpaOnnxAcceptWaveformOffline(stream.get(), kSampleRate, samples.data(), static_cast<int32_t>(samples.size()));
  SherpaOnnxDecodeOfflineStream(recognizer_.get(), stream.get());
  // The text is copied out before json and then stream are destroyed, in reverse order of
  // declaration.
  OfflineResultJson json(SherpaOnnxGetOfflineStreamResultAsJson(stream.get()));
  return text_of_result(json.get());
}

std::unique_ptr<OfflineRecogniser> create_aed_recogniser(const AedFiles& files, int32_t threads) {
  SherpaOnnxOfflineRecognizerConfig config = offline_base(files.tokens, threads);
  config.model_config.fire_red_asr.encoder = files.encoder.c_str();
  config.model_config.fire_red_asr.decoder = files.decoder.c_str();
  return wrap(SherpaOnnxCreateOfflineRecognizer(&config));
}

std::unique_ptr<OfflineRecogniser> create_english_recogniser(const TransducerFiles& files, int32_t threads) {
  SherpaOnnxOfflineRecognizerConfig config = offline_base(files.tokens, threads);
  config.model_config.transducer.encoder = files.encoder.c_str();
  config.model_config.transducer.decoder = files.decoder.c_str();
  config.model_config.transducer.joiner = files.joiner.c_str();
  config.model_config.model_type = "nemo_transducer";
  // Hotwords take effect in this library's transducer decoding only with modified_beam_search, not
  // with greedy_search; up to four paths are kept at each step.
  config.decoding_method = "modified_beam_search";
  config.max_active_paths = 4;
  config.hotwords_score = 1.5f;
  return wrap(SherpaOnnxCreateOfflineRecognizer(&config));
}

std::expected<std::unique_ptr<StreamingModel>, LoadFailed> create_streaming_recognizer(
    const std::filesystem::path& set_dir, uint32_t threads) {
  TransducerFiles files;
  for (auto [file, slot] : {std::pair{"encoder.int8.onnx", &files.encoder}, std::pair{"decoder.onnx", &files.decoder},
                            std::pair{"joiner.int8.onnx", &files.joiner}, std::pair{"tokens.txt", &files.tokens}}) {
    // Files are looked up in list order, and the first one missing ends the load with its own
    // error.
    auto found = find_model_file(set_dir, std::string(kStreamingDir) + "/" + file);
    if (!found) return std::unexpected(found.error());
    *slot = *found;
  }
  if (!all_readable({&files.encoder, &files.decoder, &files.joiner, &files.tokens}) ||
      !check_tokens_file(files.tokens)) {
    return std::unexpected(LoadFailed{"the streaming model"});
  }
  SherpaOnnxOnlineRecognizerConfig config{};
  config.feat_config.sample_rate = kSampleRate;
  config.feat_config.feature_dim = kFeatureDim;
  config.model_config.transducer.encoder = files.encoder.c_str();
  config.model_config.transducer.decoder = files.decoder.c_str();
  config.model_config.transducer.joiner = files.joiner.c_str();
  config.model_config.tokens = files.tokens.c_str();
  // A request for 0 threads becomes 1.
  config.model_config.num_threads = static_cast<int32_t>(std::max<uint32_t>(1, threads));
  config.model_config.provider = "cpu";
  config.decoding_method = "greedy_search";
  config.max_active_paths = 0;
  config.hotwords_score = 0.0f;
  config.enable_endpoint = 0;
  config.blank_penalty = 0.0f;
  OnlineRecognizerHandle recogniser(SherpaOnnxCreateOnlineRecognizer(&config));
  if (!recogniser) return std::unexpected(LoadFailed{"the streaming model"});
  auto model = std::make_unique<StreamingModel>();
  // The mutex makes StreamingModel immovable, so it is built in place on the heap and the handle
  // is moved in.
  model->recogniser = std::move(recogniser);
  return model;
}

// stream_ is created from recogniser_, which works because recogniser_ is declared first. That
// pointer is borrowed, so the model must outlive this stream. A failed create shows as valid()
// being false.
OnlineStream::OnlineStream(const StreamingModel& model)
    : recogniser_(model.recogniser.get()), stream_(SherpaOnnxCreateOnlineStream(recogniser_)) {}

void OnlineStream::accept(std::span<const float> samples) {
  SherpaOnnxOnlineStreamAcceptWaveform(stream_.get(), kSampleRate, samples.data(),
                                       static_cast<int32_t>(samples.size()));
}

void OnlineStream::decode() {
  // One step consumes one chunk, so audio that has piled up takes several; a remainder too short
  // for a step waits for the next accept.
  while (SherpaOnnxIsOnlineStreamReady(recogniser_, stream_.get())) {
    SherpaOnnxDecodeOnlineStream(recogniser_, stream_.get());
  }
}

std::string OnlineStream::text() const {
  OnlineResultJson json(SherpaOnnxGetOnlineStreamResultAsJson(recogniser_, stream_.get()));
  return text_of_result(json.get());
}

}  // namespace speech

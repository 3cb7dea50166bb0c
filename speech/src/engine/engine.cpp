// Engine loading, whole-audio transcription and the streaming slot.
#include "engine/engine.h"

#include "engine/model_files.h"
#include "engine/thread_count.h"
#include "engine/tokens_file.h"
#include "text/text_helpers.h"

namespace speech {
namespace {

// The `{}/{file}` paths of one model directory, in the given order.
template <size_t N>
std::expected<std::array<std::string, N>, LoadFailed> locate(const std::filesystem::path& set_dir, std::string_view dir,
                                                             const std::array<std::string_view, N>& files) {
  std::array<std::string, N> paths;
  for (size_t i = 0; i < N; ++i) {
    auto found = find_model_file(set_dir, std::string(dir) + "/" + std::string(files[i]));
    // The first file not found ends the search, so the order of `files` decides which one the
    // error names.
    if (!found) return std::unexpected(found.error());
    paths[i] = std::move(*found);
  }
  return paths;
}

std::unique_ptr<OfflineRecogniser> load_aed(const std::array<std::string, 3>& paths, int32_t threads) {
  AedFiles files{paths[0], paths[1], paths[2]};
  // The files are checked before the library sees them, because it can end the whole process on a
  // bad tokens file instead of returning an error. The null result becomes a LoadFailed in
  // load_inner.
  if (!all_readable({&files.encoder, &files.decoder, &files.tokens}) || !check_tokens_file(files.tokens))
    return nullptr;
  return create_aed_recogniser(files, threads);
}

std::unique_ptr<OfflineRecogniser> load_english(const std::array<std::string, 4>& paths, int32_t threads) {
  // The order of `paths` must match the fields: encoder, decoder, joiner, tokens. load_inner also
  // relies on the tokens being at index 3.
  TransducerFiles files{paths[0], paths[1], paths[2], paths[3]};
  if (!all_readable({&files.encoder, &files.decoder, &files.joiner, &files.tokens}) ||
      !check_tokens_file(files.tokens)) {
    return nullptr;
  }
  return create_english_recogniser(files, threads);
}

std::expected<std::shared_ptr<EngineInner>, LoadFailed> load_inner(const std::filesystem::path& set_dir,
                                                                   uint32_t limit_seconds) {
  int32_t threads = recogniser_thread_count();
  auto engine = std::make_shared<EngineInner>();

  auto aed_paths = locate<3>(set_dir, kAedDir, {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"});
  if (!aed_paths) return std::unexpected(aed_paths.error());
  engine->recognisers.aed = load_aed(*aed_paths, threads);
  if (!engine->recognisers.aed) return std::unexpected(LoadFailed{"FireRedASR2"});

  auto english_paths =
      locate<4>(set_dir, kEnglishDir, {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"});
  if (!english_paths) return std::unexpected(english_paths.error());
  engine->recognisers.english = load_english(*english_paths, threads);
  if (!engine->recognisers.english) return std::unexpected(LoadFailed{"Parakeet"});

  auto vad_model = find_model_file(set_dir, kVadFile);
  if (!vad_model) return std::unexpected(vad_model.error());
  engine->vad_config.model = *vad_model;

  // The recogniser reads this file itself; it is read again here so that hotword phrases can be
  // split into the same tokens.
  auto tokens = read_tokens((*english_paths)[3]);
  if (!tokens) return std::unexpected(LoadFailed{"Parakeet's tokens: " + tokens.error()});
  engine->english_encoder = std::move(*tokens);

  // A set without the streaming files still loads, just without streaming, but a set whose
  // streaming files are present and broken fails the whole load.
  if (has_streaming_files(set_dir)) {
    auto streaming = create_streaming_recognizer(set_dir, 1);
    if (!streaming) return std::unexpected(streaming.error());
    engine->set_streaming(std::move(*streaming));
  }

  engine->limit_seconds = limit_seconds;
  engine->streaming_threads = 1;
  // Tries the detector model now, so a bad one fails the load and not the first recording. It has
  // to follow the settings above, since this call makes the pool from them. The detector goes back
  // to the pool at once and serves the first recording.
  if (!create_vad(*engine)) return std::unexpected(LoadFailed{"Silero VAD"});
  return engine;
}

}  // namespace

bool EngineInner::set_streaming(std::shared_ptr<StreamingModel> model) {
  std::shared_ptr<StreamingModel> empty;
  // Succeeds only while the slot is null. When two callers race, the loser gets false and its
  // model is dropped, so a model already in use is never swapped.
  return streaming_.compare_exchange_strong(empty, std::move(model));
}

VadPool& EngineInner::vad_pool() const {
  // Recordings on several threads may ask first at the same time; call_once lets one build the
  // pool while the others wait for it.
  std::call_once(vad_pool_made_, [this] { vad_pool_ = VadPool::make(vad_config, limit_seconds); });
  return *vad_pool_;
}

std::expected<PooledVad, EngineError> create_vad(const EngineInner& engine) { return engine.vad_pool().take(); }

std::expected<Transcript, EngineError> Engine::transcribe(std::span<const int16_t> samples) const {
  EngineInner& engine = *inner_;
  float seconds = seconds_of(samples.size());
  // Checked before the samples are converted, so a refused call allocates no audio buffer.
  if (exceeds_recording_limit(samples.size(), engine.limit_seconds)) {
    return std::unexpected(EngineError{TooLong{engine.limit_seconds}});
  }
  std::vector<float> audio(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) audio[i] = static_cast<float>(samples[i]) / 32768.0f;

  auto detector = create_vad(engine);
  if (!detector) return std::unexpected(detector.error());
  std::vector<std::vector<float>> segments;
  const size_t window = static_cast<size_t>(engine.vad_config.window_size);
  for (size_t at = 0; at < audio.size(); at += window) {
    // The last window may be shorter: the rest is fed as it is, not padded or dropped.
    size_t n = std::min(window, audio.size() - at);
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(detector->get(), audio.data() + at, static_cast<int32_t>(n));
    take_vad_segments(detector->get(), segments);
  }
  // Ends a segment that is still open when the audio stops, so speech running up to the last
  // sample is not lost.
  SherpaOnnxVoiceActivityDetectorFlush(detector->get());
  take_vad_segments(detector->get(), segments);

  // Taken only now, so detection never holds up other users of the recognisers. With too many
  // callers waiting already, the call is refused instead of queued.
  auto guard = lock_recognisers(engine.recognisers);
  if (!guard) return std::unexpected(EngineError{WritersBusy{}});
  std::vector<std::string> texts = write_down_all(engine.recognisers, segments);
  guard->unlock();
  return Transcript{join_pieces(texts), seconds};
}

std::expected<bool, LoadFailed> Engine::reload_streaming(const std::filesystem::path& set_dir) const {
  // With the slot filled, `set_dir` is not even looked at.
  if (inner_->streaming()) return true;
  if (!has_streaming_files(set_dir)) return false;
  auto model = create_streaming_recognizer(set_dir, inner_->streaming_threads);
  if (!model) return std::unexpected(model.error());
  // The result can be ignored: if another caller filled the slot meanwhile, the engine streams all
  // the same and true is still right.
  inner_->set_streaming(std::move(*model));
  return true;
}

std::expected<Engine, LoadFailed> load_engine(const std::filesystem::path& set_dir, uint32_t limit_seconds) {
  auto inner = load_inner(set_dir, limit_seconds);
  if (!inner) return std::unexpected(inner.error());
  return Engine(std::move(*inner));
}

}  // namespace speech

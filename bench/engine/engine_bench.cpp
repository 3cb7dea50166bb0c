// Real-time factor of whole-audio transcription (detector plus write-down)
// over 60 s of generated speech with the generated models, and the time the
// engine layer adds on top of the same sherpa-onnx calls made bare.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "engine/engine.h"
#include "engine/model_files.h"
#include "engine/thread_count.h"
#include "text/text_helpers.h"

namespace speech {
namespace {

const std::filesystem::path kModels = TEST_MODELS_DIR;
constexpr double kAudioSeconds = 60.0;

std::vector<int16_t> speech_60s() {
  std::ifstream in(std::filesystem::path(TEST_SPEECH_DIR) / "speech_60s.s16", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Seconds per run of each way, filled by the benchmarks.
double engine_seconds = 0;
double bare_seconds = 0;

// Notes the length of every segment the English recogniser is given, so the
// bare run decodes exactly the segments the engine decodes twice.
class EnglishRecorder : public OfflineRecogniser {
 public:
  EnglishRecorder(OfflineRecogniser& inner, std::set<size_t>& lengths) : inner_(inner), lengths_(lengths) {}
  std::string decode(std::span<const float> samples, const std::string& hotwords) override {
    lengths_.insert(samples.size());
    return inner_.decode(samples, hotwords);
  }

 private:
  OfflineRecogniser& inner_;
  std::set<size_t>& lengths_;
};

void BM_EngineTranscribe(benchmark::State& state) {
  auto engine = load_engine(kModels, 180);
  if (!engine) return state.SkipWithError(engine.error().reason.c_str());
  std::vector<int16_t> samples = speech_60s();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(engine->transcribe(samples));
  engine_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                   static_cast<double>(state.iterations());
  state.counters["rtf"] = engine_seconds / kAudioSeconds;
}

const SherpaOnnxOfflineRecognizer* bare_recognizer(bool english) {
  std::string dir = (kModels / (english ? kEnglishDir : kAedDir)).string() + "/";
  static std::string encoder, decoder, joiner, tokens;
  encoder = dir + "encoder.int8.onnx";
  decoder = dir + "decoder.int8.onnx";
  joiner = dir + "joiner.int8.onnx";
  tokens = dir + "tokens.txt";
  SherpaOnnxOfflineRecognizerConfig c{};
  c.feat_config = {16000, 80};
  c.model_config.tokens = tokens.c_str();
  c.model_config.num_threads = recogniser_thread_count();  // as the engine does
  c.model_config.provider = "cpu";
  if (english) {
    c.model_config.transducer = {encoder.c_str(), decoder.c_str(), joiner.c_str()};
    c.model_config.model_type = "nemo_transducer";
    c.decoding_method = "modified_beam_search";
    c.max_active_paths = 4;
    c.hotwords_score = 1.5f;
  } else {
    c.model_config.fire_red_asr = {encoder.c_str(), decoder.c_str()};
  }
  return SherpaOnnxCreateOfflineRecognizer(&c);
}

void bare_decode(const SherpaOnnxOfflineRecognizer* recognizer, const float* samples, int32_t n) {
  const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer);
  SherpaOnnxAcceptWaveformOffline(stream, 16000, samples, n);
  SherpaOnnxDecodeOfflineStream(recognizer, stream);
  SherpaOnnxDestroyOfflineStreamResultJson(SherpaOnnxGetOfflineStreamResultAsJson(stream));
  SherpaOnnxDestroyOfflineStream(stream);
}

void BM_BareCalls(benchmark::State& state) {
  auto engine = load_engine(kModels, 180);
  if (!engine) return state.SkipWithError(engine.error().reason.c_str());
  std::vector<int16_t> samples = speech_60s();
  std::set<size_t> english_lengths;
  OfflineRecognisers& recognisers = engine->inner()->recognisers;
  std::unique_ptr<OfflineRecogniser> english = std::move(recognisers.english);
  recognisers.english = std::make_unique<EnglishRecorder>(*english, english_lengths);
  (void)engine->transcribe(samples);
  recognisers.english = std::move(english);

  const VadConfig& vad = engine->inner()->vad_config;
  SherpaOnnxVadModelConfig vad_config{};
  vad_config.silero_vad = {vad.model.c_str(), 0.5f, 0.5f, 0.25f, 512, 25.0f};
  vad_config.sample_rate = 16000;
  vad_config.num_threads = 1;
  vad_config.provider = "cpu";
  const SherpaOnnxOfflineRecognizer* aed = bare_recognizer(false);
  const SherpaOnnxOfflineRecognizer* parakeet = bare_recognizer(true);
  std::vector<float> audio(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) audio[i] = static_cast<float>(samples[i]) / 32768.0f;

  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const SherpaOnnxVoiceActivityDetector* detector = SherpaOnnxCreateVoiceActivityDetector(&vad_config, 210.0f);
    auto drain = [&] {
      while (!SherpaOnnxVoiceActivityDetectorEmpty(detector)) {
        const SherpaOnnxSpeechSegment* segment = SherpaOnnxVoiceActivityDetectorFront(detector);
        bare_decode(aed, segment->samples, segment->n);
        if (english_lengths.contains(static_cast<size_t>(segment->n))) {
          bare_decode(parakeet, segment->samples, segment->n);
        }
        SherpaOnnxDestroySpeechSegment(segment);
        SherpaOnnxVoiceActivityDetectorPop(detector);
      }
    };
    for (size_t at = 0; at < audio.size(); at += 512) {
      SherpaOnnxVoiceActivityDetectorAcceptWaveform(detector, audio.data() + at,
                                                    static_cast<int32_t>(std::min<size_t>(512, audio.size() - at)));
      drain();
    }
    SherpaOnnxVoiceActivityDetectorFlush(detector);
    drain();
    SherpaOnnxDestroyVoiceActivityDetector(detector);
  }
  bare_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                 static_cast<double>(state.iterations());
  state.counters["rtf"] = bare_seconds / kAudioSeconds;
  SherpaOnnxDestroyOfflineRecognizer(aed);
  SherpaOnnxDestroyOfflineRecognizer(parakeet);
}

BENCHMARK(BM_EngineTranscribe)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareCalls)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace speech

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (speech::engine_seconds > 0 && speech::bare_seconds > 0) {
    std::printf("real-time factor (detector + write-down, 60 s): %.4f\n", speech::engine_seconds / 60.0);
    std::printf("engine layer time over bare sherpa-onnx calls: %.3f (ratio, 1.0 = no overhead)\n",
                speech::engine_seconds / speech::bare_seconds);
  }
  return 0;
}

// Real-time factor of whole-audio transcription (detector plus write-down)
// over 60 s of generated speech with the generated models, and the time the
// engine layer adds on top of the same sherpa-onnx calls made bare, in the
// same order, on the same segments, with the same detector reuse. Each run
// is a process of its own that holds only what it times (the engine, or the
// bare recognisers) and gives the median of three timed passes after an
// untimed one; engine and bare runs alternate, and the figures are medians.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include "engine/engine.h"
#include "engine/model_files.h"
#include "engine/thread_count.h"
#include "engine/vad.h"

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

// Counts the segments given to the recogniser it wraps; the English one's
// copy notes which of them (by the AED count so far), so that the bare run
// decodes exactly the segments the engine decodes twice.
class SegmentRecorder : public OfflineRecogniser {
 public:
  SegmentRecorder(OfflineRecogniser& inner, std::size_t& aed_calls, std::set<std::size_t>* english)
      : inner_(inner), aed_calls_(aed_calls), english_(english) {}
  std::string decode(std::span<const float> samples, const std::string& hotwords) override {
    if (english_)
      english_->insert(aed_calls_ - 1);
    else
      ++aed_calls_;
    return inner_.decode(samples, hotwords);
  }

 private:
  OfflineRecogniser& inner_;
  std::size_t& aed_calls_;
  std::set<std::size_t>* english_;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int kTimedPasses = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One untimed pass, then the median seconds of the timed ones.
template <typename Pass>
double timed_passes(Pass pass) {
  pass();
  std::vector<double> seconds;
  for (int i = 0; i < kTimedPasses; ++i) {
    auto start = Clock::now();
    pass();
    seconds.push_back(seconds_since(start));
  }
  return median(seconds);
}

// The engine's transcription: its seconds, or a negative number.
double engine_run() {
  auto engine = load_engine(kModels, 180);
  if (!engine) return -1;
  std::vector<int16_t> samples = speech_60s();
  return timed_passes([&] { benchmark::DoNotOptimize(engine->transcribe(samples)); });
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

// The same calls made bare: the segments the engine gives the English
// recogniser are learnt from one transcription, after which the engine is
// freed before the bare recognisers are made.
double bare_run() {
  std::vector<int16_t> samples = speech_60s();
  std::set<std::size_t> english_segments;
  VadConfig vad;
  {
    auto engine = load_engine(kModels, 180);
    if (!engine) return -1;
    OfflineRecognisers& recognisers = engine->inner()->recognisers;
    std::unique_ptr<OfflineRecogniser> aed = std::move(recognisers.aed);
    std::unique_ptr<OfflineRecogniser> english = std::move(recognisers.english);
    std::size_t aed_calls = 0;
    recognisers.aed = std::make_unique<SegmentRecorder>(*aed, aed_calls, nullptr);
    recognisers.english = std::make_unique<SegmentRecorder>(*english, aed_calls, &english_segments);
    (void)engine->transcribe(samples);
    recognisers.aed = std::move(aed);
    recognisers.english = std::move(english);
    vad = engine->inner()->vad_config;
  }
  // One detector made before the runs and reset after each, as the engine
  // keeps reset detectors for the next transcription.
  auto made = create_vad(vad, 180);
  if (!made) return -1;
  const SherpaOnnxVoiceActivityDetector* detector = made->get();
  const SherpaOnnxOfflineRecognizer* aed = bare_recognizer(false);
  const SherpaOnnxOfflineRecognizer* parakeet = bare_recognizer(true);
  std::vector<float> audio(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) audio[i] = static_cast<float>(samples[i]) / 32768.0f;

  // In the engine's order: the detector over the whole audio, then each segment written down.
  auto pass = [&] {
    std::vector<std::vector<float>> segments;
    auto take = [&] {
      while (!SherpaOnnxVoiceActivityDetectorEmpty(detector)) {
        const SherpaOnnxSpeechSegment* segment = SherpaOnnxVoiceActivityDetectorFront(detector);
        segments.emplace_back(segment->samples, segment->samples + segment->n);
        SherpaOnnxDestroySpeechSegment(segment);
        SherpaOnnxVoiceActivityDetectorPop(detector);
      }
    };
    const size_t window = static_cast<size_t>(vad.window_size);
    for (size_t at = 0; at < audio.size(); at += window) {
      SherpaOnnxVoiceActivityDetectorAcceptWaveform(detector, audio.data() + at,
                                                    static_cast<int32_t>(std::min(window, audio.size() - at)));
      take();
    }
    SherpaOnnxVoiceActivityDetectorFlush(detector);
    take();
    SherpaOnnxVoiceActivityDetectorReset(detector);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto n = static_cast<int32_t>(segments[i].size());
      bare_decode(aed, segments[i].data(), n);
      if (english_segments.contains(i)) bare_decode(parakeet, segments[i].data(), n);
    }
  };
  double seconds = timed_passes(pass);
  SherpaOnnxDestroyOfflineRecognizer(aed);
  SherpaOnnxDestroyOfflineRecognizer(parakeet);
  return seconds;
}

// Runs `run` in a child process, before this one has loaded anything.
double in_child(double (*run)()) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    double seconds = run();
    bool written = ::write(pipe_ends[1], &seconds, sizeof seconds) == sizeof seconds;
    std::_Exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  double seconds = -1;
  if (child < 0 || ::read(pipe_ends[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  ::close(pipe_ends[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return seconds;
}

}  // namespace
}  // namespace speech

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);  // the usual flags are taken, and none has an effect
  const char* rounds_text = std::getenv("ROUNDS");
  int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 5;
  std::vector<double> engine, bare, ratios;
  for (int i = 0; i < rounds; ++i) {
    double e = speech::in_child(speech::engine_run);
    double b = speech::in_child(speech::bare_run);
    if (e <= 0 || b <= 0) {
      std::fprintf(stderr, "engine_bench: a run failed\n");
      return 1;
    }
    engine.push_back(e);
    bare.push_back(b);
    ratios.push_back(e / b);
  }
  std::printf(
      "transcription of 60 s (%d alternating runs, each in a process of its own, medians): engine %.3f s, "
      "bare sherpa-onnx calls %.3f s\n",
      rounds, speech::median(engine), speech::median(bare));
  std::printf("real-time factor (detector + write-down): %.4f\n", speech::median(engine) / speech::kAudioSeconds);
  std::printf("engine layer time over bare sherpa-onnx calls: %.3f (ratio, 1.0 = no overhead)\n",
              speech::median(ratios));
  return 0;
}

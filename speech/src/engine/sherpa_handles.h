// Owning handles for sherpa-onnx objects: each one is destroyed through the
// library's own destroy call when its handle goes.
#pragma once

#include <memory>

#include "engine/sherpa_c_api.h"

namespace speech {

// Frees sherpa-onnx objects when the unique_ptr that owns them goes. Overload resolution on the
// pointer type picks the destroy call, so one deleter serves the handles for recognisers, streams,
// detectors and segments. unique_ptr skips its deleter for null, so the result of a failed create
// call can be wrapped directly and tested afterwards.
struct SherpaDeleter {
  void operator()(const SherpaOnnxOnlineRecognizer* p) const { SherpaOnnxDestroyOnlineRecognizer(p); }
  void operator()(const SherpaOnnxOnlineStream* p) const { SherpaOnnxDestroyOnlineStream(p); }
  void operator()(const SherpaOnnxOfflineRecognizer* p) const { SherpaOnnxDestroyOfflineRecognizer(p); }
  void operator()(const SherpaOnnxOfflineStream* p) const { SherpaOnnxDestroyOfflineStream(p); }
  void operator()(const SherpaOnnxVoiceActivityDetector* p) const { SherpaOnnxDestroyVoiceActivityDetector(p); }
  void operator()(const SherpaOnnxSpeechSegment* p) const { SherpaOnnxDestroySpeechSegment(p); }
};

using OnlineRecognizerHandle = std::unique_ptr<const SherpaOnnxOnlineRecognizer, SherpaDeleter>;
using OnlineStreamHandle = std::unique_ptr<const SherpaOnnxOnlineStream, SherpaDeleter>;
using OfflineRecognizerHandle = std::unique_ptr<const SherpaOnnxOfflineRecognizer, SherpaDeleter>;
using OfflineStreamHandle = std::unique_ptr<const SherpaOnnxOfflineStream, SherpaDeleter>;
using VadHandle = std::unique_ptr<const SherpaOnnxVoiceActivityDetector, SherpaDeleter>;
using SpeechSegmentHandle = std::unique_ptr<const SherpaOnnxSpeechSegment, SherpaDeleter>;

// The JSON texts of results, freed by their own calls.
struct OnlineJsonDeleter {
  // Online and offline results are both const char*, so overloads could not tell them apart; a
  // separate deleter type for each keeps a text from reaching the wrong destroy call.
  void operator()(const char* p) const { SherpaOnnxDestroyOnlineStreamResultJson(p); }
};
struct OfflineJsonDeleter {
  void operator()(const char* p) const { SherpaOnnxDestroyOfflineStreamResultJson(p); }
};
using OnlineResultJson = std::unique_ptr<const char, OnlineJsonDeleter>;
using OfflineResultJson = std::unique_ptr<const char, OfflineJsonDeleter>;

}  // namespace speech

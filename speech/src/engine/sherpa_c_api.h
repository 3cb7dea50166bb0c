// The part of sherpa-onnx's C interface (2.0.3) that the engine calls. The
// library ships no header, so the layouts below follow its public C header;
// the size checks at the end catch a mismatch with the binary's ABI.
// Every config must be zero-initialised before use: the library reads all of
// it, and a dirty tail crashes it.
#pragma once

#include <cstdint>

extern "C" {

// Declares the C structs and functions through which a config is filled, an object created from
// it, float audio fed and a result read. The configs nest smaller structs by value, so one changed
// member shifts whatever follows it in the enclosing config. Recognisers, streams and detectors
// are opaque: code holds them by pointer, and what a create call returns goes back through the
// matching destroy call. Audio takes three paths: a streaming recogniser decodes it in steps, an
// offline one decodes a stream as a whole, and a detector cuts it into speech segments.
const char *SherpaOnnxGetVersionStr();

// ---- shared pieces ----

struct SherpaOnnxFeatureConfig {
  // The accept calls for recogniser streams take a rate as well; create_streaming_recognizer and
  // offline_base put kSampleRate here and the stream code passes the same constant, so features
  // and audio agree.
  int32_t sample_rate;
  int32_t feature_dim;
};

struct SherpaOnnxHomophoneReplacerConfig {
  const char *dict_dir;
  const char *lexicon;
  const char *rule_fsts;
};

// ---- streaming (online) recogniser ----

struct SherpaOnnxOnlineTransducerModelConfig {
  const char *encoder;
  const char *decoder;
  const char *joiner;
};

struct SherpaOnnxOnlineParaformerModelConfig {
  const char *encoder;
  const char *decoder;
};

struct SherpaOnnxOnlineSingleModelConfig {
  const char *model;
};

struct SherpaOnnxOnlineModelConfig {
  SherpaOnnxOnlineTransducerModelConfig transducer;
  SherpaOnnxOnlineParaformerModelConfig paraformer;
  SherpaOnnxOnlineSingleModelConfig zipformer2_ctc;
  const char *tokens;
  int32_t num_threads;
  const char *provider;
  int32_t debug;
  const char *model_type;
  const char *modeling_unit;
  const char *bpe_vocab;
  const char *tokens_buf;
  int32_t tokens_buf_size;
  SherpaOnnxOnlineSingleModelConfig nemo_ctc;
  SherpaOnnxOnlineSingleModelConfig t_one_ctc;
};

struct SherpaOnnxOnlineCtcFstDecoderConfig {
  const char *graph;
  int32_t max_active;
};

struct SherpaOnnxOnlineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOnlineModelConfig model_config;
  const char *decoding_method;
  int32_t max_active_paths;
  // With 0, as create_streaming_recognizer sets it, endpoint detection is off and the three rule
  // values below have no effect.
  int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char *hotwords_file;
  float hotwords_score;
  SherpaOnnxOnlineCtcFstDecoderConfig ctc_fst_decoder_config;
  const char *rule_fsts;
  const char *rule_fars;
  float blank_penalty;
  const char *hotwords_buf;
  int32_t hotwords_buf_size;
  SherpaOnnxHomophoneReplacerConfig hr;
};

struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;

// Returns null when creation fails, which create_streaming_recognizer tests before it uses the
// result. The strings in the config are borrowed pointers and must live at least until this call
// returns.
const SherpaOnnxOnlineRecognizer *SherpaOnnxCreateOnlineRecognizer(const SherpaOnnxOnlineRecognizerConfig *config);
void SherpaOnnxDestroyOnlineRecognizer(const SherpaOnnxOnlineRecognizer *recognizer);
const SherpaOnnxOnlineStream *SherpaOnnxCreateOnlineStream(const SherpaOnnxOnlineRecognizer *recognizer);
void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream *stream);
// The samples are mono floats in the range -1 to 1, and n counts samples, not bytes.
void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream *stream, int32_t sample_rate,
                                          const float *samples, int32_t n);
// Non-zero while enough audio is buffered for another decode step. SherpaOnnxDecodeOnlineStream
// may only be called when this says so, which is why OnlineStream::decode tests it before each
// step.
int32_t SherpaOnnxIsOnlineStreamReady(const SherpaOnnxOnlineRecognizer *recognizer,
                                      const SherpaOnnxOnlineStream *stream);
void SherpaOnnxDecodeOnlineStream(const SherpaOnnxOnlineRecognizer *recognizer, const SherpaOnnxOnlineStream *stream);
// The caller owns the returned text and gives it back through
// SherpaOnnxDestroyOnlineStreamResultJson, not free or delete.
const char *SherpaOnnxGetOnlineStreamResultAsJson(const SherpaOnnxOnlineRecognizer *recognizer,
                                                  const SherpaOnnxOnlineStream *stream);
void SherpaOnnxDestroyOnlineStreamResultJson(const char *s);

// ---- offline recognisers ----

struct SherpaOnnxOfflineTransducerModelConfig {
  const char *encoder;
  const char *decoder;
  const char *joiner;
};

struct SherpaOnnxOfflineSingleModelConfig {
  const char *model;
};

struct SherpaOnnxOfflineWhisperModelConfig {
  const char *encoder;
  const char *decoder;
  const char *language;
  const char *task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};

struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char *model;
  const char *language;
  int32_t use_itn;
};

struct SherpaOnnxOfflineMoonshineModelConfig {
  const char *preprocessor;
  const char *encoder;
  const char *uncached_decoder;
  const char *cached_decoder;
  const char *merged_decoder;
};

struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char *encoder;
  const char *decoder;
};

struct SherpaOnnxOfflineCanaryModelConfig {
  const char *encoder;
  const char *decoder;
  const char *src_lang;
  const char *tgt_lang;
  int32_t use_pnc;
};

struct SherpaOnnxOfflineFunASRNanoModelConfig {
  const char *encoder_adaptor;
  const char *llm;
  const char *embedding;
  const char *tokenizer;
  const char *system_prompt;
  const char *user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char *language;
  int32_t itn;
  const char *hotwords;
};

struct SherpaOnnxOfflineQwen3ASRModelConfig {
  const char *conv_frontend;
  const char *encoder;
  const char *decoder;
  const char *tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char *hotwords;
};

struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char *encoder;
  const char *decoder;
  const char *language;
  int32_t use_punct;
  int32_t use_itn;
};

struct SherpaOnnxOfflineModelConfig {
  // One model family is chosen by filling its paths and leaving the others null:
  // create_aed_recogniser fills fire_red_asr, create_english_recogniser fills this member.
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineSingleModelConfig paraformer;
  SherpaOnnxOfflineSingleModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineSingleModelConfig tdnn;
  const char *tokens;
  int32_t num_threads;
  // Here debug directly follows num_threads, so the two integers share 8 bytes without padding; in
  // the online model config provider stands between them.
  int32_t debug;
  const char *provider;
  const char *model_type;
  const char *modeling_unit;
  const char *bpe_vocab;
  const char *telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineSingleModelConfig dolphin;
  SherpaOnnxOfflineSingleModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineSingleModelConfig wenet_ctc;
  SherpaOnnxOfflineSingleModelConfig omnilingual;
  SherpaOnnxOfflineSingleModelConfig medasr;
  SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
  SherpaOnnxOfflineSingleModelConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct SherpaOnnxOfflineLMConfig {
  const char *model;
  float scale;
};

struct SherpaOnnxOfflineCtcFstDecoderConfig {
  const char *graph;
  int32_t max_active;
};

struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  // With 8-byte pointers feat_config takes 8 bytes and model_config 504, so this member starts at
  // offset 512 and decoding_method at 528.
  SherpaOnnxOfflineLMConfig lm_config;
  const char *decoding_method;
  int32_t max_active_paths;
  const char *hotwords_file;
  float hotwords_score;
  const char *rule_fsts;
  const char *rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
  SherpaOnnxOfflineCtcFstDecoderConfig ctc_fst_decoder_config;
};

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

const SherpaOnnxOfflineRecognizer *SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig *config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer *recognizer);
const SherpaOnnxOfflineStream *SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer *recognizer);
// Hotwords given here belong to this one stream, so SherpaOfflineRecogniser::decode can change
// them per call without building a new recogniser.
const SherpaOnnxOfflineStream *SherpaOnnxCreateOfflineStreamWithHotwords(const SherpaOnnxOfflineRecognizer *recognizer,
                                                                         const char *hotwords);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream *stream);
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream *stream, int32_t sample_rate, const float *samples,
                                     int32_t n);
// There is no readiness test on this side: the whole audio goes in first, then one call decodes
// it.
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer *recognizer,
                                   const SherpaOnnxOfflineStream *stream);
const char *SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream *stream);
void SherpaOnnxDestroyOfflineStreamResultJson(const char *s);

// ---- voice-activity detection ----

struct SherpaOnnxSileroVadModelConfig {
  const char *model;
  float threshold;
  // The durations in this struct are in seconds, while window_size is in samples: 512 samples at
  // 16000 Hz are 32 ms.
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};

// The second detector model, which the engine leaves unset.
struct SherpaOnnxTenVadModelConfig {
  const char *model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};

struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char *provider;
  int32_t debug;
  SherpaOnnxTenVadModelConfig ten_vad;
};

struct SherpaOnnxSpeechSegment {
  // Position of the segment's first sample, counted in samples and not in seconds: at 16000 Hz,
  // 48000 means 3 seconds in.
  int64_t start;
  float *samples;
  int32_t n;
};

struct SherpaOnnxVoiceActivityDetector;

const SherpaOnnxVoiceActivityDetector *SherpaOnnxCreateVoiceActivityDetector(const SherpaOnnxVadModelConfig *config,
                                                                             float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector *p);
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector *p, const float *samples,
                                                   int32_t n);
// Non-zero when no finished segment is queued; test it before Front or Pop, which need one.
int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector *p);
int32_t SherpaOnnxVoiceActivityDetectorDetected(const SherpaOnnxVoiceActivityDetector *p);
void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector *p);
// Does not remove the segment from the queue, so a loop goes Empty, Front, Pop. The returned
// segment must go to SherpaOnnxDestroySpeechSegment; Pop does not do that.
const SherpaOnnxSpeechSegment *SherpaOnnxVoiceActivityDetectorFront(const SherpaOnnxVoiceActivityDetector *p);
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment *p);
// Closes a segment still open at the end of the audio, so that speech without trailing silence
// also reaches the queue.
void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector *p);
void SherpaOnnxVoiceActivityDetectorReset(const SherpaOnnxVoiceActivityDetector *p);

}  // extern "C"

// The layouts of the 2.0.3 binary.
static_assert(sizeof(SherpaOnnxOnlineRecognizerConfig) == 272);
// The figures assume 8-byte pointers, so a 32-bit build stops here. They compare total size alone:
// swapping two pointers keeps 624, so member order has to be kept by hand.
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 624);
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88);
static_assert(sizeof(SherpaOnnxSpeechSegment) == 24);

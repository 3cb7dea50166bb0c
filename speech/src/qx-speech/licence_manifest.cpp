/*
 * Keeps the licence list as JSON text inside the program and parses it when asked. The text is one
 * array with an object per component, and every object has the same seven keys; `kind` is either
 * "model" or "library", and `file` names the licence text that goes with the entry. The compiler
 * sees only a string, so a slip in the JSON shows up at run time, when the parse fails. Nothing is
 * cached: each call reads the text again and hands the caller a value of its own.
 */
#include "qx-speech/licence_manifest.h"

#include <string_view>

namespace speech {
namespace {

// One entry per line; the licence texts themselves ship as the named files.
constexpr std::string_view kManifest = R"json([
{"name":"FireRedASR2-AED","version":"int8 export 2026-02-26","license":"Apache-2.0","url":"https://github.com/FireRedTeam/FireRedASR","kind":"model","notice":"FireRedASR2-AED speech recognition model by the FireRed team, converted to ONNX with int8 weights; used under the Apache License 2.0.","file":"Apache-2.0.txt"},
{"name":"Parakeet TDT 0.6B v2","version":"int8 export (2025-08)","license":"CC-BY-4.0","url":"https://huggingface.co/nvidia/parakeet-tdt-0.6b-v2","kind":"model","notice":"Parakeet TDT 0.6B v2 English speech recognition model by NVIDIA, exported to ONNX with int8 weights; licensed under Creative Commons Attribution 4.0 International.","file":"CC-BY-4.0.txt"},
{"name":"Silero VAD","version":"v5","license":"MIT","url":"https://github.com/snakers4/silero-vad","kind":"model","notice":"Silero VAD voice activity detector, Copyright (c) 2020-present Silero Team; licensed under the MIT License.","file":"MIT-silero-vad.txt"},
{"name":"X-ASR zh-en streaming zipformer (160 ms, punctuation)","version":"int8 export 2026-06-05","license":"Apache-2.0","url":"https://k2-fsa.github.io/sherpa/onnx/pretrained_models/index.html","kind":"model","notice":"Bilingual Chinese and English streaming zipformer transducer with 160 ms chunks and punctuation, exported to ONNX with int8 weights; used under the Apache License 2.0.","file":"Apache-2.0.txt"},
{"name":"sherpa-onnx","version":"2.0.3","license":"Apache-2.0","url":"https://github.com/k2-fsa/sherpa-onnx","kind":"library","notice":"sherpa-onnx speech recognition toolkit, Copyright (c) 2022-2026 Xiaomi Corporation and the k2-fsa contributors; licensed under the Apache License 2.0.","file":"Apache-2.0.txt"},
{"name":"ONNX Runtime","version":"1.28.2 (CPU)","license":"MIT","url":"https://onnxruntime.ai","kind":"library","notice":"ONNX Runtime, Copyright (c) Microsoft Corporation; licensed under the MIT License.","file":"MIT-onnxruntime.txt"},
{"name":"ONNX Runtime third-party components","version":"as bundled with ONNX Runtime 1.28.2","license":"MIT, BSD-3-Clause, Apache-2.0, MPL-2.0 and others (each with its text in the file)","url":"https://github.com/microsoft/onnxruntime/blob/main/ThirdPartyNotices.txt","kind":"library","notice":"ONNX Runtime includes components from other projects (among them onnx, protobuf, abseil, RE2 and cpuinfo), each under its own licence as listed in the notices file.","file":"ThirdPartyNotices-onnxruntime.txt"},
{"name":"kaldi-native-fbank, kaldi-decoder, kaldifst","version":"as bundled with sherpa-onnx 2.0.3","license":"Apache-2.0","url":"https://github.com/csukuangfj/kaldi-native-fbank","kind":"library","notice":"Feature extraction, decoding and FST helpers from the k2-fsa project, Copyright (c) Xiaomi Corporation; licensed under the Apache License 2.0.","file":"Apache-2.0.txt"},
{"name":"OpenFst","version":"1.7.2","license":"Apache-2.0","url":"https://www.openfst.org","kind":"library","notice":"OpenFst finite-state transducer library, Copyright Google LLC and contributors; licensed under the Apache License 2.0.","file":"Apache-2.0.txt"},
{"name":"SentencePiece","version":"as bundled with sherpa-onnx 2.0.3","license":"Apache-2.0","url":"https://github.com/google/sentencepiece","kind":"library","notice":"SentencePiece tokenizer (through simple-sentencepiece), Copyright Google LLC; licensed under the Apache License 2.0.","file":"Apache-2.0.txt"},
{"name":"KISS FFT","version":"febd4ca (131.1.0)","license":"BSD-3-Clause","url":"https://github.com/mborgerding/kissfft","kind":"library","notice":"KISS FFT, Copyright (c) 2003-2010 Mark Borgerding and contributors; licensed under the BSD 3-Clause License.","file":"BSD-3-Clause-kissfft.txt"},
{"name":"utf8proc","version":"2.12.0","license":"MIT","url":"https://github.com/JuliaStrings/utf8proc","kind":"library","notice":"utf8proc Unicode library, Copyright (c) 2014-2021 Steven G. Johnson, Jiahao Chen, Tony Kelman, Jonas Fonseca and contributors, and Copyright (c) 2009 Public Software Group e. V., Berlin; licensed under the MIT License.","file":"MIT-utf8proc.md"}
]
)json";

}  // namespace

// When the list is edited, every object but the last needs a comma after it. Quotes and
// parentheses can stand in the raw string as they are, as in "1.28.2 (CPU)", since only the
// closing parenthesis followed by json and a quote ends it; a backslash reaches the JSON reader
// unchanged and starts an escape there.
common::json::Value licence_manifest() {
  // The array is read as a whole: one missing comma loses the entire list, not just the entry
  // beside it.
  auto value = common::json::read(kManifest);
  // The parsed value is moved out, which spares a copy of the whole array. On failure the reader's
  // error is dropped and the caller gets JSON null, which differs from an empty array: null means
  // the text could not be read, not that there are no components.
  return value ? std::move(*value) : common::json::Value(nullptr);
}

}  // namespace speech

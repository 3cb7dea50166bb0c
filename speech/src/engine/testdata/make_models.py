#!/usr/bin/env python3
"""Writes a complete speech-model set of tiny random-weight models.

The models honour the input and output layouts and the metadata that
sherpa-onnx's loaders read for each recogniser kind the engine loads, so the
real library loads and decodes them; what they write is noise. Usage:

    make_models.py OUT_DIR SILERO_VAD_ONNX
"""
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

AED_DIR = "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26"
ENGLISH_DIR = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8"
STREAMING_DIR = "sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05"
FEATURES = 80
BIG = 1 << 30

rng = np.random.default_rng(20260226)


def weights(name, *shape, scale=0.5):
    return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)


def ints(name, values):
    return numpy_helper.from_array(np.array(values, dtype=np.int64), name)


def floats(name, values):
    return numpy_helper.from_array(np.array(values, dtype=np.float32), name)


def tensor(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def save(path, nodes, inputs, outputs, initializers, metadata=None):
    graph = helper.make_graph(nodes, os.path.basename(path), inputs, outputs, initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def write_tokens(path, tokens):
    with open(path, "w", encoding="utf-8") as out:
        for i, token in enumerate(tokens):
            out.write(f"{token} {i}\n")


def strided(name, source, axis, step, out):
    """Slice `source` along `axis` taking every `step`-th frame."""
    return [
        helper.make_node("Slice", [source, f"{name}_s", f"{name}_e", f"{name}_a", f"{name}_p"], [out]),
    ], [ints(f"{name}_s", [0]), ints(f"{name}_e", [BIG]), ints(f"{name}_a", [axis]), ints(f"{name}_p", [step])]


# ---- AED (FireRed ASR): encoder gives cross K/V, decoder steps over tokens ----

AED_TOKENS = ["<blank>", "<sos>", "<eos>", "<unk>", "<sil>", "hello", "world", "HELLO", "the", "speech",
              "model", "is", "a", "test", "and", "of", "to", "in", "it", "你", "好"]


def aed_bias(vocab):
    """Keeps the end token rare so that segments write down to a few words."""
    bias = np.zeros(vocab, dtype=np.float32)
    bias[2] = -4.0
    return bias


def make_aed(out_dir):
    layers, heads, head_dim, max_len = 1, 1, 4, 64
    vocab = len(AED_TOKENS)
    meta = {
        "num_decoder_layers": layers, "num_head": heads, "head_dim": head_dim,
        "sos": 1, "eos": 2, "max_len": max_len,
        "cmvn_mean": ",".join(["0"] * FEATURES), "cmvn_inv_stddev": ",".join(["0.1"] * FEATURES),
    }
    nodes, inits = strided("sub", "features", 1, 4, "frames")
    for kv in ("k", "v"):
        nodes += [helper.make_node("MatMul", ["frames", f"w_{kv}"], [f"proj_{kv}"]),
                  helper.make_node("Unsqueeze", [f"proj_{kv}", "axis0"], [f"n_layer_cross_{kv}"])]
        inits.append(weights(f"w_{kv}", FEATURES, heads * head_dim, scale=0.05))
    inits.append(ints("axis0", [0]))
    save(os.path.join(out_dir, "encoder.int8.onnx"), nodes,
         [tensor("features", TensorProto.FLOAT, [1, "T", FEATURES]),
          tensor("features_length", TensorProto.INT64, [1])],
         [tensor("n_layer_cross_k", TensorProto.FLOAT, [layers, 1, "T2", heads * head_dim]),
          tensor("n_layer_cross_v", TensorProto.FLOAT, [layers, 1, "T2", heads * head_dim])],
         inits, meta)

    cache = [layers, 1, max_len, heads, head_dim]
    cross = [layers, 1, "T2", heads * head_dim]
    nodes = [
        helper.make_node("Gather", ["embed", "tokens"], ["by_token"]),
        helper.make_node("ReduceMean", ["n_layer_cross_k"], ["audio"], keepdims=0),
        helper.make_node("Mul", ["audio", "audio_weights"], ["by_audio"]),
        helper.make_node("Cast", ["offset"], ["offset_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["offset_f", "offset_weights"], ["by_offset"]),
        helper.make_node("Add", ["by_token", "by_audio"], ["partial"]),
        helper.make_node("Add", ["partial", "by_offset"], ["unbiased"]),
        helper.make_node("Add", ["unbiased", "bias"], ["logits"]),
        helper.make_node("Identity", ["in_n_layer_self_k_cache"], ["out_n_layer_self_k_cache"]),
        helper.make_node("Identity", ["in_n_layer_self_v_cache"], ["out_n_layer_self_v_cache"]),
    ]
    save(os.path.join(out_dir, "decoder.int8.onnx"), nodes,
         [tensor("tokens", TensorProto.INT64, [1, 1]),
          tensor("in_n_layer_self_k_cache", TensorProto.FLOAT, cache),
          tensor("in_n_layer_self_v_cache", TensorProto.FLOAT, cache),
          tensor("n_layer_cross_k", TensorProto.FLOAT, cross),
          tensor("n_layer_cross_v", TensorProto.FLOAT, cross),
          tensor("offset", TensorProto.INT64, [1])],
         [tensor("logits", TensorProto.FLOAT, [1, 1, vocab]),
          tensor("out_n_layer_self_k_cache", TensorProto.FLOAT, cache),
          tensor("out_n_layer_self_v_cache", TensorProto.FLOAT, cache)],
         [weights("embed", vocab, vocab, scale=1.0), weights("audio_weights", vocab, scale=2.0),
          weights("offset_weights", vocab, scale=0.3), numpy_helper.from_array(aed_bias(vocab), "bias")])
    write_tokens(os.path.join(out_dir, "tokens.txt"), AED_TOKENS)


# ---- English (NeMo TDT transducer): blank last, durations after the vocabulary ----

LETTERS = [chr(c) for c in range(ord("a"), ord("z") + 1)]
ENGLISH_TOKENS = (["<unk>", "\u2581"] + LETTERS + ["\u2581" + c for c in LETTERS] +
                  ["\u2581the", "\u2581he", "ll", "\u2581hello", "\u2581world", "er", "ing", "'", "-",
                   "\u2581G", "P", "T"] + ["<blk>"])
DURATIONS = 5


def make_english(out_dir):
    vocab = len(ENGLISH_TOKENS)
    dim, hidden, layers = 16, 8, 1
    meta = {"vocab_size": vocab - 1, "subsampling_factor": 8, "normalize_type": "per_feature",
            "pred_rnn_layers": layers, "pred_hidden": hidden,
            "url": "https://example.invalid/parakeet-tdt-random"}
    nodes, inits = strided("sub", "audio_signal", 2, 8, "frames")
    nodes += [helper.make_node("Transpose", ["frames"], ["frames_t"], perm=[0, 2, 1]),
              helper.make_node("MatMul", ["frames_t", "w_enc"], ["proj"]),
              helper.make_node("Tanh", ["proj"], ["act"]),
              helper.make_node("Transpose", ["act"], ["outputs"], perm=[0, 2, 1]),
              helper.make_node("Add", ["length", "seven"], ["rounded"]),
              helper.make_node("Div", ["rounded", "eight"], ["encoded_lengths"])]
    inits += [weights("w_enc", FEATURES, dim, scale=0.05), ints("seven", [7]), ints("eight", [8])]
    save(os.path.join(out_dir, "encoder.int8.onnx"), nodes,
         [tensor("audio_signal", TensorProto.FLOAT, [1, FEATURES, "T"]),
          tensor("length", TensorProto.INT64, [1])],
         [tensor("outputs", TensorProto.FLOAT, [1, dim, "T2"]),
          tensor("encoded_lengths", TensorProto.INT64, [1])],
         inits, meta)

    state = [layers, 1, hidden]
    nodes = [helper.make_node("Gather", ["embed", "targets"], ["embedded"]),
             helper.make_node("Transpose", ["embedded"], ["decoder_output"], perm=[0, 2, 1]),
             helper.make_node("Identity", ["target_length"], ["target_length_out"]),
             helper.make_node("Identity", ["states_in_0"], ["states_out_0"]),
             helper.make_node("Identity", ["states_in_1"], ["states_out_1"])]
    save(os.path.join(out_dir, "decoder.int8.onnx"), nodes,
         [tensor("targets", TensorProto.INT32, [1, 1]), tensor("target_length", TensorProto.INT32, [1]),
          tensor("states_in_0", TensorProto.FLOAT, state), tensor("states_in_1", TensorProto.FLOAT, state)],
         [tensor("decoder_output", TensorProto.FLOAT, [1, hidden, 1]),
          tensor("target_length_out", TensorProto.INT32, [1]),
          tensor("states_out_0", TensorProto.FLOAT, state), tensor("states_out_1", TensorProto.FLOAT, state)],
         [weights("embed", vocab, hidden)])

    outputs = vocab + DURATIONS
    w_enc = rng.standard_normal((dim, outputs)).astype(np.float32)
    w_dec = rng.standard_normal((hidden, outputs)).astype(np.float32) * 0.5
    bias = np.zeros(outputs, dtype=np.float32)
    # Durations never depend on the input and always advance one frame, so
    # every hypothesis reaches the end of the audio.
    w_enc[:, vocab:] = 0
    w_dec[:, vocab:] = 0
    bias[vocab + 1] = 10.0
    bias[vocab - 1] = 1.0
    nodes = [helper.make_node("Reshape", ["encoder_outputs", "flat"], ["enc"]),
             helper.make_node("Reshape", ["decoder_outputs", "flat"], ["dec"]),
             helper.make_node("MatMul", ["enc", "w_enc"], ["from_enc"]),
             helper.make_node("MatMul", ["dec", "w_dec"], ["from_dec"]),
             helper.make_node("Add", ["from_enc", "from_dec"], ["sum"]),
             helper.make_node("Add", ["sum", "bias"], ["biased"]),
             helper.make_node("Reshape", ["biased", "logit_shape"], ["logits"])]
    save(os.path.join(out_dir, "joiner.int8.onnx"), nodes,
         [tensor("encoder_outputs", TensorProto.FLOAT, [1, dim, 1]),
          tensor("decoder_outputs", TensorProto.FLOAT, [1, hidden, 1])],
         [tensor("logits", TensorProto.FLOAT, [1, 1, 1, outputs])],
         [ints("flat", [1, -1]), numpy_helper.from_array(w_enc, "w_enc"), numpy_helper.from_array(w_dec, "w_dec"),
          numpy_helper.from_array(bias, "bias"), ints("logit_shape", [1, 1, 1, outputs])])
    write_tokens(os.path.join(out_dir, "tokens.txt"), ENGLISH_TOKENS)


# ---- Streaming transducer (LSTM layout): chunked encoder with carried states ----

STREAMING_TOKENS = ["<blk>", "<unk>", "\u2581hello", "\u2581world", "\u2581the", "\u2581speech", "ing", "s",
                    "，", "。", "你", "好", "世", "界"]


def make_streaming(out_dir):
    vocab = len(STREAMING_TOKENS)
    dim, hidden = 16, 8
    meta = {"model_type": "lstm", "num_encoder_layers": 1, "T": 39, "decode_chunk_len": 32,
            "rnn_hidden_size": hidden, "d_model": hidden}
    nodes, inits = strided("sub", "x", 1, 4, "frames")
    nodes += [helper.make_node("MatMul", ["frames", "w_enc"], ["proj"]),
              helper.make_node("Tanh", ["proj"], ["encoder_out"]),
              helper.make_node("Identity", ["h"], ["next_h"]),
              helper.make_node("Identity", ["c"], ["next_c"])]
    inits.append(weights("w_enc", FEATURES, dim, scale=0.05))
    save(os.path.join(out_dir, "encoder.int8.onnx"), nodes,
         [tensor("x", TensorProto.FLOAT, ["N", 39, FEATURES]), tensor("h", TensorProto.FLOAT, [1, "N", hidden]),
          tensor("c", TensorProto.FLOAT, [1, "N", hidden])],
         [tensor("encoder_out", TensorProto.FLOAT, ["N", "T2", dim]),
          tensor("next_h", TensorProto.FLOAT, [1, "N", hidden]),
          tensor("next_c", TensorProto.FLOAT, [1, "N", hidden])],
         inits, meta)

    nodes = [helper.make_node("Gather", ["embed", "y"], ["embedded"]),
             helper.make_node("ReduceMean", ["embedded"], ["decoder_out"], axes=[1], keepdims=0)]
    save(os.path.join(out_dir, "decoder.onnx"), nodes,
         [tensor("y", TensorProto.INT64, ["N", 2])], [tensor("decoder_out", TensorProto.FLOAT, ["N", dim])],
         [weights("embed", vocab, dim)], {"vocab_size": vocab, "context_size": 2})

    bias = np.zeros(vocab, dtype=np.float32)
    bias[0] = 1.5
    nodes = [helper.make_node("Add", ["encoder_out", "decoder_out"], ["sum"]),
             helper.make_node("Tanh", ["sum"], ["act"]),
             helper.make_node("MatMul", ["act", "w_out"], ["raw"]),
             helper.make_node("Add", ["raw", "bias"], ["logit"])]
    save(os.path.join(out_dir, "joiner.int8.onnx"), nodes,
         [tensor("encoder_out", TensorProto.FLOAT, ["N", dim]), tensor("decoder_out", TensorProto.FLOAT, ["N", dim])],
         [tensor("logit", TensorProto.FLOAT, ["N", vocab])],
         [weights("w_out", dim, vocab, scale=2.0), numpy_helper.from_array(bias, "bias")],
         {"joiner_dim": dim})
    write_tokens(os.path.join(out_dir, "tokens.txt"), STREAMING_TOKENS)


def main():
    out, vad = sys.argv[1], sys.argv[2]
    for directory, make in ((AED_DIR, make_aed), (ENGLISH_DIR, make_english), (STREAMING_DIR, make_streaming)):
        path = os.path.join(out, directory)
        os.makedirs(path, exist_ok=True)
        make(path)
    shutil.copyfile(vad, os.path.join(out, "silero_vad.onnx"))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the built-in manifests of the test program qx-speech-testset: the
current set "zh-en-2026-12" describes the generated model set as it is, and
the previous set "zh-en-2026-11" the same set without the streaming model, so a
data root can hold either kind of engine.

usage: make_test_program_manifests.py MODELS_DIR TEMPLATE_CPP OUT_CPP
"""
import hashlib
import json
import os
import sys

STREAMING_DIR = "sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05"
NO_DIGEST = "0" * 64


def files_of(models):
    found = []
    for folder, _, names in os.walk(models):
        for name in names:
            if name.startswith("."):
                continue
            path = os.path.join(folder, name)
            found.append(os.path.relpath(path, models).replace(os.sep, "/"))
    return sorted(found)


def entry(models, relative, set_name):
    with open(os.path.join(models, relative), "rb") as f:
        data = f.read()
    digest = hashlib.sha256(data).hexdigest()
    part = {"name": relative.replace("/", "_") + ".gz", "offset": 0, "size": len(data), "sha256": digest,
            "packed": len(data), "packed_sha256": NO_DIGEST, "set": set_name}
    return {"path": relative, "size": len(data), "sha256": digest, "parts": [part]}


def manifest(models, set_name, paths):
    files = [entry(models, p, set_name) for p in paths]
    size = sum(f["size"] for f in files)
    return {"set": set_name, "created": "2026-11-27T23:42:20Z", "size": size, "packed": size, "files": files,
            "licenses": []}


def main():
    models, template, out = sys.argv[1:4]
    paths = files_of(models)
    current = manifest(models, "zh-en-2026-12", paths)
    previous = manifest(models, "zh-en-2026-11", [p for p in paths if not p.startswith(STREAMING_DIR + "/")])
    with open(template, encoding="utf-8") as f:
        text = f.read()
    text = text.replace("@QX_SPEECH_MANIFEST_TEXT@", json.dumps(current, indent=2))
    text = text.replace("@QX_SPEECH_PREVIOUS_MANIFEST_TEXT@", json.dumps(previous, indent=2))
    text = text.replace("@QX_SPEECH_BASE_URL@", "http://127.0.0.1:9/")
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


main()

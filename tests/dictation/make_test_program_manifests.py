#!/usr/bin/env python3
"""Writes the built-in manifests of the test program qx-speech-testset: the
current set "zh-en-2026-12" describes the generated model set as it is, and
the previous set "zh-en-2026-11" the same set without the streaming model, so a
data root can hold either kind of engine. Also writes each file's one gzip part
under SERVER_DIR/<set>/, as the fake download server serves them (not for a
SERVER_DIR of "-"). With --replace, the manifests describe the file PATH with
its first OLD replaced by NEW, as a test makes it in its copy of the set.

usage: make_test_program_manifests.py MODELS_DIR TEMPLATE_CPP OUT_CPP SERVER_DIR [--replace PATH OLD NEW]
"""
import gzip
import hashlib
import json
import os
import sys

STREAMING_DIR = "sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05"


def files_of(models):
    found = []
    for folder, _, names in os.walk(models):
        for name in names:
            if name.startswith("."):
                continue
            path = os.path.join(folder, name)
            found.append(os.path.relpath(path, models).replace(os.sep, "/"))
    return sorted(found)


def entry(models, relative, set_name, server, replace):
    with open(os.path.join(models, relative), "rb") as f:
        data = f.read()
    if replace and replace[0] == relative:
        assert replace[1] in data, "%s holds no %r" % (relative, replace[1])
        data = data.replace(replace[1], replace[2], 1)
    digest = hashlib.sha256(data).hexdigest()
    name = relative.replace("/", "_") + ".gz"
    packed = gzip.compress(data, mtime=0)
    if server != "-":
        os.makedirs(os.path.join(server, set_name), exist_ok=True)
        with open(os.path.join(server, set_name, name), "wb") as f:
            f.write(packed)
    part = {"name": name, "offset": 0, "size": len(data), "sha256": digest, "packed": len(packed),
            "packed_sha256": hashlib.sha256(packed).hexdigest(), "set": set_name}
    return {"path": relative, "size": len(data), "sha256": digest, "parts": [part]}


def manifest(models, set_name, paths, server, replace):
    files = [entry(models, p, set_name, server, replace) for p in paths]
    size = sum(f["size"] for f in files)
    packed = sum(f["parts"][0]["packed"] for f in files)
    return {"set": set_name, "created": "2026-11-27T23:42:20Z", "size": size, "packed": packed, "files": files,
            "licenses": []}


def main():
    models, template, out, server = sys.argv[1:5]
    replace = None
    if sys.argv[5:6] == ["--replace"]:
        path, old, new = sys.argv[6:9]
        replace = (path, old.encode(), new.encode())
    paths = files_of(models)
    current = manifest(models, "zh-en-2026-12", paths, server, replace)
    previous = manifest(models, "zh-en-2026-11", [p for p in paths if not p.startswith(STREAMING_DIR + "/")],
                        server, replace)
    with open(template, encoding="utf-8") as f:
        text = f.read()
    text = text.replace("@QX_SPEECH_MANIFEST_TEXT@", json.dumps(current, indent=2))
    text = text.replace("@QX_SPEECH_PREVIOUS_MANIFEST_TEXT@", json.dumps(previous, indent=2))
    text = text.replace("@QX_SPEECH_BASE_URL@", "http://127.0.0.1:9/")
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


main()

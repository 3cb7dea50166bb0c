#!/usr/bin/env python3
"""End-to-end checks of model files whose content changed while their stamps
(length, times, inode) stayed as the verification record has them, through
qx-speech-testset over a copy of the generated model set and the fake download
server serving its parts: the service never hands such a file to the
recognition library twice, names it, and a download repairs it.

usage: damaged_models_e2e.py QX_SPEECH_TESTSET MODELS_DIR SERVER_DIR MODEL_SERVER_JS NODE
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import qx_session  # noqa: E402

QX, MODELS, SERVER_DIR, SERVER_JS, NODE = sys.argv[1:6]
SET = "zh-en-2026-12"
ENGLISH_TOKENS = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/tokens.txt"
STREAMING_TOKENS = "sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05/tokens.txt"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Server:
    """The fake download server over the generated set's parts."""

    def __init__(self, log):
        self.log = log
        self.p = subprocess.Popen([NODE, SERVER_JS, "--dir", SERVER_DIR, "--log", log], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.url = "http://127.0.0.1:%s/" % self.p.stdout.readline().split()[1]

    def paths(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line)["path"] for line in f if line.strip()]

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


class RottedFiles(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="damaged-models-e2e-")
        self.set_dir = os.path.join(self.root, SET)
        shutil.copytree(MODELS, self.set_dir, ignore=shutil.ignore_patterns(".*"))
        self.server = Server(os.path.join(self.root, "server.log"))
        self.argv = [QX, "--root", self.root, "--base-url", self.server.url]
        # The first start checks the whole set and records every file's stamp.
        first = self.start()
        self.assertEqual(first.result("preload")["state"], "ready")
        first.close()

    def tearDown(self):
        self.server.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self):
        s = qx_session.ThreadedSession(self.argv)
        s.wait_ready(10)
        return s

    def rot(self, relative, old, new):
        """Changes bytes of a file in place, its length kept, and writes the record as if its content had been
        checked afterwards: what bit rot or a record that vouches wrongly leaves."""
        path = os.path.join(self.set_dir, relative)
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(len(old), len(new))
        self.assertIn(old, data)
        with open(path, "r+b") as f:
            f.write(data.replace(old, new, 1))
        record_path = os.path.join(self.set_dir, "verified.json")
        with open(record_path) as f:
            record = json.load(f)
        for seen in record["files"]:
            st = os.stat(os.path.join(self.set_dir, seen["path"]))
            seen.update(size=st.st_size, mtime_ns=st.st_mtime_ns, inode=st.st_ino, ctime_ns=st.st_ctime_ns)
        with open(record_path, "w") as f:
            json.dump(record, f, indent=2)

    def wait_for_state(self, s, state):
        deadline = time.monotonic() + 60
        while True:
            status = s.result("status")
            if status["state"] == state:
                return status
            if time.monotonic() > deadline:
                self.fail("the status stayed %s, want the state %s" % (status, state))
            time.sleep(0.05)

    def repair(self, s, relative):
        """A download fetches the damaged file alone and leaves the set ready."""
        s.result("download")
        status = self.wait_for_state(s, "ready")
        self.assertEqual(status, {"live": "stream", "loaded": False, "state": "ready"})
        self.assertEqual(digest(os.path.join(self.set_dir, relative)), digest(os.path.join(MODELS, relative)))
        self.assertEqual(self.server.paths(), ["/%s/%s.gz" % (SET, relative.replace("/", "_"))])
        self.assertEqual(s.result("preload"), {"live": "stream", "loaded": True, "state": "ready"})

    def test_a_file_that_ends_the_process_is_named_at_the_next_start_and_repaired(self):
        self.rot(ENGLISH_TOKENS, b"<blk> ", b"<blx> ")
        # The stamps vouch for the file: the library gets it and ends the process.
        self.start().ends_at("preload")

        s = self.start()
        answer = s.ask("preload")
        self.assertEqual(answer["error"]["code"], "unavailable", answer)
        self.assertIn("the speech models could not be loaded: %s is damaged" % ENGLISH_TOKENS,
                      answer["error"]["message"])
        self.assertEqual(s.result("status"), {
            "message": "the speech models could not be loaded: %s is damaged" % ENGLISH_TOKENS, "state": "error"})
        self.repair(s, ENGLISH_TOKENS)
        s.close()
        self.assertEqual(s.proc.returncode, 0)

    def test_a_file_that_fails_the_load_is_named_and_repaired(self):
        # One flipped byte: a line of the streaming tokens that does not read.
        self.rot(STREAMING_TOKENS, b"<blk> 0\n", b"<b k> 0\n")
        s = self.start()
        answer = s.ask("preload")
        self.assertEqual(answer["error"]["code"], "unavailable", answer)
        self.assertIn("the speech models could not be loaded: %s is damaged" % STREAMING_TOKENS,
                      answer["error"]["message"])
        self.repair(s, STREAMING_TOKENS)
        s.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

#!/usr/bin/env python3
"""End-to-end checks of the marks a load leaves in its set's folder, with the
real recognition library over copies of the generated model set: a service
that quits while it loads leaves no mark, and a set whose files are intact but
during whose loads the process ended twice in a row is not loaded again.

usage: load_marks_e2e.py QX_SPEECH_TESTSET QX_SPEECH_ENDINGSET MODELS_DIR
"""
import glob
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import qx_session  # noqa: E402

QX, QX_ENDING, MODELS = sys.argv[1:4]
SET = "zh-en-2026-12"
ENGLISH_TOKENS = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/tokens.txt"


def wait_for(condition, what, limit=60):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("waited %ss for %s" % (limit, what))
        time.sleep(0.002)


def bytes_read(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError("no rchar in /proc/%d/io" % pid)


class Root(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="load-marks-e2e-")
        self.set_dir = os.path.join(self.root, SET)
        shutil.copytree(MODELS, self.set_dir, ignore=shutil.ignore_patterns(".*"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, program):
        s = qx_session.ThreadedSession([program, "--root", self.root, "--base-url", "http://127.0.0.1:9/"])
        s.wait_ready(10)
        return s

    def set_bytes(self):
        return sum(os.path.getsize(os.path.join(folder, name)) for folder, _, names in os.walk(self.set_dir)
                   for name in names if not name.startswith("."))

    def marks(self):
        return sorted(os.path.basename(m) for m in glob.glob(os.path.join(self.set_dir, ".loading-*")))


class QuitDuringALoad(Root):
    def test_the_way_out_removes_the_mark_of_a_load_it_leaves(self):
        for how in ("end of input", "quit"):
            with self.subTest(how=how):
                s = self.start(QX)
                s.send("preload")
                mark = ".loading-%d" % s.proc.pid
                wait_for(lambda: mark in self.marks(), "the load's mark")
                if how == "quit":
                    s.send("quit")
                s.close()
                self.assertEqual(s.proc.returncode, 0)
                self.assertEqual(self.marks(), [])
        # The next start takes the set on its record's word: only the library reads it.
        s = self.start(QX)
        before = bytes_read(s.proc.pid)
        self.assertEqual(s.result("preload"), {"live": "stream", "loaded": True, "state": "ready"})
        self.assertLess(bytes_read(s.proc.pid) - before, 1.5 * self.set_bytes())
        s.close()


class EndedLoads(Root):
    def setUp(self):
        super().setUp()
        # What qx-speech-endingset's manifest names: a file the library ends the process on.
        path = os.path.join(self.set_dir, ENGLISH_TOKENS)
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data.replace(b"<blk> ", b"<blx> ", 1))

    def test_a_set_the_library_ended_the_process_on_twice_is_not_loaded_again(self):
        self.start(QX_ENDING).ends_at("preload")
        # The next start reads the set whole, finds it intact and tries once more.
        self.start(QX_ENDING).ends_at("preload")
        stopped = ("the speech models could not be loaded: the recognition library ended the speech service "
                   "during 2 loads of %s in a row, though every file is intact" % SET)
        for start in range(2):
            s = self.start(QX_ENDING)
            before = bytes_read(s.proc.pid)
            answer = s.ask("preload")
            self.assertEqual(answer["error"]["code"], "unavailable", answer)
            self.assertIn(stopped, answer["error"]["message"])
            self.assertEqual(s.result("status"), {"message": stopped, "state": "error"})
            if start == 1:
                self.assertLess(bytes_read(s.proc.pid) - before, 1 << 20)  # the set was not read again
            s.close()
            self.assertEqual(s.proc.returncode, 0)
        with open(os.path.join(self.set_dir, "verified.json")) as f:
            self.assertEqual(json.load(f)["stopped_loads"], 2)
        self.assertEqual(self.marks(), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

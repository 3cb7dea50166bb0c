#!/usr/bin/env python3
"""End-to-end checks of the marks a load leaves in its set's folder, with the
real recognition library over copies of the generated model set: a service
that quits while it loads (end of input, quit, or a signal that asks it to
end) leaves no mark and no claude child; one killed while it loads is no
verdict of the library, and its set loads at the next start; a set whose
files are intact but during whose loads the library ended the process twice
in a row (by exit or by a fault) is not loaded again until a download.

usage: load_marks_e2e.py QX_SPEECH_TESTSET QX_SPEECH_ENDINGSET QX_SPEECH_FAULTINGSET MODELS_DIR FAKE_CLAUDE
"""
import glob
import json
import os
import resource
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import fake_claude_log  # noqa: E402
import qx_session  # noqa: E402

QX, QX_ENDING, QX_FAULTING, MODELS, FAKE_CLAUDE = sys.argv[1:6]
SET = "zh-en-2026-12"
ENGLISH_TOKENS = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/tokens.txt"
STREAMING_ENCODER = ("sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05/"
                     "encoder.int8.onnx")
READY = {"live": "stream", "loaded": True, "state": "ready"}

# A fault of the library would leave a core file per test run.
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def wait_for(condition, what, limit=60):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("waited %ss for %s" % (limit, what))
        time.sleep(0.001)


def bytes_read(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError("no rchar in /proc/%d/io" % pid)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


class Root(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="load-marks-e2e-")
        self.set_dir = os.path.join(self.root, SET)
        shutil.copytree(MODELS, self.set_dir, ignore=shutil.ignore_patterns(".*"))
        self.claude_log = os.path.join(self.root, "claude-log.jsonl")

    def tearDown(self):
        for pid in self.claude_children():
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, program=QX):
        env = dict(os.environ, FAKE_CLAUDE_LOG=self.claude_log, FAKE_CLAUDE_SCRIPT_JSON=json.dumps({"ignore_eof": True}))
        s = qx_session.ThreadedSession(
            [program, "--root", self.root, "--base-url", "http://127.0.0.1:9/", "--claude", FAKE_CLAUDE], env=env)
        s.wait_ready(10)
        return s

    def claude_children(self):
        return [e["pid"] for e in fake_claude_log.read_events(self.claude_log) if e["event"] == "start"]

    def set_bytes(self):
        return sum(os.path.getsize(os.path.join(folder, name)) for folder, _, names in os.walk(self.set_dir)
                   for name in names if not name.startswith("."))

    def marks(self):
        return sorted(os.path.basename(m) for m in glob.glob(os.path.join(self.set_dir, ".loading-*")))

    def record(self):
        with open(os.path.join(self.set_dir, "verified.json")) as f:
            return json.load(f)

    def ended_during_a_load(self, how, before=None):
        """Starts the service, asks for a preload and calls `how` with the service while the load runs; then
        waits for the service to end. Tried again when the load had ended first (the reply came, or a kill left
        no mark). The service, and whether its mark stayed."""
        for _ in range(10):
            s = self.start()
            if before:
                before(s)
            rid = s.send("preload")
            mark = ".loading-%d" % s.proc.pid
            wait_for(lambda: mark in self.marks() or rid in s.replies, "the load's mark")
            how(s)
            s.proc.wait(timeout=30)
            s.reader.join(timeout=5)
            s.proc.stdin.close()
            s.proc.stdout.close()
            if rid not in s.replies:
                return s, mark in self.marks()
        self.fail("no attempt reached the service while it loaded")

    def assert_next_start_trusts_the_record(self):
        """The next start takes the set on its record's word: only the library reads it."""
        s = self.start()
        before = bytes_read(s.proc.pid)
        self.assertEqual(s.result("preload"), READY)
        self.assertLess(bytes_read(s.proc.pid) - before, 1.5 * self.set_bytes())
        s.close()
        self.assertNotIn("library_ends", self.record())


class QuitDuringALoad(Root):
    def test_the_way_out_removes_the_mark_of_a_load_it_leaves(self):
        for how in ("end of input", "quit"):
            with self.subTest(how=how):
                s = self.start()
                s.send("preload")
                mark = ".loading-%d" % s.proc.pid
                wait_for(lambda: mark in self.marks(), "the load's mark")
                if how == "quit":
                    s.send("quit")
                s.close()
                self.assertEqual(s.proc.returncode, 0)
                self.assertEqual(self.marks(), [])
        self.assert_next_start_trusts_the_record()

    def test_a_signal_to_end_during_a_load_is_the_end_of_input(self):
        # A claude child that outlives the end of its input, started by a learn question.
        def learn(s):
            self.assertIsNone(s.result("learn", before="I use cube control daily", after="I use kubectl daily")[
                "skipped"])

        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                s, _ = self.ended_during_a_load(lambda s: os.kill(s.proc.pid, sig), before=learn)
                self.assertEqual(s.proc.returncode, -sig)  # ended by the signal, as its sender expects
                self.assertEqual(self.marks(), [])
                self.assertEqual([pid for pid in self.claude_children() if alive(pid)], [])
        self.assert_next_start_trusts_the_record()


class KilledLoads(Root):
    def test_kills_during_loads_of_an_intact_set_leave_it_to_be_loaded(self):
        kill = lambda s: os.kill(s.proc.pid, signal.SIGKILL)  # noqa: E731
        for _ in range(2):
            marked = False
            while not marked:
                _, marked = self.ended_during_a_load(kill)
        # The next start reads the set whole, as after any load that never ended, and loads it.
        s = self.start()
        self.assertEqual(s.result("preload"), READY)
        s.close()
        self.assertEqual(self.marks(), [])
        self.assertNotIn("library_ends", self.record())


class EndedLoads(unittest.TestCase):
    # What each program's manifest names: a file the library ends the process on, by exit and by a fault.
    CASES = [("exit", QX_ENDING, ENGLISH_TOKENS, b"<blk> ", b"<blx> "),
             ("fault", QX_FAULTING, STREAMING_ENCODER, b"lstm", b"lxtm")]

    def test_a_set_the_library_ended_the_process_on_twice_is_not_loaded_again_until_a_download(self):
        stopped = ("the speech models could not be loaded: the recognition library ended the speech service "
                   "during 2 loads of %s in a row; downloading the speech model again gives it a new attempt" % SET)
        for how, program, path, old, new in self.CASES:
            with self.subTest(how=how):
                root = Root()
                root.setUp()
                self.addCleanup(root.tearDown)
                full = os.path.join(root.set_dir, path)
                with open(full, "rb") as f:
                    data = f.read()
                with open(full, "wb") as f:
                    f.write(data.replace(old, new, 1))
                root.start(program).ends_at("preload")
                # The next start reads the set whole, finds it intact and tries once more.
                root.start(program).ends_at("preload")
                for start in range(2):
                    s = root.start(program)
                    before = bytes_read(s.proc.pid)
                    answer = s.ask("preload")
                    self.assertEqual(answer["error"]["code"], "unavailable", answer)
                    self.assertIn(stopped, answer["error"]["message"])
                    self.assertEqual(s.result("status"), {"message": stopped, "state": "error"})
                    if start == 1:
                        self.assertLess(bytes_read(s.proc.pid) - before, 1 << 20)  # the set was not read again
                        # What the message names brings the set back: nothing to fetch, a new attempt.
                        s.result("download")
                        wait_for(lambda: s.result("status")["state"] == "ready", "the set ready again")
                    s.close()
                    self.assertEqual(s.proc.returncode, 0)
                self.assertNotIn("library_ends", root.record())
                self.assertEqual(root.marks(), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

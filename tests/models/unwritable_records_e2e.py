#!/usr/bin/env python3
"""End-to-end checks of an installed set whose record cannot be written, with
the real recognition library over copies of the generated model set, in a
mount namespace of the test's own (so as root only; skipped otherwise): on a
full disk with one file's modification time moved, and on a read-only data
root with moved change times and the mark of a killed load, the service
reads the files it cannot take on the record's word, finds them intact and
serves the set, on the first request as on the next, without reading the set
again for each status.

usage: unwritable_records_e2e.py QX_SPEECH_TESTSET MODELS_DIR
"""
import errno
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import qx_session  # noqa: E402

SKIPPED = 77  # ctest's SKIP_RETURN_CODE for this test
if os.geteuid() != 0:
    print("skipped: the mounts need root")
    sys.exit(SKIPPED)
if os.environ.get("UNWRITABLE_RECORDS_NAMESPACE") != str(os.getpid()):
    # Mounts made from now on are seen by this process (unshare runs it in its own place) and its children
    # only, and go with them.
    env = dict(os.environ, UNWRITABLE_RECORDS_NAMESPACE=str(os.getpid()))
    os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", "--", sys.executable] + sys.argv, env)

QX, MODELS = sys.argv[1:3]
SET = "zh-en-2026-12"
ENGLISH_TOKENS = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/tokens.txt"
LOADED = {"live": "stream", "loaded": True, "state": "ready"}
NOT_LOADED = {"live": "stream", "loaded": False, "state": "ready"}


def bytes_read(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError("no rchar in /proc/%d/io" % pid)


def mount(*args):
    subprocess.run(["mount"] + list(args), check=True)


class UnwritableRecord(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="unwritable-records-e2e-")
        self.set_dir = os.path.join(self.root, SET)

    def tearDown(self):
        subprocess.run(["umount", "-R", self.root], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self):
        s = qx_session.ThreadedSession([QX, "--root", self.root, "--base-url", "http://127.0.0.1:9/"])
        s.wait_ready(10)
        return s

    def install(self):
        """The set as a first start leaves it: read whole, recorded and loaded."""
        shutil.copytree(MODELS, self.set_dir, ignore=shutil.ignore_patterns(".*"))
        s = self.start()
        self.assertEqual(s.result("preload"), LOADED)
        s.close()

    def set_bytes(self):
        return sum(os.path.getsize(os.path.join(folder, name)) for folder, _, names in os.walk(self.set_dir)
                   for name in names if not name.startswith("."))

    def ready_when_checked(self, s):
        deadline = time.monotonic() + 60
        while True:
            status = s.result("status")
            if status != {"state": "verifying"}:
                return status
            if time.monotonic() > deadline:
                self.fail("the set stayed verifying")
            time.sleep(0.02)

    def assert_served_from_the_first_request(self):
        for first in ("preload", "status"):
            with self.subTest(first=first):
                s = self.start()
                if first == "preload":
                    answer = s.ask("preload")
                    self.assertEqual(answer.get("result"), LOADED, answer)
                else:
                    self.assertEqual(self.ready_when_checked(s), NOT_LOADED)
                    self.assertEqual(s.result("preload"), LOADED)
                before = bytes_read(s.proc.pid)
                for _ in range(5):
                    self.assertEqual(s.result("status"), LOADED)
                self.assertLess(bytes_read(s.proc.pid) - before, self.set_bytes() / 2)  # no read of the set
                s.close()
                self.assertEqual(s.proc.returncode, 0)

    def test_a_full_disk_with_a_moved_modification_time(self):
        mount("-t", "tmpfs", "-o", "size=8m", "tmpfs", self.root)
        self.install()
        with open(os.path.join(self.root, "filler"), "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)
        tokens = os.path.join(self.set_dir, ENGLISH_TOKENS)
        st = os.stat(tokens)
        os.utime(tokens, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))
        self.assert_served_from_the_first_request()

    def test_a_read_only_data_root_with_moved_change_times_and_a_killed_load(self):
        self.install()
        for folder, _, names in os.walk(self.set_dir):
            for name in names:
                path = os.path.join(folder, name)
                st = os.stat(path)
                os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))  # the same times: only the change time moves
        open(os.path.join(self.set_dir, ".loading-999999"), "w").close()
        mount("--bind", self.root, self.root)
        mount("-o", "remount,bind,ro", self.root)
        self.assert_served_from_the_first_request()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

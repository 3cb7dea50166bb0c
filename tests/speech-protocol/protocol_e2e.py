#!/usr/bin/env python3
"""Drives the built qx-speech through its command line and its JSON lines,
comparing exact bytes."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import fake_claude_log  # noqa: E402
import qx_session  # noqa: E402

PROGRAM = None
FAKE_CLAUDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "fake-claude", "fake-claude")
READY = b'{"event":"ready","version":"0.3.1"}\n'


def not_json(id_text=b"null"):
    return b'{"error":{"code":"bad_request","message":"not a JSON line","status":400},"id":' + id_text + b',"ok":false}\n'


def bad_request(message, id_text=b"null"):
    return (b'{"error":{"code":"bad_request","message":"' + message + b'","status":400},"id":' + id_text +
            b',"ok":false}\n')


def aborted(found, id_text):
    return b'{"id":' + id_text + b',"ok":true,"result":{"aborted":' + (b"true" if found else b"false") + b"}}\n"


def run_once(args, env=None):
    return subprocess.run([PROGRAM] + args, stdin=subprocess.DEVNULL, capture_output=True, timeout=20, env=env)


class Session(qx_session.Session):
    """One running service with pipes on both ends."""

    def __init__(self, args, env=None):
        super().__init__([PROGRAM] + args, env)

    def finish(self):
        """Closes the input and gives (rest of standard output, standard error, exit status)."""
        self.proc.stdin.close()
        rest = self.buffer + self.proc.stdout.read()
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rest, err, self.proc.wait(timeout=20)


class CommandLine(unittest.TestCase):
    def test_version_prints_and_creates_nothing(self):
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, HOME=home)
            env.pop("TESSAVAR_SPEECH_DIR", None)
            result = run_once(["--version"], env)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"qx-speech 0.3.1\n", b""))
            self.assertEqual(os.listdir(home), [])

    def test_arguments_that_end_at_once(self):
        cases = [
            (["--bogus"], 2, b"", b"qx-speech: unknown argument --bogus\n"),
            (["--bogus", "--version"], 2, b"", b"qx-speech: unknown argument --bogus\n"),
            (["--version", "--bogus"], 0, b"qx-speech 0.3.1\n", b""),
            (["--root"], 2, b"", b"--root DIR\n"),
            (["--root", "/tmp", "--local-vocab"], 2, b"", b"--local-vocab FILE\n"),
        ]
        for args, status, out, err in cases:
            result = run_once(args)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (status, out, err), args)


class Protocol(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.dir.name, "root")
        self.session = Session(["--root", self.root])
        self.assertEqual(self.session.line(), READY)

    def tearDown(self):
        self.session.kill()
        self.dir.cleanup()

    def ask(self, line):
        self.session.send(line + b"\n")
        return self.session.line()

    def test_replies_then_quit(self):
        self.assertEqual(self.ask(b"hello"), not_json())
        self.assertEqual(self.ask(b'{"id":{"b":1,"a":2},"op":"Status"}'),
                         bad_request(b"unknown op Status", b'{"a":2,"b":1}'))
        self.assertEqual(self.ask(b'{"id":1,"op":"abort","ref":7}'), aborted(False, b"1"))
        self.session.send(b'{"op":"quit"}\n')
        self.assertEqual(self.session.finish(), (b"", b"", 0))
        self.assertTrue(os.path.isdir(os.path.join(self.root, ".claude-work")))

    def test_malformed_lines_get_their_replies_and_the_loop_goes_on(self):
        megabyte = b"x" * (1 << 20)
        cases = [
            (b"{}", bad_request(b"op is missing")),
            (b'{"id":5,"op":5}', bad_request(b"op is missing", b"5")),
            (b"[1,2]", bad_request(b"op is missing")),
            (b'"abort"', bad_request(b"op is missing")),
            (b"7", bad_request(b"op is missing")),
            (b"null", bad_request(b"op is missing")),
            (b'{"id":"a","op":"status","op":"Status"}', bad_request(b"unknown op Status", b'"a"')),
            (b'{"id":7.0,"op":"\xc3\xa9"}', bad_request(b"unknown op \xc3\xa9", b"7.0")),
            (b'{"id":[{"z":1,"y":[]}],"op":"nope"}', bad_request(b"unknown op nope", b'[{"y":[],"z":1}]')),
            (b'{"id":"q\\"\\u00e9\\n","op":"nope"}', bad_request(b"unknown op nope", b'"q\\"\xc3\xa9\\n"')),
            (b'{"op":"abort"}', aborted(False, b"null")),
            (b'{"id":"7","op":"abort","ref":"7"}', aborted(False, b'"7"')),
            (b'{"op":"abort","ref":null}', aborted(False, b"null")),
            (b'{"id":2,"op":"abort"}\r', aborted(False, b"2")),
            (b"{} x", not_json()),
            (b'{"op":"abort"', not_json()),
            (b"{'op':'abort'}", not_json()),
            (b'{"op":"abort"}\x00', not_json()),
            (b"[" * 100000 + b"]" * 100000, not_json()),
            (b"[" * 200000, not_json()),
            (megabyte, not_json()),
            (b'{"id":3,"op":"big","pad":"' + megabyte + b'"}', bad_request(b"unknown op big", b"3")),
        ]
        for line, reply in cases:
            self.assertEqual(self.ask(line), reply, line[:60])

    def test_a_line_that_is_not_json_is_answered_before_any_later_line(self):
        # Long and deeply nested lines take their reader a while; the replies
        # to the quick lines after them wait for theirs (the last kind, with
        # a backslash, is read by the main loop itself).
        bad = [b"x" * (8 << 20), b"[" * 200000, b"[" * 100000 + b"x", b"[" * 100000 + b'"\\'] * 3
        self.session.send(b"".join(line + b'\n{"id":%d,"op":"version"}\n' % i for i, line in enumerate(bad)))
        replies = [self.session.line() for _ in range(2 * len(bad))]
        not_json_seen = 0
        for reply in replies:
            if reply == not_json():
                not_json_seen += 1
            else:
                self.assertGreater(not_json_seen, json.loads(reply)["id"], replies)
        self.assertEqual(not_json_seen, len(bad))

    def test_a_line_that_names_no_operation_is_answered_before_any_later_line(self):
        # JSON lines that are no requests, without an id: their replies carry
        # id null, which a client ties to its line only by order.
        bad = [(b"5", b"op is missing"), (b"[1]", b"op is missing"), (b'{"op":5}', b"op is missing"),
               (b"null", b"op is missing"), (b'{"op":"nosuch"}', b"unknown op nosuch")]
        # An abort is answered by the main loop itself, as soon as every
        # earlier line has been read: the quickest reply a later line can get.
        rounds = 100
        self.session.send(b"".join(bad[i % len(bad)][0] + b'\n{"id":%d,"op":"abort"}\n' % i for i in range(rounds)))
        replies = [self.session.line() for _ in range(2 * rounds)]
        answered = 0  # lines without an id answered so far, in order
        for reply in replies:
            if json.loads(reply)["id"] is None:
                self.assertEqual(reply, bad_request(bad[answered % len(bad)][1]), replies)
                answered += 1
            else:
                self.assertGreater(answered, json.loads(reply)["id"], replies)
        self.assertEqual(answered, rounds)

    def test_a_long_line_leaves_no_memory_held(self):
        def resident():
            with open("/proc/%d/status" % self.session.proc.pid) as f:
                return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmRSS:"))

        self.assertEqual(self.ask(b'{"id":1,"op":"nope"}'), bad_request(b"unknown op nope", b"1"))
        base = resident()
        pad = b"x" * (48 << 20)
        self.assertEqual(self.ask(b'{"id":2,"op":"big","pad":"' + pad + b'"}'), bad_request(b"unknown op big", b"2"))
        # What reading it took is let go once the reader waits for the next line.
        deadline = time.monotonic() + 10
        while resident() - base >= 16 << 20 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLess((resident() - base) >> 20, 16)
        self.assertEqual(self.ask(b'{"id":3,"op":"nope"}'), bad_request(b"unknown op nope", b"3"))

    def test_blank_lines_get_no_reply(self):
        self.session.send(b"\n   \n\t\r\n\r\n\xe3\x80\x80\n")
        self.assertEqual(self.ask(b'{"id":"after","op":"abort"}'), aborted(False, b'"after"'))

    def test_end_of_input_ends_with_status_zero(self):
        self.assertEqual(self.session.finish(), (b"", b"", 0))

    def test_last_line_without_line_feed_is_answered(self):
        self.session.send(b'{"id":9,"op":"abort"}')
        self.session.proc.stdin.close()
        self.assertEqual(self.session.line(), aborted(False, b"9"))
        self.assertEqual(self.session.proc.wait(timeout=20), 0)

    def test_lines_sent_just_before_the_end_are_answered(self):
        self.session.send(b"hello\n[1,\n" + b"x" * 100000 + b"\n")
        rest, err, status = self.session.finish()
        self.assertEqual((rest, err, status), (not_json() * 3, b"", 0))

    def test_a_line_that_is_not_utf8_ends_the_service(self):
        self.assertEqual(self.ask(b'{"id":1,"op":"abort"}'), aborted(False, b"1"))
        self.session.send(b'{"id":"\xff","op":"abort"}\n{"id":2,"op":"abort"}\n')
        rest, err, status = self.session.finish()
        self.assertEqual((rest, status), (b"", 1))
        self.assertEqual(err, b"qx-speech: standard input is not UTF-8 text\n")

    def test_many_requests_at_once_are_each_answered_once(self):
        count = 200
        lines = b"".join(b'{"id":%d,"op":"nope%d"}\n' % (i, i) for i in range(count))
        self.session.send(lines)
        replies = sorted(self.session.line() for _ in range(count))
        expected = sorted(bad_request(b"unknown op nope%d" % i, b"%d" % i) for i in range(count))
        self.assertEqual(replies, expected)

    def test_a_reader_that_goes_away_does_not_end_the_service(self):
        self.session.proc.stdout.close()
        self.session.send(b"hello\n" * 1000 + b'{"op":"nope"}\n' * 10)
        time.sleep(0.2)
        self.assertIsNone(self.session.proc.poll())
        self.session.proc.stdin.close()
        self.assertEqual(self.session.proc.wait(timeout=20), 0)


class RunningRequests(unittest.TestCase):
    """Abort and quit while a request waits on a claude that answers late."""

    LEARN = b'{"after":"I went to the park","before":"I went to the bark","id":7,"op":"learn"}\n'

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "claude.log")
        env = dict(os.environ, FAKE_CLAUDE_LOG=self.log, FAKE_CLAUDE_SCRIPT_JSON='{"default":{"delay_ms":4000,"result":"[]"}}')
        self.session = Session(["--root", os.path.join(self.dir.name, "root"), "--claude", FAKE_CLAUDE], env)
        self.assertEqual(self.session.line(), READY)

    def tearDown(self):
        self.session.kill()
        self.dir.cleanup()

    def start_learning(self):
        self.session.send(b'{"id":0,"op":"learn"}\n')
        if b"unknown op learn" in self.session.line():
            self.skipTest("op learn is not built")
        self.session.send(self.LEARN)
        deadline = time.monotonic() + 10
        while not self.asked_claude():
            self.assertLess(time.monotonic(), deadline, "claude was never asked")
            time.sleep(0.02)

    def asked_claude(self):
        return any(event.get("event") == "message" for event in fake_claude_log.read_events(self.log))

    def test_abort_cancels_the_running_request_only_by_its_id_text(self):
        self.start_learning()
        self.session.send(b'{"id":1,"op":"abort","ref":"7"}\n')
        self.assertEqual(self.session.line(), aborted(False, b"1"))
        self.session.send(b'{"id":2,"op":"abort","ref":7.0}\n')
        self.assertEqual(self.session.line(), aborted(False, b"2"))
        self.session.send(b'{"id":3,"op":"abort","ref":7}\n')
        self.assertEqual(self.session.line(), aborted(True, b"3"))
        reply = json.loads(self.session.line(timeout=5))
        self.assertEqual((reply["id"], reply["ok"], reply["result"]["skipped"]), (7, True, "cancelled"))
        # Once answered, the request is no longer in flight.
        self.session.send(b'{"id":4,"op":"abort","ref":7}\n')
        self.assertEqual(self.session.line(), aborted(False, b"4"))

    def test_an_abort_sent_right_behind_its_request_finds_it(self):
        self.session.send(self.LEARN + b'{"id":3,"op":"abort","ref":7}\n')
        self.assertEqual(self.session.line(), aborted(True, b"3"))
        reply = json.loads(self.session.line(timeout=5))
        self.assertEqual((reply["id"], reply["ok"], reply["result"]["skipped"]), (7, True, "cancelled"))

    def test_quit_leaves_running_requests_unanswered(self):
        self.start_learning()
        self.session.send(b'{"op":"quit"}\n')
        rest, _, status = self.session.finish()
        self.assertEqual((rest, status), (b"", 0))


class Environment(unittest.TestCase):
    def start_and_stop(self, args, env):
        session = Session(args, env)
        self.assertEqual(session.line(), READY)
        self.assertEqual(session.finish(), (b"", b"", 0))

    def test_data_root_and_claude_work_directory(self):
        with tempfile.TemporaryDirectory() as home:
            base = dict(os.environ, HOME=home)
            base.pop("TESSAVAR_SPEECH_DIR", None)
            self.start_and_stop([], dict(base, TESSAVAR_SPEECH_DIR=""))
            self.assertTrue(os.path.isdir(os.path.join(home, ".tessavar", "speech", ".claude-work")))
            self.start_and_stop([], dict(base, TESSAVAR_SPEECH_DIR=os.path.join(home, "env-root")))
            self.assertTrue(os.path.isdir(os.path.join(home, "env-root", ".claude-work")))
            self.start_and_stop(["--root", os.path.join(home, "one"), "--root", os.path.join(home, "two")], base)
            self.assertTrue(os.path.isdir(os.path.join(home, "two", ".claude-work")))
            self.assertFalse(os.path.exists(os.path.join(home, "one")))
            vocab = os.path.join(home, "words", "deep", "vocab.json")
            self.start_and_stop(["--root", os.path.join(home, "r"), "--local-vocab", vocab], base)
            self.assertTrue(os.path.isdir(os.path.join(home, "words", "deep", "speech-claude")))
            self.assertFalse(os.path.exists(os.path.join(home, "r", ".claude-work")))


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)

#!/usr/bin/python3
"""Drives the built qx-speech through its JSON lines: spaces, the local
vocabulary file and the claude children behind the fast model (with the fake
claude program)."""
import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import fake_claude_log  # noqa: E402
import qx_session  # noqa: E402

PROGRAM = None  # the service built for tests: it reads the test-only settings
FAKE_CLAUDE = None
PRODUCTION = None  # the service as shipped


class Session(qx_session.Session):
    """One running service with pipes on both ends."""

    def __init__(self, args, env=None, program=None):
        super().__init__([program or PROGRAM] + args, env, stderr=subprocess.DEVNULL, line_timeout=30.0)
        self.next_id = 0
        ready = self.line()
        assert ready == b'{"event":"ready","version":"0.3.1"}\n', ready

    def raw(self, request):
        """The reply line to one request object, skipping status events."""
        self.next_id += 1
        request = dict(request, id=self.next_id)
        self.send(json.dumps(request, ensure_ascii=False).encode() + b"\n")
        while True:
            line = self.line()
            if json.loads(line).get("id") == self.next_id:
                return line

    def ask(self, request):
        return json.loads(self.raw(request))

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def ok(result):
    return {"id": None, "ok": True, "result": result}


def error(code, message, status=400):
    return {"error": {"code": code, "message": message, "status": status}, "id": None, "ok": False}


def without_id(reply):
    reply["id"] = None
    return reply


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.vocab = os.path.join(self.dir.name, "vocab", "words.json")
        self.sessions = []

    def tearDown(self):
        for session in self.sessions:
            session.close()
        self.dir.cleanup()

    def start(self, args, env=None, program=None):
        session = Session(["--root", os.path.join(self.dir.name, "root")] + args, env, program)
        self.sessions.append(session)
        return session

    def call(self, session, request):
        return without_id(session.ask(request))


class LocalVocabulary(ServiceTest):
    def test_saved_words_are_cleaned_and_written_exactly(self):
        s = self.start(["--local-vocab", self.vocab])
        self.assertEqual(s.raw({"op": "local_save_words", "words": ["  Kubectl  ", "kubectl", "New   York"]}),
                         b'{"id":1,"ok":true,"result":{"words":["Kubectl","New York"]}}\n')
        with open(self.vocab, "rb") as f:
            self.assertEqual(f.read(), b'{\n  "words": [\n    "Kubectl",\n    "New York"\n  ],\n  "pairs": []\n}')
        self.assertEqual(stat.S_IMODE(os.stat(self.vocab).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.vocab))), ["speech-claude", "words.json", "words.json.lock"])
        self.assertEqual(s.raw({"op": "local_get"}),
                         b'{"id":2,"ok":true,"result":{"mine":["Kubectl","New York"],"pairs":[],"team":[]}}\n')

    def test_refused_word_lists_leave_the_file_alone(self):
        s = self.start(["--local-vocab", self.vocab])
        self.assertEqual(self.call(s, {"op": "local_save_words", "words": ["keep"]}), ok({"words": ["keep"]}))
        with open(self.vocab, "rb") as f:
            before = f.read()
        too_long = "x" * 61
        cases = [
            ({"words": ["fine", "a, b"]}, error("bad_word", "Put one word or phrase per line, without commas.")),
            ({"words": [too_long]},
             error("word_too_long", 'Keep each word under 61 characters: "' + "x" * 20 + '\u2026" is longer.')),
            ({"words": ["w%d" % i for i in range(201)]}, error("too_many_words", "Keep at most 200 words.")),
            ({"words": "keep"}, error("bad_request", "words: a list of strings")),
            ({"words": ["a", 1]}, error("bad_request", "words: a list of strings")),
            ({"words": None}, error("bad_request", "words: a list of strings")),
        ]
        for fields, expected in cases:
            self.assertEqual(self.call(s, dict(fields, op="local_save_words")), expected, fields)
        with open(self.vocab, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(self.call(s, {"op": "local_save_words"}), ok({"words": []}))

    def test_forgetting_pairs(self):
        os.makedirs(os.path.dirname(self.vocab))
        with open(self.vocab, "w") as f:
            f.write('{"words":["w"],"pairs":[["a1","h","m",1,5],["b2","h2","m",2,6],["c3","h3","m",1,7]]}')
        s = self.start(["--local-vocab", self.vocab])
        self.assertEqual(self.call(s, {"op": "local_forget", "pair": "zz"}), ok({"forgotten": 0}))
        self.assertEqual(self.call(s, {"op": "local_forget", "pair": "b2"}), ok({"forgotten": 1}))
        self.assertEqual(self.call(s, {"op": "local_get"})["result"]["pairs"],
                         [{"count": 1, "heard": "h", "id": "a1", "lastAt": 5, "meant": "m"},
                          {"count": 1, "heard": "h3", "id": "c3", "lastAt": 7, "meant": "m"}])
        self.assertEqual(self.call(s, {"op": "local_forget", "pair": 5}), ok({"forgotten": 2}))
        self.assertEqual(self.call(s, {"op": "local_get"}), ok({"mine": ["w"], "pairs": [], "team": []}))

    def test_without_a_local_file_the_local_operations_are_refused(self):
        s = self.start([])
        for op in ("local_get", "local_save_words", "local_forget"):
            self.assertEqual(self.call(s, {"op": op, "words": 5}), error("bad_request", "no --local-vocab"), op)


class SpacesAndLicences(ServiceTest):
    def test_registering_and_replacing_vocabularies(self):
        s = self.start([])
        pair = {"id": "i", "heard": "h", "meant": "m", "count": 1, "lastAt": 2}
        cases = [
            ({"op": "vocabulary", "space": "team", "vocabulary": {}},
             error("bad_request", "unknown space: send op space first")),
            ({"op": "vocabulary", "space": "team", "vocabulary": "x"},
             error("bad_request", 'vocabulary: invalid type: string "x", expected struct Vocabulary')),
            ({"op": "vocabulary", "space": "team"},
             error("bad_request", "vocabulary: invalid type: null, expected struct Vocabulary")),
            ({"op": "space"}, error("bad_request", "space is missing")),
            ({"op": "space", "space": "team", "vocabulary": {"pairs": [dict(pair, lastAt=None)]}},
             error("bad_request", "vocabulary: invalid type: null, expected u64")),
            ({"op": "space", "space": "team", "claude": 5}, ok({})),
            ({"op": "space", "space": "team", "vocabulary": [["API"], ["api"], [list(pair.values())]]}, ok({})),
            ({"op": "vocabulary", "space": "team", "vocabulary": {"team": ["T"]}}, ok({})),
        ]
        for request, expected in cases:
            self.assertEqual(self.call(s, request), expected, request)

    def test_version_without_a_model_set(self):
        s = self.start([])
        reply = self.call(s, {"op": "version"})
        self.assertEqual(sorted(reply["result"]), ["kit", "live", "set", "threads"])
        self.assertEqual((reply["result"]["kit"], reply["result"]["live"], reply["result"]["set"]),
                         ("0.3.1", "aed", "zh-en-2026-12"))
        self.assertIn(reply["result"]["threads"], range(1, 7))

    def test_licences_are_the_built_in_list(self):
        s = self.start([])
        licences = self.call(s, {"op": "licenses"})["result"]
        self.assertEqual(len(licences), 12)
        self.assertEqual([entry["name"] for entry in licences][:3],
                         ["FireRedASR2-AED", "Parakeet TDT 0.6B v2", "Silero VAD"])
        for entry in licences:
            self.assertEqual(sorted(entry), ["file", "kind", "license", "name", "notice", "url", "version"])
        self.assertIn(b'[{"file":"Apache-2.0.txt","kind":"model","license":"Apache-2.0","name":"FireRedASR2-AED"',
                      s.raw({"op": "licenses"}))


class TemporaryFiles(ServiceTest):
    def test_temporary_files_of_killed_writers_are_removed_at_start(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        dead, alive = ended.pid, os.getpid()
        root = os.path.join(self.dir.name, "root")
        vocab_dir = os.path.dirname(self.vocab)
        removed = [os.path.join(vocab_dir, "words.tmp-%d" % dead),
                   os.path.join(root, ".progress.tmp-%d-3" % dead),
                   os.path.join(root, "zh-en-2026-11", "verified.tmp-%d-1" % dead),
                   os.path.join(root, ".partial", "zh-en-2026-12", "state.tmp-%d-2" % dead),
                   os.path.join(root, ".partial", "zh-en-2026-12", "files", "verified.tmp-%d-9" % dead)]
        kept = [os.path.join(vocab_dir, "words.tmp-%d" % alive),
                os.path.join(vocab_dir, "other.tmp-%d" % dead),
                os.path.join(root, ".progress.tmp-%d-3" % alive),
                os.path.join(root, ".partial", "zh-en-2026-12", "parts", "00-00.gz"),
                os.path.join(root, "zh-en-2026-11", "notes.tmp-%d-1" % dead)]
        for path in removed + kept:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("left")
        self.start(["--local-vocab", self.vocab], program=PRODUCTION)
        self.assertEqual([p for p in removed if os.path.exists(p)], [])
        self.assertEqual([p for p in kept if not os.path.exists(p)], [])


LEARN = {"op": "learn", "before": "I use cube cuttle daily", "after": "I use kubectl daily"}
LEARNED_NOTHING = {"candidates": 1, "pairs": [], "skipped": None}


class ClaudeChildren(ServiceTest):
    """The claude children behind the fast model, seen through op learn and the fake's log."""

    def start_with_fake(self, script='{"default": {"result": "[]"}}', timers="answer=20000", program=None,
                        claude=None, path=None):
        self.log = os.path.join(self.dir.name, "claude.log")
        env = dict(os.environ, CLAUDECODE="1", CLAUDE_CODE_ENTRYPOINT="cli", CLAUDE_CONFIG_DIR="/kept",
                   FAKE_CLAUDE_LOG=self.log, FAKE_CLAUDE_SCRIPT_JSON=script, TESSAVAR_SPEECH_CLAUDE_TIMERS=timers)
        if path is not None:
            env["PATH"] = path
        return self.start(["--claude", claude or FAKE_CLAUDE, "--local-vocab", self.vocab], env, program)

    def events(self, kind=None, wait_for=0):
        deadline = time.monotonic() + 10
        while True:
            found = [e for e in fake_claude_log.read_events(self.log) if kind is None or e["event"] == kind]
            if len(found) >= wait_for or time.monotonic() > deadline:
                return found
            time.sleep(0.02)

    def learn(self, session, **fields):
        return self.call(session, dict(LEARN, **fields))["result"]

    def test_a_child_is_started_as_the_program_expects_reused_and_stopped_at_the_end(self):
        s = self.start_with_fake()
        self.assertEqual(self.learn(s), LEARNED_NOTHING)
        self.assertEqual(self.learn(s), LEARNED_NOTHING)
        starts = self.events("start")
        self.assertEqual(len(starts), 1)
        argv = starts[0]["argv"]
        self.assertEqual(argv[:15], ["-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                     "--verbose", "--model", "haiku", "--no-session-persistence", "--tools", "",
                                     "--strict-mcp-config", "--setting-sources", "", "--system-prompt"])
        self.assertEqual(len(argv), 16)
        self.assertTrue(argv[15].startswith("A speech recogniser"), argv[15][:40])
        env = starts[0]["env"]
        self.assertNotIn("CLAUDECODE", env)
        self.assertNotIn("CLAUDE_CODE_ENTRYPOINT", env)
        self.assertEqual(env["CLAUDE_CONFIG_DIR"], "/kept")
        self.assertEqual(starts[0]["cwd"], os.path.realpath(os.path.join(os.path.dirname(self.vocab), "speech-claude")))
        texts = [e["text"] for e in self.events("message", 4)]
        self.assertEqual(len(texts), 4)
        self.assertEqual(texts[1::2], ["/clear", "/clear"])
        self.assertEqual(texts[0], texts[2])
        s.proc.stdin.write(b'{"op":"quit"}\n')
        s.proc.stdin.flush()
        self.assertEqual(s.proc.wait(timeout=20), 0)
        self.assertEqual([e["pid"] for e in self.events("end")], [starts[0]["pid"]])

    def test_a_slow_child_times_out_and_is_killed(self):
        s = self.start_with_fake(timers="answer=3000")
        slow = json.dumps({"default": {"result": "[]", "delay_ms": 20000}})
        self.assertEqual(self.call(s, {"op": "space", "space": "slow", "claude": {"env": {"FAKE_CLAUDE_SCRIPT_JSON": slow}}}),
                         ok({}))
        started = time.monotonic()
        self.assertEqual(self.learn(s, space="slow")["skipped"], "the fast model did not answer in time")
        self.assertLess(time.monotonic() - started, 10)
        pid = self.events("start")[0]["pid"]
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)

    def test_a_dying_child_is_restarted_once_then_reported(self):
        s = self.start_with_fake()
        dies = json.dumps({"exit_on_message": 1})
        self.call(s, {"op": "space", "space": "dies", "claude": {"env": {"FAKE_CLAUDE_SCRIPT_JSON": dies}}})
        skipped = self.learn(s, space="dies")["skipped"]
        self.assertIn(skipped, ["Claude Code stopped: its output ended",
                                "Claude Code stopped: it exited (exit status: 3)"])
        self.assertEqual(len(self.events("start")), 2)
        self.assertEqual(self.learn(s), LEARNED_NOTHING)  # the default runner is another one

    def test_an_idle_child_is_stopped_by_the_sweeper(self):
        s = self.start_with_fake(timers="answer=20000,idle=300,sweep=50")
        self.assertEqual(self.learn(s), LEARNED_NOTHING)
        pid = self.events("start")[0]["pid"]
        self.assertEqual([e["pid"] for e in self.events("end", 1)], [pid])
        self.assertEqual(self.learn(s), LEARNED_NOTHING)
        self.assertEqual(len(self.events("start")), 2)

    def test_the_shipped_service_ignores_the_test_timers(self):
        s = self.start_with_fake(timers="answer=0", program=PRODUCTION)
        self.assertEqual(self.learn(s), LEARNED_NOTHING)

    def test_no_child_outlives_the_service(self):
        slow = json.dumps({"default": {"result": "[]", "delay_ms": 60000}})
        for end in ["quit", "end of input"]:
            with self.subTest(end=end):
                if os.path.exists(os.path.join(self.dir.name, "claude.log")):
                    os.remove(os.path.join(self.dir.name, "claude.log"))
                s = self.start_with_fake(script=slow, timers="answer=60000")
                s.send(json.dumps(dict(LEARN, id="slow")).encode() + b"\n")
                self.events("message", 1)
                if end == "quit":
                    s.send(b'{"op":"quit"}\n')
                else:
                    s.proc.stdin.close()
                self.assertEqual(s.proc.wait(timeout=20), 0)
                for start in self.events("start", 1):
                    with self.assertRaises(ProcessLookupError):
                        os.kill(start["pid"], 0)

    def test_a_relative_claude_program_is_found_from_the_services_folder(self):
        os.makedirs(os.path.join(self.dir.name, "bin"))
        os.symlink(FAKE_CLAUDE, os.path.join(self.dir.name, "bin", "claude-here"))
        before = os.getcwd()
        os.chdir(self.dir.name)
        try:
            for claude, path in [("bin/claude-here", None), ("claude-here", "bin:" + os.environ["PATH"])]:
                with self.subTest(claude=claude, path=path):
                    s = self.start_with_fake(claude=claude, path=path)
                    self.assertEqual(self.learn(s), LEARNED_NOTHING)
                    s.close()
        finally:
            os.chdir(before)
        self.assertEqual(len(self.events("start", 2)), 2)

    def test_spaces_with_equal_claude_settings_share_one_runner(self):
        s = self.start_with_fake()
        spaces = [
            ("a", {"env": {"X": "1", "Y": "2"}}),
            ("b", {"env": {"Y": "2", "X": "1"}, "cwd": None}),
            ("c", {"env": {"X": "1", "Y": "3"}}),
            ("d", {"model": 5, "env": {"N": 5}}),
            ("e", "not an object"),
        ]
        for name, claude in spaces:
            self.assertEqual(self.call(s, {"op": "space", "space": name, "claude": claude}), ok({}), name)
        for space in ["a", "b", "c", "d", "e", "never-registered", 7]:
            self.assertEqual(self.learn(s, space=space), LEARNED_NOTHING, space)
        self.assertEqual(self.learn(s), LEARNED_NOTHING)
        starts = self.events("start")
        envs = sorted((e["env"].get("X", ""), e["env"].get("Y", ""), e["env"].get("N", "")) for e in starts)
        self.assertEqual(envs, [("", "", ""), ("1", "2", ""), ("1", "3", "")])


def main():
    global PROGRAM, FAKE_CLAUDE, PRODUCTION
    PROGRAM, FAKE_CLAUDE, PRODUCTION = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Drives op learn through the built qx-speech, with the fake claude program
answering the learn question, and checks the replies and the vocabulary file."""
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
import fake_claude_log  # noqa: E402
import qx_session  # noqa: E402

PROGRAM = None
FAKE_CLAUDE = None

BEFORE = "I use cube control daily"
AFTER = "I use kubectl daily"
PAIR_ANSWER = '[{"n":1,"heard":"cube control","meant":"kubectl"}]'
# Length and SHA-256 of the learn system prompt's UTF-8 bytes.
LEARN_PROMPT_BYTES = 1053
LEARN_PROMPT_SHA256 = "8d5e52fa9b3756850d9482020311ce2bfcaa831f0dcb77703becd317d14978aa"
LEARN_PROMPT_START = "A speech recogniser and a tidy-up wrote a message"


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode("utf-8")


def learned(pairs, candidates=1, skipped=None):
    return {"candidates": candidates, "pairs": [{"heard": h, "meant": m} for h, m in pairs], "skipped": skipped}


class Service(qx_session.Session):
    """One qx-speech with the fake claude program, in a scratch folder."""

    def __init__(self, folder, rules, local_vocab=True, vocab_path=None, env=None):
        self.folder = folder
        self.log_path = os.path.join(folder, "claude-log.jsonl")
        self.vocab_path = vocab_path or os.path.join(folder, "vocab", "local.json")
        args = [PROGRAM, "--root", os.path.join(folder, "root"), "--claude", FAKE_CLAUDE]
        if local_vocab:
            args += ["--local-vocab", self.vocab_path]
        env = dict(os.environ, HOME=folder, FAKE_CLAUDE_LOG=self.log_path,
                   FAKE_CLAUDE_SCRIPT_JSON=json.dumps({"rules": rules}), **(env or {}))
        env.pop("TESSAVAR_SPEECH_DIR", None)
        super().__init__(args, env, stderr=subprocess.DEVNULL)

    def send(self, request):
        super().send(compact(request) + b"\n")

    def learn(self, request_id, before=BEFORE, after=AFTER, **fields):
        self.send(dict(id=request_id, op="learn", before=before, after=after, **fields))
        return self.reply(request_id)

    def questions(self):
        """The learn questions the fake claude program was asked: (system prompt, message)."""
        prompts, asked = {}, []
        for record in fake_claude_log.read_events(self.log_path):
            if record["event"] == "start":
                argv = record["argv"]
                prompts[record["pid"]] = argv[argv.index("--system-prompt") + 1]
            elif record["event"] == "message" and record["text"] not in (None, "/clear"):
                asked.append((prompts.get(record["pid"], ""), record["text"]))
        return asked

    def stored_pairs(self):
        if not os.path.exists(self.vocab_path):
            return None
        with open(self.vocab_path, encoding="utf-8") as f:
            return [(p["heard"], p["meant"], p["count"]) for p in json.load(f)["pairs"]]

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.read()
        self.proc.stdout.close()
        self.proc.wait(timeout=20)


def service_memory(service):
    """The service's peak and present resident memory, in MiB."""
    with open("/proc/%d/status" % service.proc.pid) as f:
        fields = dict(line.split(":", 1) for line in f)
    return {key: int(fields[key].split()[0]) // 1024 for key in ("VmHWM", "VmRSS")}


def reset_peak_memory(service):
    """From now on the peak counts from the present resident memory."""
    with open("/proc/%d/clear_refs" % service.proc.pid, "w") as f:
        f.write("5")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def ok(request_id, result):
    return compact({"id": request_id, "ok": True, "result": result})


ANSWER_PAIR = [{"system": LEARN_PROMPT_START, "result": PAIR_ANSWER}]


class Learn(unittest.TestCase):
    def folder(self):
        folder = tempfile.mkdtemp(prefix="learn-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def service(self, rules=ANSWER_PAIR, **options):
        folder = self.folder()
        service = Service(folder, rules, **options)
        self.addCleanup(service.close)
        return service

    def test_stores_the_pair_only_when_asked_for_the_local_store(self):
        for store in [None, "Local", "remote", 5]:
            with self.subTest(store=store):
                service = self.service()
                fields = {} if store is None else {"store": store}
                self.assertEqual(service.learn(1, **fields), ok(1, learned([("cube control", "kubectl")])))
                self.assertIsNone(service.stored_pairs())
        service = self.service()
        self.assertEqual(service.learn(2, store="local"), ok(2, learned([("cube control", "kubectl")])))
        self.assertEqual(service.stored_pairs(), [("cube control", "kubectl", 1)])
        service.send({"id": 3, "op": "local_get"})
        pairs = json.loads(service.reply(3))["result"]["pairs"]
        self.assertEqual([(p["heard"], p["meant"], p["count"]) for p in pairs], [("cube control", "kubectl", 1)])
        service.learn(4, store="local")
        self.assertEqual(service.stored_pairs(), [("cube control", "kubectl", 2)])

    def test_local_store_without_a_vocabulary_file_answers_without_storing(self):
        service = self.service(local_vocab=False)
        self.assertEqual(service.learn(1, store="local"), ok(1, learned([("cube control", "kubectl")])))

    def test_asks_with_the_learn_prompt_and_the_edits(self):
        service = self.service()
        service.learn(1)
        [(prompt, message)] = service.questions()
        self.assertEqual(len(prompt.encode("utf-8")), LEARN_PROMPT_BYTES)
        self.assertEqual(hashlib.sha256(prompt.encode("utf-8")).hexdigest(), LEARN_PROMPT_SHA256)
        self.assertEqual(message, '[{"around":"I use kubectl daily","n":1,"sent":"kubectl","written":"cube control"}]')

    def test_says_why_nothing_was_asked(self):
        service = self.service()
        cases = [
            ("a" * 4001, AFTER, "longer than 4000 characters"),
            (BEFORE, "\u4e2d" * 4001, "longer than 4000 characters"),
            ("...", AFTER, "empty"),
            ("a b c d", "a x y z d", "rewritten"),
            ("I use Cube control, daily.", BEFORE, "no change"),
            ("one two three", "four five six", "rewritten"),
            (BEFORE, BEFORE + " again", "no replacement"),
        ]
        for i, (before, after, skipped) in enumerate(cases):
            with self.subTest(skipped=skipped, before=before[:20]):
                self.assertEqual(service.learn(i, before=before, after=after, store="local"),
                                 ok(i, learned([], 0, skipped)))
        self.assertEqual(service.questions(), [])
        self.assertIsNone(service.stored_pairs())

    def test_keeps_only_answered_pairs_that_fit_the_texts(self):
        answers = [
            ("there is none", []),
            ('[{"n":1,"heard":"Cube control","meant":"kubectl"}]', []),
            ('[{"n":2,"heard":"cube control","meant":"kubectl"}]', []),
            ('[{"n":1,"heard":"cube control","meant":"kubectl"}] and [this]', []),
            ('Sure: [[1, "cube  control", "kubectl"]]', [("cube control", "kubectl")]),
        ]
        for i, (answer, pairs) in enumerate(answers):
            with self.subTest(answer=answer):
                service = self.service([{"system": LEARN_PROMPT_START, "result": answer}])
                self.assertEqual(service.learn(i, store="local"), ok(i, learned(pairs)))
                self.assertEqual(service.stored_pairs(), [(h, m, 1) for h, m in pairs] if pairs else None)

    def test_a_fast_model_failure_is_reported_in_skipped(self):
        service = self.service([{"system": LEARN_PROMPT_START, "result": "overloaded", "is_error": True}])
        result = json.loads(service.learn(1, store="local"))["result"]
        self.assertEqual((result["candidates"], result["pairs"]), (1, []))
        self.assertIsInstance(result["skipped"], str)
        self.assertNotEqual(result["skipped"], "")
        self.assertIsNone(service.stored_pairs())

    def test_a_fast_model_that_does_not_answer_in_time_is_reported(self):
        service = self.service([{"system": LEARN_PROMPT_START, "result": PAIR_ANSWER, "delay_ms": 3000}],
                               env={"TESSAVAR_SPEECH_CLAUDE_TIMERS": "answer=300"})
        self.assertEqual(service.learn(1, store="local"),
                         ok(1, learned([], 1, "the fast model did not answer in time")))
        self.assertIsNone(service.stored_pairs())

    def test_an_answer_line_over_the_limit_fails_at_once_and_leaves_no_memory_held(self):
        memory = service_memory
        # Each question gets a new child: an overlong line kills the one that wrote it.
        rules = [{"message": '"n":1,"sent":"kubectl"', "flood_mib": 64},
                 {"message": '"sent":"Kubernetes"', "result": "x", "result_repeat": 20000000},
                 {"system": LEARN_PROMPT_START, "result": '[{"n":1,"heard":"hello","meant":"yellow"}]'}]
        service = self.service(rules, env={"TESSAVAR_SPEECH_CLAUDE_TIMERS": "answer=20000"})
        fine = learned([("hello", "yellow")])
        self.assertEqual(service.learn(1, before="say hello now", after="say yellow now"), ok(1, fine))
        base = memory(service)
        failed = learned([], 1, "Claude Code wrote a line longer than 4 MiB")
        self.assertEqual(service.learn(2), ok(2, failed))  # an endless line
        self.assertEqual(service.learn(3, after="I use Kubernetes daily"), ok(3, failed))  # a 20 MB answer
        self.assertEqual(service.learn(4, before="say hello now", after="say yellow now"), ok(4, fine))
        grown = memory(service)
        self.assertLess(grown["VmHWM"] - base["VmHWM"], 40, (base, grown))
        self.assertLess(grown["VmRSS"] - base["VmRSS"], 16, (base, grown))
        starts = [r for r in fake_claude_log.read_events(service.log_path) if r["event"] == "start"]
        self.assertEqual(len(starts), 3)

    def test_output_lines_of_any_shape_are_read_without_being_held(self):
        # Before its answer the child writes 4 MiB lines that are not results,
        # of many small values, and pads the answer itself to 4 MiB with empty
        # objects: read as values, each would take a hundred megabytes.
        cap = 4 << 20
        flood = [{"shape": shape, "bytes": cap} for shape in ("objects", "arrays", "numbers", "nested")]
        rules = [{"message": '"sent":"kubectl"', "result": PAIR_ANSWER, "before": flood,
                  "pad": {"shape": "objects", "bytes": cap}},
                 {"system": LEARN_PROMPT_START, "result": '[{"n":1,"heard":"hello","meant":"yellow"}]'}]
        service = self.service(rules, env={"TESSAVAR_SPEECH_CLAUDE_TIMERS": "answer=20000"})
        fine = learned([("hello", "yellow")])
        self.assertEqual(service.learn(1, before="say hello now", after="say yellow now"), ok(1, fine))
        base = service_memory(service)
        reset_peak_memory(service)
        for i in range(2, 5):
            self.assertEqual(service.learn(i), ok(i, learned([("cube control", "kubectl")])))
        grown = service_memory(service)
        self.assertLess(grown["VmHWM"] - base["VmRSS"], 24, (base, grown))
        self.assertLess(grown["VmRSS"] - base["VmRSS"], 8, (base, grown))

    def test_answer_texts_of_any_shape_are_read_without_being_held(self):
        # The answer text itself is 4 MiB: the pair, then many small values
        # (or one long string, or arrays nested too deep, or an array left
        # unclosed). Read as values, the objects alone took 130 MiB.
        cap = 4 << 20
        shapes = {"objects": True, "arrays": True, "numbers": True, "string": True, "nested": False,
                  "not_json": False}
        rules = [{"message": "kubectl %s" % shape, "result": PAIR_ANSWER,
                  "answer_pad": {"shape": shape, "bytes": cap}} for shape in shapes]
        rules.append({"system": LEARN_PROMPT_START, "result": '[{"n":1,"heard":"hello","meant":"yellow"}]'})
        service = self.service(rules, env={"TESSAVAR_SPEECH_CLAUDE_TIMERS": "answer=20000"})
        fine = learned([("hello", "yellow")])
        self.assertEqual(service.learn(1, before="say hello now", after="say yellow now"), ok(1, fine))
        base = service_memory(service)
        reset_peak_memory(service)
        for i, (shape, read) in enumerate(shapes.items(), 2):
            with self.subTest(shape=shape):
                pairs = [("cube control", "kubectl")] if read else []
                reply = service.learn(i, before="I use cube control %s" % shape, after="I use kubectl %s" % shape)
                self.assertEqual(reply, ok(i, learned(pairs)))
        grown = service_memory(service)
        self.assertLess(grown["VmHWM"] - base["VmRSS"], 24, (base, grown))
        self.assertLess(grown["VmRSS"] - base["VmRSS"], 8, (base, grown))

    def test_an_answer_naming_one_pair_over_and_over_is_answered_whole_without_being_held(self):
        # Every repeat passes the checks and is kept: a hundred thousand pairs,
        # stored and answered. As values they took 55 MiB and kept 43 MiB.
        cap = 4 << 20
        rules = [{"message": "kubectl over", "result": PAIR_ANSWER, "answer_pad": {"shape": "pairs", "bytes": cap}},
                 {"system": LEARN_PROMPT_START, "result": '[{"n":1,"heard":"hello","meant":"yellow"}]'}]
        service = self.service(rules, env={"TESSAVAR_SPEECH_CLAUDE_TIMERS": "answer=20000"})
        fine = learned([("hello", "yellow")])
        self.assertEqual(service.learn(1, before="say hello now", after="say yellow now", store="local"), ok(1, fine))
        base = service_memory(service)
        reset_peak_memory(service)
        reply = service.learn(2, before="I use cube control over", after="I use kubectl over", store="local")
        grown = service_memory(service)
        count = len(json.loads(reply)["result"]["pairs"])
        self.assertGreater(count, 100000)
        self.assertEqual(reply, ok(2, learned([("cube control", "kubectl")] * count)))
        self.assertEqual(service.stored_pairs(), [("cube control", "kubectl", count), ("hello", "yellow", 1)])
        self.assertLess(grown["VmHWM"] - base["VmRSS"], 24, (base, grown))
        self.assertLess(grown["VmRSS"] - base["VmRSS"], 8, (base, grown))

    def test_a_result_nobody_asked_for_answers_no_question(self):
        # The child answers every learn question twice, the second time with
        # no pairs: that answer must not be taken for the next question's.
        rules = [{"system": LEARN_PROMPT_START, "result": PAIR_ANSWER, "surplus": ["[]"]}]
        service = self.service(rules)
        stopped = learned([], 1, "Claude Code stopped: it wrote a result nobody asked for")
        for i in range(1, 7):
            reply = service.learn(i)
            self.assertIn(reply, [ok(i, learned([("cube control", "kubectl")])), ok(i, stopped)])
            # The child that wrote it is stopped before the next question.
            deadline = time.monotonic() + 30
            while any(alive(r["pid"]) for r in fake_claude_log.read_events(service.log_path) if r["event"] == "start"):
                self.assertLess(time.monotonic(), deadline, "a child that wrote a surplus result still runs")
                time.sleep(0.01)
        starts = [r for r in fake_claude_log.read_events(service.log_path) if r["event"] == "start"]
        self.assertGreaterEqual(len(starts), 6)

    def test_abort_cancels_the_question(self):
        service = self.service([{"system": LEARN_PROMPT_START, "result": PAIR_ANSWER, "delay_ms": 8000}])
        service.send({"id": 7, "op": "learn", "before": BEFORE, "after": AFTER, "store": "local"})
        deadline = time.monotonic() + 10
        while not service.questions() and time.monotonic() < deadline:
            time.sleep(0.02)
        # A second question waits for the busy child; aborting it answers it at once.
        service.send({"id": 9, "op": "learn", "before": BEFORE, "after": AFTER, "store": "local"})
        service.send({"id": 10, "op": "abort", "ref": 9})
        self.assertEqual(service.reply(10), ok(10, {"aborted": True}))
        self.assertEqual(service.reply(9, timeout=5), ok(9, learned([], 1, "cancelled")))
        service.send({"id": 8, "op": "abort", "ref": 7})
        self.assertEqual(service.reply(8), ok(8, {"aborted": True}))
        self.assertEqual(service.reply(7, timeout=5), ok(7, learned([], 1, "cancelled")))
        self.assertIsNone(service.stored_pairs())
        self.assertEqual(len(service.questions()), 1)

    def test_a_vocabulary_file_that_cannot_be_written_fails_the_request(self):
        folder = self.folder()
        blocker = os.path.join(folder, "not-a-folder")
        with open(blocker, "w") as f:
            f.write("x")
        service = Service(folder, ANSWER_PAIR, vocab_path=os.path.join(blocker, "local.json"))
        self.addCleanup(service.close)
        # The default claude work directory would sit under the blocker too: this space has its own.
        service.send({"id": 1, "op": "space", "space": "team", "claude": {"cwd": folder}})
        self.assertEqual(service.reply(1), ok(1, {}))
        error = json.loads(service.learn(2, space="team", store="local"))["error"]
        self.assertEqual((error["code"], error["status"]), ("disk", 500))
        self.assertEqual(service.learn(3, space="team"), ok(3, learned([("cube control", "kubectl")])))


if __name__ == "__main__":
    PROGRAM, FAKE_CLAUDE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)

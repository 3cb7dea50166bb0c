#!/usr/bin/env python3
"""Tidies recognised speech through op transcribe of the speech service, with
the generated model set installed and the fake `claude` answering the rewrite
and correct-only questions: which passes run, what they are asked, and which
answers are used.

usage: tidy_e2e.py QX_SPEECH_TESTSET MODELS_DIR SPEECH_DIR FAKE_CLAUDE
"""
import base64
import hashlib
import json
import math
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import fake_claude_log  # noqa: E402
import qx_session  # noqa: E402

QX, MODELS, SPEECH, FAKE_CLAUDE = sys.argv[1:5]

REWRITE_MARK = "Write the message they meant to type"
CORRECT_MARK = "Correct only what it got wrong"
DICTATION = r"(?s)<dictation>\n(.*)\n</dictation>"
# UTF-8 length and SHA-256 of the two fixed prompts.
REWRITE_PROMPT = (1542, "398934360b54f2a997c500d550102031a54eedf60c2c56900d63463889c08432")
CORRECT_PROMPT = (1071, "e3e19af854a5d330b389a0549c5139352576829afc5ca7bee6989b4787054247")


def rule(mark, result, **more):
    return dict(system=mark, message_regex=DICTATION, result=result, **more)


ECHO_BOTH = {"rules": [rule(REWRITE_MARK, r"\1"), rule(CORRECT_MARK, r"\1")]}


def utf16_length(text):
    return len(text.encode("utf-16-le")) // 2


def has_cjk(text):
    ranges = [(0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF), (0x20000, 0x323AF)]
    return any(lo <= ord(c) <= hi for c in text for lo, hi in ranges)


class Service(qx_session.ThreadedSession):
    """One qx-speech with the generated model set installed; replies matched by id."""

    def __init__(self, env=None):
        self.dir = tempfile.mkdtemp(prefix="tidy-e2e-")
        shutil.copytree(MODELS, os.path.join(self.dir, "zh-en-2026-12"))
        self.log = os.path.join(self.dir, "claude.log")
        env = dict(os.environ, FAKE_CLAUDE_SCRIPT_JSON=json.dumps(ECHO_BOTH), FAKE_CLAUDE_LOG=self.log, **(env or {}))
        super().__init__([QX, "--root", self.dir, "--claude", FAKE_CLAUDE], env, reply_timeout=60)

    def space(self, name, script, vocabulary=None):
        fields = {"claude": {"env": {"FAKE_CLAUDE_SCRIPT_JSON": json.dumps(script)}}}
        if vocabulary is not None:
            fields["vocabulary"] = vocabulary
        self.result("space", space=name, **fields)

    def questions(self):
        """(system prompt, message) of every question the fake claude program was asked, in order."""
        prompts, asked = {}, []
        for event in fake_claude_log.read_events(self.log):
            if event["event"] == "start":
                argv = event["argv"]
                prompts[event["pid"]] = argv[argv.index("--system-prompt") + 1]
            elif event["event"] == "message" and event.get("text") not in (None, "/clear"):
                asked.append((prompts.get(event["pid"], ""), event["text"]))
        return asked

    def close(self):
        super().close()
        shutil.rmtree(self.dir, ignore_errors=True)


def finish(text, fixed, tidied, said, seconds):
    return {"fixed": fixed, "said": said, "seconds": seconds, "text": text, "tidied": tidied}


class Tidy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Service()
        with open(os.path.join(SPEECH, "two_utterances.s16"), "rb") as f:
            cls.pcm = base64.b64encode(f.read()).decode()
        cls.s.space("heard", {"rules": [rule(CORRECT_MARK, r"\1")]})
        heard = cls.s.result("transcribe", pcm=cls.pcm, tidy=False, space="heard")
        cls.heard, cls.seconds = heard["text"], heard["seconds"]
        assert cls.heard.strip(), "the generated speech was recognised as nothing"

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def transcribe(self, space, script, tidy=True, vocabulary=None):
        self.s.space(space, script, vocabulary)
        before = len(self.s.questions())
        result = self.s.result("transcribe", pcm=self.pcm, tidy=tidy, space=space)
        return result, self.s.questions()[before:]

    def filler(self, units):
        return ("\u4e2d" if has_cjk(self.heard) else "a") * units

    def test_the_rewrite_answer_is_used_and_the_dictation_kept_in_said(self):
        result, asked = self.transcribe("rewrite", {"rules": [rule(REWRITE_MARK, r"Tidy: \1")]})
        self.assertEqual(result, finish("Tidy: " + self.heard.strip(), True, True, self.heard, self.seconds))
        self.assertEqual([message for _, message in asked], ["<dictation>\n%s\n</dictation>" % self.heard.strip()])

    def test_a_rejected_rewrite_is_followed_by_the_correct_only_pass(self):
        script = {"rules": [rule(REWRITE_MARK, "<dictation></dictation>"), rule(CORRECT_MARK, r"\1.")]}
        result, asked = self.transcribe("rejected", script)
        self.assertEqual(result, finish(self.heard.strip() + ".", True, False, None, self.seconds))
        self.assertEqual([REWRITE_MARK in p for p, _ in asked], [True, False])

    def test_with_tidy_off_only_the_correct_only_pass_runs(self):
        result, asked = self.transcribe("plain", {"rules": [rule(CORRECT_MARK, r"[\1]")]}, tidy=False)
        self.assertEqual(result, finish("[%s]" % self.heard.strip(), True, False, None, self.seconds))
        self.assertEqual([CORRECT_MARK in p for p, _ in asked], [True])

    def test_the_prompts_are_sent_byte_for_byte(self):
        _, asked = self.transcribe("prompts", ECHO_BOTH)
        _, asked_plain = self.transcribe("prompts", ECHO_BOTH, tidy=False)
        for (prompt, _), expected in [(asked[0], REWRITE_PROMPT), (asked_plain[0], CORRECT_PROMPT)]:
            data = prompt.encode("utf-8")
            self.assertEqual((len(data), hashlib.sha256(data).hexdigest()), expected)

        vocabulary = {"team": ["Sentry", "sentry", "Playwright"], "mine": ["kubectl", "SENTRY"],
                      "pairs": [{"id": "a", "heard": "cube control", "meant": "kubectl", "count": 1, "lastAt": 5},
                                {"id": "b", "heard": "\u68ee\u8ffd", "meant": "Sentry", "count": 3, "lastAt": 1}]}
        _, with_terms = self.transcribe("terms", ECHO_BOTH, vocabulary=vocabulary)
        head, last = asked[0][0].rsplit("\n", 1)
        expected = "\n".join([
            head,
            "Names and terms of the speaker's team, to be spelt exactly so: Sentry, Playwright.",
            "The speaker's own names and terms, to be spelt exactly so: kubectl.",
            "The recogniser has written these wrongly for this speaker before (written \u2192 meant); where the "
            "written one makes no sense, use the meant one: \u68ee\u8ffd \u2192 Sentry; cube control \u2192 kubectl.",
            last])
        self.assertEqual(with_terms[0][0], expected)

    def test_answer_lengths_at_the_bounds_of_each_pass(self):
        v = utf16_length(self.heard)
        bounds = [
            (True, math.ceil(min(v, 0.25 * v + 4)), math.floor(1.4 * v + 40)),
            (False, math.ceil(0.5 * v - 10), math.floor(1.6 * v + 20)),
        ]
        for rewrite, lowest, highest in bounds:
            for units, accepted in [(lowest - 1, False), (lowest, True), (highest, True), (highest + 1, False)]:
                if units <= 0:
                    continue
                with self.subTest(rewrite=rewrite, units=units):
                    answer = self.filler(units)
                    mark = REWRITE_MARK if rewrite else CORRECT_MARK
                    others = [rule(CORRECT_MARK, r"\1")] if rewrite else []
                    script = {"rules": [rule(mark, answer)] + others}
                    result, _ = self.transcribe("bounds-%s-%d" % (rewrite, units), script, tidy=rewrite)
                    if accepted:
                        self.assertEqual(result["text"], answer)
                        self.assertEqual((result["fixed"], result["tidied"]), (True, rewrite))
                    else:
                        self.assertEqual(result["text"], self.heard if not rewrite else self.heard.strip())
                        self.assertEqual((result["fixed"], result["tidied"]), (rewrite, False))


class SlowModel(unittest.TestCase):
    def test_a_rewrite_that_times_out_is_not_followed_by_a_second_pass(self):
        s = Service({"TESSAVAR_SPEECH_CLAUDE_TIMERS": "answer=1000"})
        try:
            with open(os.path.join(SPEECH, "two_utterances.s16"), "rb") as f:
                pcm = base64.b64encode(f.read()).decode()
            s.space("slow", {"rules": [rule(REWRITE_MARK, r"\1", delay_ms=5000), rule(CORRECT_MARK, r"\1")]})
            result = s.result("transcribe", pcm=pcm, space="slow")
            self.assertEqual((result["fixed"], result["tidied"], result["said"]), (False, False, None))
            # Under load the time-out may come before the question is even read: no question counts.
            self.assertFalse([p for p, _ in s.questions() if CORRECT_MARK in p])
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

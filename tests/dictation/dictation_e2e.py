#!/usr/bin/env python3
"""Dictates generated speech in 100 ms chunks through the speech service, with
the generated model set installed and the fake `claude`, and checks the road of
one dictation from open to finish; prints the FinishResult of the dictation.

usage: dictation_e2e.py QX_SPEECH_TESTSET MODELS_DIR SPEECH_DIR FAKE_CLAUDE
"""
import base64
import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import fake_claude_log  # noqa: E402
import qx_session  # noqa: E402

QX, MODELS, SPEECH, FAKE_CLAUDE = sys.argv[1:5]
CHUNK = 3200  # bytes: 100 ms of 16 kHz 16-bit audio

REWRITE_MARK = "Write the message they meant to type"
CORRECT_MARK = "Correct only what it got wrong"
DICTATION = r"(?s)<dictation>\n(.*)\n</dictation>"
SCRIPT = {
    "rules": [
        {"system": REWRITE_MARK, "message_regex": DICTATION, "result": r"Tidy: \1", "delay_ms": 300},
        {"system": CORRECT_MARK, "message_regex": DICTATION, "result": r"\1"},
    ]
}
FAILING_SCRIPT = {"default": {"is_error": True, "result": "no"}}
SLOW_SCRIPT = {"rules": [dict(SCRIPT["rules"][0], delay_ms=4000)]}


def pcm_of(name):
    with open(os.path.join(SPEECH, name), "rb") as f:
        return f.read()


def b64(data):
    return base64.b64encode(data).decode()


class Service(qx_session.ThreadedSession):
    """One qx-speech process over its own data root; replies are matched by id."""

    def __init__(self, set_name, keep_streaming=True):
        self.dir = tempfile.mkdtemp(prefix="dictation-e2e-")
        shutil.copytree(MODELS, os.path.join(self.dir, set_name),
                        ignore=None if keep_streaming else shutil.ignore_patterns("*streaming*"))
        self.log = os.path.join(self.dir, "claude.log")
        env = dict(os.environ, FAKE_CLAUDE_SCRIPT_JSON=json.dumps(SCRIPT), FAKE_CLAUDE_LOG=self.log)
        super().__init__([QX, "--root", self.dir, "--claude", FAKE_CLAUDE], env)
        self.wait_ready(10)

    def rewrites(self):
        """The messages the fake claude was asked under the rewrite prompt."""
        starts, messages = {}, []
        for event in fake_claude_log.read_events(self.log):
            if event["event"] == "start":
                starts[event["pid"]] = REWRITE_MARK in " ".join(event["argv"])
            elif event["event"] == "message" and event.get("text") and starts.get(event["pid"]):
                if event["text"] != "/clear":
                    messages.append(event["text"])
        return messages

    def close(self):
        super().close()
        shutil.rmtree(self.dir, ignore_errors=True)


def error_code(answer):
    assert not answer["ok"], answer
    return answer["error"]["code"]


def dictate(service, rid, owner, pcm, trail=None):
    """Appends the audio in 100 ms chunks; notes every state of every piece id."""
    reply = None
    for at in range(0, len(pcm), CHUNK):
        reply = service.result("append", recording=rid, owner=owner, pcm=b64(pcm[at:at + CHUNK]))
        if trail is not None:
            for piece in reply["parts"]:
                states = trail.setdefault(piece["id"], [])
                if not states or states[-1] != piece["state"]:
                    states.append(piece["state"])
    return reply


def settle(service, rid, owner, trail=None):
    """Empty appends until every piece is written down."""
    for _ in range(400):
        reply = dictate(service, rid, owner, b"\0\0", trail)
        if reply["parts"] and all(p["state"] == "final" for p in reply["parts"]):
            return reply
        time.sleep(0.01)
    raise AssertionError("pieces never settled: %r" % reply)


class Streaming(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Service("zh-en-2026-12")
        cls.speech = pcm_of("two_utterances.s16")

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def setUp(self):
        self.opened = []

    def tearDown(self):
        for owner, rid in self.opened:
            self.s.ask("cancel", recording=rid, owner=owner)

    def open(self, owner, **fields):
        rid = self.s.result("open", owner=owner, **fields)["recording"]
        self.assertRegex(rid, r"^[0-9a-f]{32}$")
        self.opened.append((owner, rid))
        return rid

    def space(self, name, script):
        self.s.result("space", space=name, claude={"env": {"FAKE_CLAUDE_SCRIPT_JSON": json.dumps(script)}})

    def test_dictation_from_open_to_finish(self):
        rid = self.open("me")
        trail = {}
        reply = dictate(self.s, rid, "me", self.speech, trail)
        self.assertEqual(reply["live"], "stream")
        reply = settle(self.s, rid, "me", trail)
        self.assertEqual(sorted(trail), [0, 1])
        order = ["live", "writing", "final"]
        for states in trail.values():
            self.assertEqual(states, sorted(states, key=order.index))
            self.assertEqual(states[-1], "final")
        self.assertTrue(any("writing" in states for states in trail.values()), trail)
        settled = reply["settled"]
        self.assertTrue(settled)

        # Two tidy requests for one text share one pass; a third answers from it.
        first, second = self.s.send("tidy", recording=rid, owner="me"), self.s.send("tidy", recording=rid, owner="me")
        tidied = {"heard": settled, "text": "Tidy: " + settled, "tidied": True}
        self.assertEqual(self.s.reply(first)["result"], tidied)
        self.assertEqual(self.s.reply(second)["result"], tidied)
        self.assertEqual(self.s.result("tidy", recording=rid, owner="me"), tidied)
        self.assertEqual(len(self.s.rewrites()), 1)

        finished = self.s.result("finish", recording=rid, owner="me")
        print("FinishResult:", json.dumps(finished, ensure_ascii=False))
        self.assertEqual(finished["text"], "Tidy: " + settled)
        self.assertEqual(finished["said"], settled)
        self.assertTrue(finished["tidied"] and finished["fixed"])
        self.assertAlmostEqual(finished["seconds"], reply["seconds"], places=5)
        self.assertEqual(len(self.s.rewrites()), 1)  # the finish asked nothing more
        self.assertEqual(error_code(self.s.ask("append", recording=rid, owner="me", pcm="")), "no_recording")

    def test_newer_speech_cancels_the_older_tidy(self):
        self.space("slow", SLOW_SCRIPT)
        rid = self.open("newer", space="slow")
        half = len(self.speech) // 2 // 2 * 2
        dictate(self.s, rid, "newer", self.speech[:half])
        settle(self.s, rid, "newer")
        older = self.s.send("tidy", recording=rid, owner="newer")
        dictate(self.s, rid, "newer", self.speech[half:])
        settle(self.s, rid, "newer")
        newer = self.s.send("tidy", recording=rid, owner="newer")
        self.assertEqual(self.s.reply(older)["error"],
                         {"code": "cancelled", "message": "New speech came in.", "status": 409})
        self.assertTrue(self.s.reply(newer)["result"]["tidied"])

    def test_owner_rule_and_the_table_limit(self):
        mine = self.open("a")
        self.assertEqual(self.s.ask("append", recording=mine, owner="b", pcm="")["error"],
                         {"code": "no_recording", "message": "That recording is no longer open.", "status": 404})
        others = {"b": self.open("b"), "c": self.open("c")}
        self.assertEqual(error_code(self.s.ask("open", owner="d")), "too_many_streams")
        others["a"] = self.open("a")  # a's earlier recording is closed first
        self.assertEqual(error_code(self.s.ask("append", recording=mine, owner="a", pcm="")), "no_recording")
        self.assertEqual(self.s.result("cancel", recording=others["b"], owner="b"), {})
        self.assertEqual(error_code(self.s.ask("cancel", recording=others["b"], owner="b")), "no_recording")

    def test_two_appends_at_once_meet_busy(self):
        rid = self.open("busy")
        half_minute = b64(pcm_of("speech_60s.s16")[:960000])
        # Either one takes the recording; the other meets it taken. Should the
        # first end before the second arrives, the pair is sent again.
        for _ in range(3):
            sent = [self.s.send("append", recording=rid, owner="busy", pcm=half_minute) for _ in range(2)]
            answers = sorted((self.s.reply(r) for r in sent), key=lambda a: a["ok"])
            if not answers[0]["ok"]:
                break
        self.assertEqual(answers[0]["error"], {"code": "busy", "message": "One piece at a time.", "status": 429})
        self.assertTrue(answers[1]["ok"])
        self.s.result("append", recording=rid, owner="busy", pcm="")  # still open

    def test_limits_and_bad_audio(self):
        bystander = self.open("bystander")
        self.s.result("append", recording=bystander, owner="bystander", pcm=b64(self.speech[:32000]))
        rid = self.open("long")
        self.s.result("append", recording=rid, owner="long", pcm=b64(b"\1\0"))
        too_long = {"code": "too_long", "message": "Keep a recording under 3 minutes.", "status": 413}
        self.assertEqual(self.s.ask("append", recording=rid, owner="long", pcm=b64(bytes(2 * 2928000)))["error"],
                         too_long)
        self.assertEqual(error_code(self.s.ask("append", recording=rid, owner="long", pcm="")), "no_recording")
        self.assertEqual(self.s.ask("transcribe", pcm=b64(bytes(2 * 2928001)))["error"], too_long)
        self.assertEqual(self.s.ask("transcribe", pcm="")["error"],
                         {"code": "empty", "message": "The recording is empty.", "status": 422})

        rid = self.open("bad")
        for pcm in ("AAA", "AB==", "A A=", 5):
            self.assertEqual(self.s.ask("append", recording=rid, owner="bad", pcm=pcm)["error"]["code"],
                             "bad_request")
        odd = self.s.result("append", recording=rid, owner="bad", pcm=b64(b"\0\0\0"))  # the odd byte is dropped
        self.assertAlmostEqual(odd["seconds"], 1 / 16000)
        # Every refusal left the other recording as it was.
        kept = self.s.result("append", recording=bystander, owner="bystander", pcm="")
        self.assertAlmostEqual(kept["seconds"], 1.0)

    def test_thirty_pauses_then_the_finish_still_tidies(self):
        self.space("failing", FAILING_SCRIPT)
        rid = self.open("pauses", space="failing")
        dictate(self.s, rid, "pauses", self.speech)
        text = settle(self.s, rid, "pauses")["settled"]
        for _ in range(30):
            self.assertEqual(self.s.result("tidy", recording=rid, owner="pauses"),
                             {"heard": text, "text": text, "tidied": False})
        self.assertEqual(self.s.ask("tidy", recording=rid, owner="pauses")["error"]["code"], "too_many")
        finished = self.s.result("finish", recording=rid, owner="pauses")
        self.assertEqual((finished["text"], finished["fixed"]), (text, False))

    def test_finish_without_tidy_only_corrects(self):
        rid = self.open("plain")
        dictate(self.s, rid, "plain", self.speech)
        text = settle(self.s, rid, "plain")["settled"]
        finished = self.s.result("finish", recording=rid, owner="plain", tidy=False)
        self.assertEqual(finished, {"fixed": True, "said": None, "seconds": finished["seconds"], "text": text,
                                    "tidied": False})

    def test_transcribe_of_a_whole_recording(self):
        result = self.s.result("transcribe", pcm=b64(self.speech), tidy=False)
        self.assertAlmostEqual(result["seconds"], len(self.speech) / 2 / 16000, places=4)


class Offline(unittest.TestCase):
    """Only the set without the streaming model: recordings make previews."""

    def test_previews_then_final_pieces(self):
        s = Service("zh-en-2026-11", keep_streaming=False)
        try:
            rid = s.result("open", owner="me")["recording"]
            trail = {}
            speech = pcm_of("two_utterances.s16")
            for at in range(0, len(speech), CHUNK):
                reply = dictate(s, rid, "me", speech[at:at + CHUNK], trail)
                time.sleep(0.01)  # previews are at least 0.5 s apart
            self.assertEqual(reply["live"], "aed")
            self.assertIn("live", trail.get(0, []) + trail.get(1, []), trail)
            for states in trail.values():
                self.assertNotIn("writing", states)
            finished = s.result("finish", recording=rid, owner="me", tidy=False)
            self.assertTrue(finished["text"])
        finally:
            s.close()


class DamagedSet(unittest.TestCase):
    """A model file damaged after the set was verified, its length and time kept."""

    def test_the_service_stays_up_and_answers_the_load_failure(self):
        root = tempfile.mkdtemp(prefix="dictation-e2e-")
        try:
            shutil.copytree(MODELS, os.path.join(root, "zh-en-2026-12"))
            argv = [QX, "--root", root, "--claude", FAKE_CLAUDE]
            first = qx_session.ThreadedSession(argv)
            first.wait_ready(10)
            self.assertEqual(first.result("preload")["state"], "ready")  # verified and loaded
            first.close()
            tokens = os.path.join(root, "zh-en-2026-12", "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8", "tokens.txt")
            kept = os.stat(tokens)
            with open(tokens, "r+b") as f:
                f.seek(0)
                f.write(b"x y z")  # a line the recognition library cannot read
            os.utime(tokens, ns=(kept.st_atime_ns, kept.st_mtime_ns))
            second = qx_session.ThreadedSession(argv)
            second.wait_ready(10)
            answer = second.ask("preload")
            self.assertEqual(error_code(answer), "unavailable", answer)
            self.assertIn("tokens.txt is damaged", answer["error"]["message"])
            # The status names the same cause; the rest of the set stays for a repair.
            status = second.result("status")
            self.assertEqual(status["state"], "error", status)
            self.assertTrue(status["message"].endswith("tokens.txt is damaged"), status)
            self.assertIn(status["message"], answer["error"]["message"])
            self.assertTrue(os.path.exists(os.path.join(root, "zh-en-2026-12", "silero_vad.onnx")))
            self.assertEqual(second.result("version")["kit"], "0.3.1")
            second.close()
            self.assertEqual(second.proc.returncode, 0)
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

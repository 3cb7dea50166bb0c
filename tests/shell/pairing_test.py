#!/usr/bin/env python3
"""The pairing prompt and the desktop notices of the shell, under Xvfb in a
private D-Bus session, through the test shell with an offline host.

usage: pairing_test.py SCENARIO LUMARETH_TEST_SHELL FAKE_NOTIFICATIONS
"""
import atexit
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

from checks import check, finish
from desktop_prompts import DEADLINE, PROMPT_TITLE, answer, start_openbox, wait_for_new_window, wait_for_windows, \
    wait_until, windows_named

SCENARIO, TEST_SHELL, FAKE_NOTIFICATIONS = sys.argv[1:4]
FAKE_ROOT = os.environ["FAKE_SERVICE_ROOT"]
NODE = os.environ.get("NODE", "node")
WORK = tempfile.mkdtemp(prefix="lumareth-pairing-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)


class Lines:
    """The lines a child writes on one stream, gathered by a thread."""

    def __init__(self, stream):
        self.lines = []
        self.thread = threading.Thread(target=lambda: self.lines.extend(stream), daemon=True)
        self.thread.start()

    def wait_for(self, text, timeout=DEADLINE):
        return wait_until(lambda: any(text in line for line in self.lines), timeout)

    def count(self, text):
        return sum(text in line for line in self.lines)


class Shell:
    """The test shell on the fake service with an offline host, driven through its standard input."""

    def __init__(self, **extra):
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(WORK, "data"), FAKE_SERVICE_MODE="ready",
                   LUMARETH_DEV_ROOT=FAKE_ROOT, LUMARETH_NODE=NODE, LUMARETH_TEST_OFFLINE_HOST="1",
                   LUMARETH_TEST_CONTROL="1", **extra)
        env.pop("LUMARETH_TEST_DRIVER", None)
        self.process = subprocess.Popen([TEST_SHELL], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, errors="replace")
        self.out = Lines(self.process.stdout)
        self.err = Lines(self.process.stderr)
        check(self.out.wait_for("offline host started"), "the shell started its host")

    def send(self, command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()

    def ask_to_pair(self, **request):
        """Puts a pairing request into the host; its id."""
        before = self.out.count("pairing asked ")
        self.send({"pair": request})
        wait_until(lambda: self.out.count("pairing asked ") > before)
        return [line.split()[2] for line in self.out.lines if line.startswith("pairing asked ")][-1]

    def end(self):
        self.send({"exit": 0})
        try:
            code = self.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.out.thread.join(timeout=DEADLINE)
        self.err.thread.join(timeout=DEADLINE)
        return code


def main_window():
    ids = wait_for_windows("Lumareth", 1)
    return ids[0] if ids else None


def minimised(wid):
    r = subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], capture_output=True, text=True)
    return "_NET_WM_STATE_HIDDEN" in r.stdout


def scenario_answers():
    """Allow pairs; Return, Escape and closing the window deny; a minimised main window comes forward."""
    wm = start_openbox()
    shell = Shell()
    try:
        main = main_window()
        check(main is not None, "the main window is up")
        subprocess.run(["xdotool", "windowminimize", main])
        check(wait_until(lambda: minimised(main)), "the main window is minimised")
        cases = [("allow", "allowed", "Anna's iPad"), ("return", "denied", "Tab"), ("escape", "denied", ""),
                 ("close", "denied", "Tab\nwith a line break")]
        for how, outcome, name in cases:
            pairing = shell.ask_to_pair(name=name, code="042917")
            dialogs = wait_for_windows(PROMPT_TITLE, 1)
            check(dialogs is not None, f"{how}: the prompt is open")
            if not dialogs:
                break
            if how == "allow":
                check(wait_until(lambda: not minimised(main)), "the prompt brought the main window back")
            check(answer(dialogs[0], how), f"{how}: the prompt closed")
            check(shell.out.wait_for(f"host event ended {pairing} {outcome}"), f"{how}: the host saw {outcome}")
        check(shell.out.count("host event paired ") == 1 and shell.out.wait_for("host event paired Anna's iPad"),
              "only the allowed tablet was paired, under its own name")
    finally:
        code = shell.end()
        wm.terminate()
        wm.wait()
    check(code == 0, f"the shell ended normally (status {code})")


def scenario_two_at_once():
    """Two requests give two dialogs; answering one leaves the other open."""
    wm = start_openbox()
    shell = Shell()
    try:
        first = shell.ask_to_pair(name="First", code="111111")
        second = shell.ask_to_pair(name="Second", code="222222")
        dialogs = wait_for_windows(PROMPT_TITLE, 2)
        check(dialogs is not None, "both prompts are open at once")
        if dialogs:
            check(answer(dialogs[0], "return"), "one prompt was denied")
            check(shell.out.wait_for(" denied"), "the host ended one request as denied")
            left = wait_for_windows(PROMPT_TITLE, 1)
            check(left is not None, "the other prompt stays open")
            if left:
                check(answer(left[0], "allow"), "the other prompt was allowed")
            check(shell.out.wait_for(" allowed"), "the host ended the other as allowed")
            ended = {line.split()[3]: line.split()[4] for line in shell.out.lines if line.startswith("host event ended")}
            check(sorted(ended) == sorted([first, second]) and sorted(ended.values()) == ["allowed", "denied"],
                  f"each request got its own answer ({ended})")
    finally:
        code = shell.end()
        wm.terminate()
        wm.wait()
    check(code == 0, f"the shell ended normally (status {code})")


def scenario_late_allow():
    """An Allow after the request ran out pairs nothing and says so."""
    wm = start_openbox()
    shell = Shell()
    try:
        known = windows_named("Lumareth")
        pairing = shell.ask_to_pair(name="Slow", code="333333", ttlMs=200)
        dialogs = wait_for_windows(PROMPT_TITLE, 1)
        check(dialogs is not None, "the prompt is open")
        check(shell.out.wait_for(f"host event ended {pairing} expired"), "the request ran out")
        check(windows_named(PROMPT_TITLE) == dialogs, "the prompt stays open after its request ended")
        if dialogs:
            check(answer(dialogs[0], "allow"), "the late prompt was allowed")
            told = wait_for_new_window("Lumareth", known)
            check(told is not None, "an information dialog titled Lumareth says that the tablet stopped asking")
            if told:
                check(answer(told, "return"), "the information dialog closes with its one button")
        check(shell.out.count("host event paired") == 0, "nothing was paired")
    finally:
        code = shell.end()
        wm.terminate()
        wm.wait()
    check(code == 0, f"the shell ended normally (status {code})")


def prompt_runs():
    """The pairing prompt's text as the accessibility bus reads it (the
    dialog shows there as "Warning"), and its runs of text, each with the
    attributes that set it apart (weight, scale, family)."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib

    def text_of(node):
        # A label that is being built or torn down may not offer its text yet
        # (or any more): it reads as empty, and the next poll looks again.
        try:
            return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
        except GLib.GError:
            return ""

    def labels(node):
        if node.get_role_name() == "label":
            yield node
        for i in range(node.get_child_count()):
            yield from labels(node.get_child_at_index(i))

    found = []

    def prompt_label():
        desktop = Atspi.get_desktop(0)
        apps = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
        found[:] = [label for app in apps if app for label in labels(app) if text_of(label).startswith("A tablet")]
        return bool(found)
    if not wait_until(prompt_label):
        return "", []
    label, runs, offset = found[0], [], 0
    text = text_of(label)
    while offset < len(text):
        attributes, start, end = Atspi.Text.get_attribute_run(label, offset, False)
        # GTK gives the last run's end short by the arrow's extra bytes, and
        # the same run again after it: that run ends the text.
        if end <= offset:
            break
        runs.append((text[start:end], {k: v for k, v in attributes.items() if k in ("weight", "scale", "family-name")}))
        offset = end
    return text, runs


ADVICE = ("Allow it only if the tablet shows the same code. A tablet you allow can open, change and publish your "
          "designs from anywhere; remove it in Settings \u2192 Devices.")


def scenario_code_line():
    """The code the person compares stands out: large and bold, with the
    tablet's key in a fixed-width font; every word stays, in its order."""
    shell = Shell()
    try:
        shell.ask_to_pair(name="Anna's <b>iPad</b> & co", code="545262")
        check(wait_for_windows(PROMPT_TITLE, 1) is not None, "the prompt is open")
        text, runs = prompt_runs()
        lines = text.split("\n")
        check(len(lines) == 6 and lines[:3] + lines[4:] ==
              ["A tablet (Anna's <b>iPad</b> & co) asks to work on Lumareth on this computer as you.", "",
               "Code: 545 262", "", ADVICE] and re.fullmatch(r"Tablet's key: \d{4} \d{4} \d{4}", lines[3]),
              f"the six lines, the name as the tablet gave it ({lines})")
        set_apart = [(text, attributes) for text, attributes in runs if attributes]
        check(len(set_apart) == 2, f"two runs are set apart from the plain text ({runs})")
        if len(set_apart) == 2:
            (code, big), (key, fixed) = set_apart
            check(code == "Code: 545 262" and int(big.get("weight", 0)) >= 700 and float(big.get("scale", 0)) > 1.2,
                  f"the code line is larger and bold ({set_apart[0]})")
            check(key == lines[3][len("Tablet's key: "):] and fixed == {"family-name": "Monospace"},
                  f"the tablet's key is in a fixed-width font ({set_apart[1]})")
    finally:
        code = shell.end()
    check(code == 0, f"the shell ended normally (status {code})")


def fake_notifications(mode):
    fake = subprocess.Popen([sys.executable, FAKE_NOTIFICATIONS, mode], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    lines = Lines(fake.stdout)
    check(lines.wait_for("ready"), f"the fake notification service ({mode}) is up")
    return fake, lines


def scenario_notices():
    """The host's notices reach the notification service as plain one-line text."""
    body = "<b>Tab</b> & co\nFake line was removed and can no longer reach this computer."
    plain = "<b>Tab</b> & coFake line was removed and can no longer reach this computer."
    for mode, want in (("accept", plain), ("markup", "&lt;b&gt;Tab&lt;/b&gt; &amp; coFake line was removed and "
                                                     "can no longer reach this computer."), ("refuse", plain)):
        fake, calls = fake_notifications(mode)
        shell = Shell()
        shell.send({"notice": ["Lumareth: a tablet was removed", body]})
        check(calls.wait_for("Lumareth: a tablet was removed"), f"{mode}: the notice reached the service")
        got = [json.loads(line) for line in calls.lines if line.startswith("[")]
        check(got[:1] == [["Lumareth", 0, "", "Lumareth: a tablet was removed", want]],
              f"{mode}: title and body as the service must get them ({got[:1]})")
        code = shell.end()
        fake.stdin.close()
        fake.wait(timeout=DEADLINE)
        check(code == 0, f"{mode}: the shell ended normally")
        check(not any("no notification" in line for line in shell.err.lines),
              f"{mode}: a later answer of the service leaves standard error alone")

    shell = Shell(LUMARETH_TEST_NOTICE_AT_EXIT="1")
    shell.end()
    refused = [line for line in shell.err.lines if "no notification" in line]
    check(refused == ["paired screens: no notification (the event loop has ended): Lumareth: a tablet was paired "
                      "\u2014 Late tab can now work on Lumareth.\n"],
          f"a notice refused at once gives one line on standard error ({refused})")


globals()["scenario_" + SCENARIO]()
finish()

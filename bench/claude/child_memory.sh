#!/bin/sh
# What a claude child's output can make the service hold: a fake claude
# writes 4 MiB lines of every shape (objects, arrays, numbers, one long
# string, deep nesting, not JSON) as soon as it starts, before any question,
# then the same again while a learn request waits, answers with a result
# padded to 4 MiB with empty objects (every other round: a result whose text
# fills the 4 MiB), and writes a result nobody asked for (so it is stopped,
# and the next round starts a new child that floods again). Between those
# rounds, in turn before and after them, a learn request whose answer text
# itself fills the 4 MiB line: the pair, then values of one shape (each shape
# in turn); and a learn request whose answer names the pair over and over,
# every time accepted (a hundred thousand pairs in the reply). The three
# requests of a round take turns at going first. Per round: the rise of the
# service's peak RSS over its idle RSS
# before the round (aim: at most 3x the 4 MiB line cap), and its RSS once the
# round is over and the service is idle again (aim: back to the idle figure,
# within 1 MiB). Medians over the rounds, and the worst, for each kind.
#
#   bench/claude/child_memory.sh [BUILD_DIR]   (builds the program first)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
cmake --build "$build" --target qx-speech-test >/dev/null
program="$build/bin/qx-speech-test"
python3 - "$program" "$here/../../tests/peers/fake-claude/fake-claude" <<'PY'
import json, os, shutil, statistics, subprocess, sys, tempfile, time
program, fake = sys.argv[1:3]
MIB = 1 << 20
CAP = 4 * MIB
SHAPES = ["objects", "arrays", "numbers", "string", "nested", "not_json"]
ROUNDS = 2 * len(SHAPES)
flood = [{"shape": shape, "bytes": CAP} for shape in SHAPES]
pairs = '[{"n":1,"heard":"cube control","meant":"kubectl"}]'
answers = [{"system": "A speech recogniser", "message": "answer-" + shape, "result": pairs,
            "answer_pad": {"shape": shape, "bytes": CAP}} for shape in SHAPES + ["pairs"]]
script = {"on_start": flood,
          "rules": answers + [{"system": "A speech recogniser", "message": "flood", "result": pairs, "before": flood,
                               "pad": {"shape": "objects", "bytes": CAP}, "surplus": ["never asked for"]},
                              {"system": "A speech recogniser", "message": "long", "result": pairs, "before": flood,
                               "result_bytes": CAP, "surplus": ["never asked for"]},
                              {"system": "A speech recogniser", "result": pairs}]}
work = tempfile.mkdtemp(prefix="child-memory-")
env = dict(os.environ, HOME=work, FAKE_CLAUDE_SCRIPT_JSON=json.dumps(script))
env.pop("TESSAVAR_SPEECH_DIR", None)
p = subprocess.Popen([program, "--root", os.path.join(work, "root"), "--claude", fake], env=env,
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def status(field):
    with open("/proc/%d/status" % p.pid) as f:
        return int(next(l for l in f if l.startswith(field + ":")).split()[1]) * 1024


def reset_peak():
    with open("/proc/%d/clear_refs" % p.pid, "w") as f:
        f.write("5")


def reply(i, word):
    """The reply to a learn request whose texts end in `word`."""
    p.stdin.write((json.dumps({"id": i, "op": "learn", "before": "I use cube control %s" % word,
                               "after": "I use kubectl %s" % word}) + "\n").encode())
    p.stdin.flush()
    while True:
        message = json.loads(p.stdout.readline())
        if message.get("id") == i:
            return message


def settled_rss():
    """RSS once it has stopped moving for a second (the reader threads have let go)."""
    last, still = status("VmRSS"), time.monotonic()
    while time.monotonic() - still < 1.0:
        time.sleep(0.05)
        now = status("VmRSS")
        if abs(now - last) > 64 * 1024:
            last, still = now, time.monotonic()
    return last


def measure(i, word, rises, after):
    idle = settled_rss()
    reset_peak()
    answered = reply(i, word)
    rises.append(status("VmHWM") - idle)
    after.append(settled_rss() - idle)
    return answered


def report(what, rises, after):
    figures = "median %.1f MiB, worst %.1f MiB" % (statistics.median(rises) / MIB, max(rises) / MIB)
    print("%s: the service's peak RSS rises by %s = %.1fx the line cap at worst (aim: at most 3x)"
          % (what, figures, max(rises) / CAP))
    print("  once idle again: RSS %+.1f MiB against before the round (median; worst %+.1f) (aim: back within 1 MiB)"
          % (statistics.median(after) / MIB, max(after) / MIB))


try:
    assert json.loads(p.stdout.readline()).get("event") == "ready"
    reply(0, "calmly")  # a child, the runner and the learn path set up
    lines, answer, repeated = ([], []), ([], []), ([], [])
    kept = set()
    for i in range(1, ROUNDS + 1):
        rounds = [(3 * i, "flood" if i % 2 else "long", lines),
                  (3 * i + 1, "answer-" + SHAPES[i % len(SHAPES)], answer),
                  (3 * i + 2, "answer-pairs", repeated)]
        rounds = rounds[i % 3:] + rounds[:i % 3]
        for request, word, figures in rounds if i % 2 else reversed(rounds):
            answered = measure(request, word, *figures)
            if figures is repeated:
                kept.add(len(answered["result"]["pairs"]))
    report("4 MiB claude lines of every shape, asked and not", *lines)
    report("4 MiB learn answer texts of every shape", *answer)
    report("4 MiB learn answer naming one pair %s times, each kept" % "/".join(map(str, sorted(kept))), *repeated)
finally:
    p.kill()
    p.wait()
    shutil.rmtree(work, ignore_errors=True)
PY

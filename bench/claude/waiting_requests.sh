#!/bin/sh
# The CPU of 10,000 learn requests waiting in the service for a claude child
# that is busy with a question it never answers: measured on the service
# process over 3 s once every request has its thread (aim: under 5% of one
# core); then how long aborting them all takes until every one has answered.
# The test build of the service, with an answer time-out long enough that the
# held question stays held while the requests arrive on a loaded machine.
#
#   bench/claude/waiting_requests.sh [BUILD_DIR]   (builds the program first)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
cmake --build "$build" --target qx-speech-test >/dev/null
program="$build/bin/qx-speech-test"
python3 - "$program" "$here/../../tests/peers/fake-claude/fake-claude" <<'PY'
import json, os, shutil, subprocess, sys, tempfile, threading, time
program, fake = sys.argv[1:3]
WAITING, MEASURE = 10000, 3.0
work = tempfile.mkdtemp(prefix="waiting-requests-")
log = os.path.join(work, "claude.log")
env = dict(os.environ, HOME=work, FAKE_CLAUDE_LOG=log, TESSAVAR_SPEECH_CLAUDE_TIMERS="answer=600000",
           FAKE_CLAUDE_SCRIPT_JSON=json.dumps({"rules": [{"system": "A speech recogniser", "silent": True}]}))
env.pop("TESSAVAR_SPEECH_DIR", None)
p = subprocess.Popen([program, "--root", os.path.join(work, "root"), "--claude", fake], env=env,
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
replies, lock = {}, threading.Lock()

def read_replies():
    for line in p.stdout:
        reply = json.loads(line)
        if "id" in reply:
            with lock:
                replies[reply["id"]] = reply
threading.Thread(target=read_replies, daemon=True).start()

def send(requests):
    """Writes on a thread of its own: a service that stops reading is then
    reported instead of holding the writer up for good."""
    data = "".join(json.dumps(r) + "\n" for r in requests).encode()
    def write():
        p.stdin.write(data)
        p.stdin.flush()
    threading.Thread(target=write, daemon=True).start()

def learn(i):
    return {"id": i, "op": "learn", "before": "I use cube control daily", "after": "I use kubectl daily"}

def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            sys.exit("waiting_requests.sh: %s did not happen (%d threads, %d replies)" % (what, threads(), len(replies)))
        time.sleep(0.05)

def threads():
    with open("/proc/%d/status" % p.pid) as f:
        return int(next(l for l in f if l.startswith("Threads:")).split()[1])

def cpu_seconds():
    with open("/proc/%d/stat" % p.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

try:
    send([learn(0)])  # holds the child from now on
    wait_until(lambda: os.path.exists(log) and "cube control" in open(log).read(), 30, "the first question")
    start = time.monotonic()
    send(learn(i) for i in range(1, WAITING + 1))
    wait_until(lambda: threads() >= WAITING, 300, "a thread for every request")
    arrived = time.monotonic() - start
    cpu_at_arrival = cpu_seconds()
    time.sleep(1)
    cpu, wall = cpu_seconds(), time.monotonic()
    time.sleep(MEASURE)
    share = (cpu_seconds() - cpu) / (time.monotonic() - wall)
    with lock:
        early = len(replies)
    start = time.monotonic()
    send({"id": "abort-%d" % i, "op": "abort", "ref": i} for i in range(1, WAITING + 1))
    wait_until(lambda: len(replies) >= 2 * WAITING, 120, "every aborted request's reply")
    aborted_ms = (time.monotonic() - start) * 1000
    cancelled = sum(1 for i in range(1, WAITING + 1) if replies[i]["result"].get("skipped") == "cancelled")
    print("%d learn requests waiting for a busy claude child: %.2f%% of one core (aim: under 5%%); "
          "%d answered early" % (WAITING, 100 * share, early))
    print("their arrival: %.1f s, %.0f us of CPU per request; aborting them all: every reply in %.0f ms, "
          "%d of %d cancelled" % (arrived, 1e6 * cpu_at_arrival / WAITING, aborted_ms, cancelled, WAITING))
finally:
    p.kill()
    p.wait()
    shutil.rmtree(work, ignore_errors=True)
PY

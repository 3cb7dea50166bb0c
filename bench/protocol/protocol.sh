#!/usr/bin/env bash
# Lines per second of qx-speech answering {"id":N,"op":"version"} requests
# (every one a real operation on a request thread) against jq -c . reading and
# writing the same lines. The service is driven as a client would: all lines
# are written at once and its input stays open until every reply has come, so
# all of them are in flight together; a second check keeps at most 100 in
# flight and counts every reply. The two programs run alternately; each one's
# start-up (a run on empty input) is taken off its times, and the median of
# the per-pair ratios is printed with its aim.
# Usage: bench/protocol/protocol.sh BUILD_DIR [LINES] [PAIRS]
set -euo pipefail
build=${1:-build}
lines=${2:-100000}
pairs=${3:-5}
program="$build/bin/qx-speech"
[ -x "$program" ] || { echo "protocol.sh: $program is not built" >&2; exit 1; }
command -v jq >/dev/null || { echo "protocol.sh: jq is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$program" "$work" "$lines" "$pairs" <<'PY'
import json, os, statistics, subprocess, sys, threading, time
program, work, lines, pairs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
requests = "".join('{"id":%d,"op":"version"}\n' % i for i in range(lines)).encode()
service = [program, "--root", os.path.join(work, "root")]

def run_service(data, expected):
    """Seconds until `expected` replies have come; the input closes only then."""
    start = time.perf_counter()
    p = subprocess.Popen(service, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    writer = threading.Thread(target=lambda: (p.stdin.write(data), p.stdin.flush()))
    writer.start()
    replies = []
    if expected:
        p.stdout.readline()  # ready
    while len(replies) < expected:  # the replies are read as they come and checked afterwards
        line = p.stdout.readline()
        if not line:
            sys.exit("protocol.sh: the service ended after %d replies" % len(replies))
        if not line.startswith(b'{"event"'):
            replies.append(line)
    took = time.perf_counter() - start
    writer.join()
    p.stdin.close()
    p.wait()
    ids = set()
    for line in replies:
        reply = json.loads(line)
        assert reply["ok"] and reply["result"]["kit"] == "0.3.1", reply
        ids.add(reply["id"])
    assert len(ids) == expected, "a request was answered twice"
    return took

def run_jq(data):
    start = time.perf_counter()
    p = subprocess.run(["jq", "-c", "."], input=data, stdout=subprocess.PIPE, check=True)
    took = time.perf_counter() - start
    assert p.stdout.count(b"\n") == data.count(b"\n")
    return took

def window_of_100(total):
    """Keeps at most 100 requests in flight; every one must be answered once."""
    p = subprocess.Popen(service, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdout.readline()
    sent, answered = 0, set()
    while len(answered) < total:
        while sent < total and sent - len(answered) < 100:
            p.stdin.write(b'{"id":%d,"op":"version"}\n' % sent)
            sent += 1
        p.stdin.flush()
        reply = json.loads(p.stdout.readline())
        if "id" in reply:
            assert reply["id"] not in answered, reply
            answered.add(reply["id"])
    p.stdin.close()
    p.wait()
    return len(answered)

speech, jq, ratios = [], [], []
for _ in range(pairs):
    s = run_service(requests, lines) - run_service(b"", 0)
    j = run_jq(requests) - run_jq(b"")
    s, j = max(s, 1e-6), max(j, 1e-6)
    speech.append(lines / s)
    jq.append(lines / j)
    ratios.append(j / s)
answered = window_of_100(20000)
print("qx-speech version: %.0f lines/s (median of %d runs, start-up taken off), every request answered once"
      % (statistics.median(speech), pairs))
print("jq -c .:           %.0f lines/s" % statistics.median(jq))
print("version lines per second, qx-speech over jq: median ratio %.2f (aim >= 0.50)" % statistics.median(ratios))
print("100 in flight: %d of 20000 requests answered (aim: no loss)" % answered)
PY

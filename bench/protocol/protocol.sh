#!/usr/bin/env bash
# Lines per second and CPU per line of qx-speech answering {"id":N,"op":"version"}
# requests (each a real operation on a request thread of its own) and
# {"id":N,"op":"abort","ref":N} lines (answered by the main loop), against
# jq -c . reading and writing the same lines. Both programs are driven alike:
# a writer sends every line at once, the output is read in large pieces and
# its lines counted as they come, and the time runs until the last line has
# come. The service's input stays open until then, as a client keeps it (at
# the end of input replies of running requests are not written); jq's closes
# once everything is written, since jq holds its last output until then.
# Each program's start-up (a run on empty input, to its exit) is taken off
# its time and CPU.
# The runs alternate (qx-speech, jq, qx-speech, jq, ...) and the medians of
# the per-pair ratios are printed beside their aims. A last check keeps at
# most 100 requests in flight and counts every reply.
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
import json, os, resource, statistics, subprocess, sys, threading, time
program, work, lines, pairs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
service = [program, "--root", os.path.join(work, "root")]
jq = ["jq", "-c", "."]
inputs = {
    "version": "".join('{"id":%d,"op":"version"}\n' % i for i in range(lines)).encode(),
    "abort": "".join('{"id":%d,"op":"abort","ref":%d}\n' % (i, i) for i in range(lines)).encode(),
}

def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime

def drive(command, data, answers, close_after_writing=False):
    """(seconds, CPU seconds, output) of one run: until `answers` lines other
    than events have come, or, with none expected, until the program ends."""
    cpu = children_cpu()
    start = time.perf_counter()
    p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    def write():
        p.stdin.write(data)
        p.stdin.flush()
        if close_after_writing:
            p.stdin.close()
    writer = threading.Thread(target=write)
    writer.start()
    out = bytearray()
    fd = p.stdout.fileno()
    while answers:
        piece = os.read(fd, 1 << 20)
        if not piece:
            sys.exit("protocol.sh: %s ended early" % command[0])
        out += piece
        if out.count(b"\n") >= answers and out.count(b"\n") - out.count(b'{"event"') >= answers:
            break
    took = time.perf_counter() - start if answers else None
    writer.join()
    if not p.stdin.closed:
        p.stdin.close()
    out += p.stdout.read()
    p.wait()
    if took is None:
        took = time.perf_counter() - start
    return took, children_cpu() - cpu, bytes(out)

def check(output, kind):
    ids = set()
    for line in output.splitlines():
        reply = json.loads(line)
        if "event" in reply:
            continue
        assert reply["ok"], reply
        if kind == "version":
            assert reply["result"]["kit"] == "0.3.1", reply
        else:
            assert reply["result"] == {"aborted": False}, reply
        ids.add(reply["id"])
    assert len(ids) == lines, "%d of %d requests answered once" % (len(ids), lines)

def per_line(command, kind, start_up):
    took, cpu, output = drive(command, inputs[kind], lines, close_after_writing=command is jq)
    if command is service:
        check(output, kind)
    return lines / max(took - start_up[0], 1e-6), max(cpu - start_up[1], 0.0) / lines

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

figures = {kind: {"speech": [], "jq": [], "ratio": [], "cpu": [], "jq_cpu": []} for kind in inputs}
for _ in range(pairs):
    for kind in inputs:
        service_start = drive(service, b"", 0)[:2]
        jq_start = drive(jq, b"", 0)[:2]
        speech_rate, speech_cpu = per_line(service, kind, service_start)
        jq_rate, jq_cpu = per_line(jq, kind, jq_start)
        f = figures[kind]
        f["speech"].append(speech_rate)
        f["jq"].append(jq_rate)
        f["ratio"].append(speech_rate / jq_rate)
        f["cpu"].append(speech_cpu * 1e6)
        f["jq_cpu"].append(jq_cpu * 1e6)
answered = window_of_100(20000)

median = statistics.median
for kind in inputs:
    f = figures[kind]
    print("%s lines: qx-speech %.0f lines/s, jq -c . %.0f lines/s (medians of %d alternating pairs, start-up taken off)"
          % (kind, median(f["speech"]), median(f["jq"]), pairs))
    print("%s lines per second, qx-speech over jq: median ratio %.2f (aim >= 0.50)" % (kind, median(f["ratio"])))
    cpu_aim = " (aim <= 12)" if kind == "version" else ""
    print("%s CPU per line: qx-speech %.1f us%s, jq %.1f us" % (kind, median(f["cpu"]), cpu_aim, median(f["jq_cpu"])))
print("100 in flight: %d of 20000 requests answered (aim: no loss)" % answered)
PY

#!/bin/sh
# Dictation through qx-speech (built with the generated model set), 100 ms
# chunks of generated speech in streaming mode, beside the bare library calls
# for the same audio:
#   - append reply latency, p50 and p99 (ms)
#   - the time the service adds over the bare library, per append (ms) and as a ratio
#   - finish latency with a fake claude that answers in 100 ms (aim: <= 130 ms)
#
#   bench/dictation/dictation.sh [BUILD_DIR]   (builds the tools first)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
cmake --build "$build" --target dictation_bare qx-speech-testset >/dev/null
models=$build/testdata/speech-models
speech=$build/testdata/speech/speech_60s.s16
"$build/bench/dictation_bare" "$models" "$speech" >"${TMPDIR:-/tmp}/dictation_bare.$$"
python3 - "$build/bin/qx-speech-testset" "$models" "$speech" "$here/../../tests/peers/fake-claude/fake-claude" \
  "${TMPDIR:-/tmp}/dictation_bare.$$" <<'PY'
import base64, json, os, shutil, statistics, subprocess, sys, tempfile, time
qx, models, speech, fake, bare_file = sys.argv[1:6]
bare = [float(l) for l in open(bare_file) if not l.startswith("total")]
os.remove(bare_file)
root = tempfile.mkdtemp()
shutil.copytree(models, os.path.join(root, "zh-en-2026-12"))
script = {"default": {"echo": True, "delay_ms": 100}}
env = dict(os.environ, FAKE_CLAUDE_SCRIPT_JSON=json.dumps(script))
p = subprocess.Popen([qx, "--root", root, "--claude", fake], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                     text=True, bufsize=1)
p.stdout.readline()
def ask(req):
    p.stdin.write(json.dumps(req) + "\n"); p.stdin.flush()
    while True:
        m = json.loads(p.stdout.readline())
        if m.get("id") == req["id"]:
            assert m["ok"], m
            return m["result"]
def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]
rid = ask({"id": 0, "op": "open", "owner": "bench"})["recording"]
pcm = open(speech, "rb").read()
times = []
for n, at in enumerate(range(0, len(pcm), 3200)):
    req = {"id": n + 1, "op": "append", "recording": rid, "owner": "bench", "pcm": base64.b64encode(pcm[at:at + 3200]).decode()}
    start = time.perf_counter()
    ask(req)
    times.append((time.perf_counter() - start) * 1000)
for n in range(500):  # until every piece is written down
    parts = ask({"id": 100000 + n, "op": "append", "recording": rid, "owner": "bench", "pcm": ""})["parts"]
    if all(x["state"] == "final" for x in parts):
        break
    time.sleep(0.01)
start = time.perf_counter()
result = ask({"id": 200000, "op": "finish", "recording": rid, "owner": "bench"})
finish_ms = (time.perf_counter() - start) * 1000
p.stdin.close(); p.wait()
shutil.rmtree(root)
print("append reply latency: p50 %.2f ms, p99 %.2f ms over %d chunks of 100 ms" % (pct(times, .5), pct(times, .99), len(times)))
print("bare library append:  p50 %.2f ms, p99 %.2f ms" % (pct(bare, .5), pct(bare, .99)))
added = (sum(times) - sum(bare)) / len(times)
print("service adds %.2f ms per append (service/bare total ratio %.2f)" % (added, sum(times) / sum(bare)))
print("finish latency: %.1f ms with a 100 ms fake claude (over the fake: %.1f ms, aim <= 30 ms; fixed=%s)"
      % (finish_ms, finish_ms - 100, result["fixed"]))
PY

#!/bin/sh
# Dictation through qx-speech (built with the generated model set), in
# streaming mode, with a fake claude that answers in 100 ms:
#   - open latency once the engine is loaded, p50 (aim < 5 ms)
#   - finish latency over 32 dictations, p50 and p95 (aim p95 <= 130 ms), each
#     finish followed by one question straight to a fake claude of the same
#     script (the reference: what the 100 ms answer costs on this machine now),
#     with the median of the per-round differences
#   - append reply latency in 100 ms chunks of 60 s of speech, p50 and p99,
#     beside the bare library calls for the same audio; service and bare runs
#     alternate, and the median ratio of their totals is printed
#
#   bench/dictation/dictation.sh [BUILD_DIR]   (builds the tools first)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
cmake --build "$build" --target dictation_bare qx-speech-testset >/dev/null
python3 - "$build/bin/qx-speech-testset" "$build/bench/dictation_bare" "$build/testdata/speech-models" \
  "$build/testdata/speech" "$here/../../tests/peers/fake-claude/fake-claude" <<'PY'
import base64, json, os, shutil, statistics, subprocess, sys, tempfile, time
qx, bare_tool, models, speech_dir, fake = sys.argv[1:6]
ROUNDS, PAIRS, CHUNK = 32, 3, 3200
root = tempfile.mkdtemp()
shutil.copytree(models, os.path.join(root, "zh-en-2026-12"))
env = dict(os.environ, FAKE_CLAUDE_SCRIPT_JSON=json.dumps({"default": {"echo": True, "delay_ms": 100}}))
reference = subprocess.Popen([fake, "-p", "--input-format", "stream-json", "--output-format", "stream-json"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True, bufsize=1)

def ask_reference(text):
    """One question straight to the reference fake: the time to its result."""
    def exchange(message):
        reference.stdin.write(json.dumps({"message": {"content": [{"text": message, "type": "text"}], "role": "user"},
                                          "type": "user"}) + "\n")
        reference.stdin.flush()
        while json.loads(reference.stdout.readline()).get("type") != "result":
            pass
    start = time.perf_counter()
    exchange(text)
    ms = (time.perf_counter() - start) * 1000
    exchange("/clear")
    return ms
p = subprocess.Popen([qx, "--root", root, "--claude", fake], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                     text=True, bufsize=1)
p.stdout.readline()
next_id = [0]

def ask(op, **fields):
    next_id[0] += 1
    p.stdin.write(json.dumps(dict(fields, id=next_id[0], op=op)) + "\n"); p.stdin.flush()
    while True:
        m = json.loads(p.stdout.readline())
        if m.get("id") == next_id[0]:
            assert m["ok"], m
            return m["result"]

def timed(op, **fields):
    start = time.perf_counter()
    result = ask(op, **fields)
    return (time.perf_counter() - start) * 1000, result

def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]

def b64(data):
    return base64.b64encode(data).decode()

def dictate(rid, pcm):
    times = []
    for at in range(0, len(pcm), CHUNK):
        ms, _ = timed("append", recording=rid, owner="bench", pcm=b64(pcm[at:at + CHUNK]))
        times.append(ms)
    for _ in range(500):  # until every piece is written down
        if all(x["state"] == "final" for x in ask("append", recording=rid, owner="bench", pcm="")["parts"]):
            break
        time.sleep(0.01)
    return times

ask("preload")
utterances = open(os.path.join(speech_dir, "two_utterances.s16"), "rb").read()
opens, finishes, references = [], [], []
for _ in range(ROUNDS):
    ms, result = timed("open", owner="bench")
    opens.append(ms)
    dictate(result["recording"], utterances)
    ms, finished = timed("finish", recording=result["recording"], owner="bench")
    finishes.append(ms)
    references.append(ask_reference("<dictation>\n%s\n</dictation>" % finished["text"]))
reference.stdin.close(); reference.wait()

minute = open(os.path.join(speech_dir, "speech_60s.s16"), "rb").read()
service_runs, bare_runs = [], []
for _ in range(PAIRS):
    rid = ask("open", owner="bench")["recording"]
    service_runs.append(dictate(rid, minute))
    ask("cancel", recording=rid, owner="bench")
    out = subprocess.run([bare_tool, models, os.path.join(speech_dir, "speech_60s.s16")], check=True,
                         capture_output=True, text=True).stdout
    bare_runs.append([float(l) for l in out.splitlines() if not l.startswith("total")])
p.stdin.close(); p.wait()
shutil.rmtree(root)

print("open latency, engine loaded: p50 %.2f ms over %d opens (aim < 5 ms)" % (pct(opens, .5), ROUNDS))
print("finish latency with a 100 ms fake claude: p50 %.1f ms, p95 %.1f ms over %d dictations (aim p95 <= 130 ms)"
      % (pct(finishes, .5), pct(finishes, .95), ROUNDS))
print("the same fake asked directly, in turn with each finish: p50 %.1f ms, p95 %.1f ms; finish adds %.1f ms (median)"
      % (pct(references, .5), pct(references, .95), statistics.median(f - r for f, r in zip(finishes, references))))
times = [t for run in service_runs for t in run]
bare = [t for run in bare_runs for t in run]
print("append reply latency: p50 %.2f ms, p99 %.2f ms over %d chunks of 100 ms" % (pct(times, .5), pct(times, .99), len(times)))
print("bare library append:  p50 %.2f ms, p99 %.2f ms" % (pct(bare, .5), pct(bare, .99)))
ratios = [sum(s) / sum(b) for s, b in zip(service_runs, bare_runs)]
added = (sum(times) - sum(bare)) / len(times)
print("service adds %.2f ms per append; service/bare total: median ratio %.2f over %d alternating pairs"
      % (added, statistics.median(ratios), PAIRS))
PY

#!/usr/bin/env python3
"""kill -9 in the middle of saves: windows.json is always a whole file, the
old state or the new one, never a mix or a truncation.

usage: windows_kill_test.py WINDOWS_STORE_SAVER [TRIALS]
"""
import atexit
import json
import os
import shutil
import random
import signal
import subprocess
import sys
import tempfile
import time

SAVER = sys.argv[1]
TRIALS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
work = tempfile.mkdtemp(prefix="lumareth-kill-")
atexit.register(shutil.rmtree, work, ignore_errors=True)
path = os.path.join(work, "store", "windows.json")

main = {"x": 10.0, "y": 20.0, "w": 1440.0, "h": 900.0}
w2 = {"team": "design-2", "title": "Design", "geo": {"x": 100.5, "y": 200.0, "w": 1200.0, "h": 800.0}}
one = {"main": main, "windows": [w2]}
many = {"main": main, "windows": [w2] + [{"team": f"team-{n}", "title": chr(ord("a") + n) * 2000}
                                         for n in range(3, 10)]}

seen = {"one": 0, "many": 0}
bad = []
for trial in range(TRIALS):
    p = subprocess.Popen([SAVER, path], stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "saving"
    time.sleep(random.uniform(0, 0.03))
    p.send_signal(signal.SIGKILL)
    p.wait()
    p.stdout.close()
    with open(path, "rb") as f:
        raw = f.read()
    try:
        value = json.loads(raw)
    except ValueError:
        bad.append((trial, raw[:80]))
        continue
    if raw.endswith(b"\n") or not raw.startswith(b'{\n  "main": {\n    "x": 10.0,'):
        bad.append((trial, raw[:80]))
    elif value == one:
        seen["one"] += 1
    elif value == many:
        seen["many"] += 1
    else:
        bad.append((trial, raw[:80]))

print(f"{TRIALS} trials: {seen['one']} old/new 'one', {seen['many']} 'many', {len(bad)} damaged")
for trial, head in bad[:5]:
    print("damaged in trial", trial, head)
leftovers = [n for n in os.listdir(os.path.dirname(path)) if n != "windows.json" and not n.startswith("windows.json.tmp")]
if bad or leftovers or min(seen.values()) == 0:
    print("FAIL", leftovers)
    sys.exit(1)
print("ok   every kill left a whole file")

#!/usr/bin/env bash
# Time to open 12 saved team windows at start (from the service's ready line
# to the last team page loaded) and memory per extra team window (process
# tree RSS), of the shell against a minimal GTK + WebKitGTK program opening
# the same pages. The two run in turn; each figure is the median of its runs
# and each ratio the median of the pairs' ratios, printed beside its aim.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/measure.py" <<'PY'
import json, os, statistics, subprocess, sys, time, urllib.request

build, top, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
service_root = f'{top}/tests/peers/team-service'
N = 12

sys.path.insert(0, f'{top}/bench/shell')
from process_tree import tree_rss

def get(base, path):
    with urllib.request.urlopen(base + path, timeout=10) as r:
        return json.load(r)

def wait_pages(base, count, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pages = get(base, '/control/pages')
        if len(pages) >= count:
            return pages
        time.sleep(0.05)
    raise SystemExit('the pages did not load in time')

def settle(pid):
    # RSS once it stops growing for half a second.
    last, steady = tree_rss(pid), 0
    while steady < 5:
        time.sleep(0.1)
        now = tree_rss(pid)
        steady = steady + 1 if abs(now - last) < 1024 else 0
        last = now
    return last

def run_shell(windows):
    data = f'{work}/data'
    store = f'{data}/dev.tessavar.lumareth/windows.json'
    os.makedirs(os.path.dirname(store), exist_ok=True)
    with open(store, 'w') as f:
        json.dump({'windows': [{'team': f't{i}', 'title': f'T{i}'} for i in range(windows)]}, f)
    port_file = f'{work}/port'
    if os.path.exists(port_file):
        os.remove(port_file)
    env = dict(os.environ, FAKE_SERVICE_ANNOUNCE_ONLY='1', XDG_DATA_HOME=data, LUMARETH_DEV_ROOT=service_root, FAKE_SERVICE_PORT_FILE=port_file)
    p = subprocess.Popen([f'{build}/bin/lumareth'], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not (os.path.exists(port_file) and open(port_file).read()):
        time.sleep(0.02)
    base = f'http://127.0.0.1:{open(port_file).read()}'
    pages = wait_pages(base, windows + 1)
    ready = get(base, '/control/ready')
    took = (max(pg['t'] for pg in pages if pg['label'] != 'main') - ready) / 1000 if windows else 0
    rss = settle(p.pid)
    p.kill()
    p.wait()
    return took, rss

def run_minimal(windows):
    port_file = f'{work}/port'
    if os.path.exists(port_file):
        os.remove(port_file)
    service = subprocess.Popen(['node', f'{service_root}/server/dist/src/main.js'], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, env=dict(os.environ, FAKE_SERVICE_PORT_FILE=port_file, FAKE_SERVICE_ANNOUNCE_ONLY='1'))
    url = service.stdout.readline().split()[1]
    p = subprocess.Popen([f'{build}/bench/minimal-team-windows', url, str(windows)], stdout=subprocess.PIPE, text=True)
    opening = int(p.stdout.readline().split()[1])
    pages = wait_pages(url.rstrip('/'), windows + 1)
    took = (max(pg['t'] for pg in pages) - opening) / 1000 if windows else 0
    rss = settle(p.pid)
    p.kill()
    p.wait()
    service.stdin.close()
    service.wait()
    return took, rss

rows = {'shell': [], 'minimal': []}
for _ in range(runs):
    for name, run in (('shell', run_shell), ('minimal', run_minimal)):
        t, full = run(N)
        _, empty = run(0)
        rows[name].append((t, (full - empty) / N))
def median_of(name, i):
    return statistics.median(r[i] for r in rows[name])

def ratio(i):
    return statistics.median(s[i] / b[i] for s, b in zip(rows['shell'], rows['minimal']))

print(f'{N} team windows to the last page loaded: shell {median_of("shell", 0):.3f} s, '
      f'minimal {median_of("minimal", 0):.3f} s, ratio {ratio(0):.2f} (aim: at most 1.10; medians of {runs} '
      f'alternating pairs)')
print(f'memory per extra team window: shell {median_of("shell", 1) / 1024:.1f} MiB, '
      f'minimal {median_of("minimal", 1) / 1024:.1f} MiB, ratio {ratio(1):.2f} (aim: at most 1.10; medians of '
      f'{runs} alternating pairs)')
PY
cmd=(/usr/bin/python3 "$work/measure.py" "$build" "$top" "$work" "${RUNS:-5}")
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "${cmd[@]}"
else
  "${cmd[@]}"
fi

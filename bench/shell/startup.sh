#!/usr/bin/env bash
# Time from start to the start page loaded, and peak memory of the process
# tree (UI, web and network processes), of the shell against a minimal GTK +
# WebKitGTK program showing the same page. The shell's local service is a
# stand-in that starts at once and is left out of the memory: what is
# measured is the shell's own cost.
# Each program runs until its page has loaded and its memory has settled, and
# is then ended with SIGTERM; the peak is over the whole run. The two run in
# turn (shell, minimal, shell, minimal, ...) so that a change of load on the
# machine falls on both; each figure is the median of its runs and each ratio
# the median of the pairs' ratios.
#   startup.sh [BUILD]      RUNS=N pairs (default 9)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed 's/__LUMARETH_STYLE_NONCE__/1/' "$top/shell/loading/index.html" > "$work/index.html"
# The local service's stand-in: it never says it is ready (so the shell stays
# on its start page) and ends when its input closes, as the service does.
mkdir -p "$work/service"
printf '#!/bin/sh\ncat > /dev/null\n' > "$work/service/silent"
chmod +x "$work/service/silent"
cat > "$work/measure.py" <<'PY'
import os, signal, statistics, subprocess, sys, time

build, top, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
service_root = f'{work}/service'
SETTLED = 1.0     # s without growth of more than GROWTH after the load
GROWTH = 1024     # KiB
LONGEST = 10.0    # s after the load at most

sys.path.insert(0, f'{top}/bench/shell')
from process_tree import tree_pids, tree_rss

def wait_gone(pids, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and any(os.path.exists(f'/proc/{pid}') for pid in pids):
        time.sleep(0.02)

def measure(cmd, env, marker):
    began = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    os.set_blocking(p.stdout.fileno(), False)
    peak, loaded, out, level, level_at = 0, None, '', 0, 0.0
    while p.poll() is None:
        rss = tree_rss(p.pid, leave_out=service_root)
        peak = max(peak, rss)
        now = time.monotonic()
        try:
            out += os.read(p.stdout.fileno(), 65536).decode(errors='replace')
        except BlockingIOError:
            pass
        if loaded is None and marker in out:
            loaded, level, level_at = now - began, rss, now
        if loaded is not None:
            if rss > level + GROWTH:
                level, level_at = rss, now
            if now - level_at >= SETTLED or now - began - loaded >= LONGEST:
                break
        time.sleep(0.02)
    if loaded is None:
        raise SystemExit(f'{cmd[0]} ended without loading its page')
    pids = tree_pids(p.pid)
    p.send_signal(signal.SIGTERM)
    p.wait()
    wait_gone(pids)
    return loaded, peak

shell_env = dict(os.environ, LUMARETH_TEST_REPORT_LOADS='1', XDG_DATA_HOME=f'{work}/data',
                 LUMARETH_DEV_ROOT=service_root, LUMARETH_NODE=f'{service_root}/silent')
shell, base = [], []
for _ in range(runs):
    shell.append(measure([f'{build}/bin/lumareth-test-shell'], shell_env, 'page loaded'))
    base.append(measure([f'{build}/bench/minimal-webview', f'file://{work}/index.html'], dict(os.environ), 'loaded'))

def median_of(rows, i):
    return statistics.median(r[i] for r in rows)

def ratio(i):
    return statistics.median(s[i] / b[i] for s, b in zip(shell, base))

print(f'start to page loaded: shell {median_of(shell, 0):.3f} s, minimal {median_of(base, 0):.3f} s, '
      f'ratio {ratio(0):.2f} (aim: at most 1.10; medians of {runs} alternating pairs)')
print(f'peak memory of the process tree, service left out: shell {median_of(shell, 1) / 1024:.0f} MiB, '
      f'minimal {median_of(base, 1) / 1024:.0f} MiB, ratio {ratio(1):.2f} (aim: at most 1.10; medians of {runs} '
      f'alternating pairs)')
PY
cmd=(/usr/bin/python3 "$work/measure.py" "$build" "$top" "$work" "${RUNS:-9}")
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "${cmd[@]}"
else
  "${cmd[@]}"
fi

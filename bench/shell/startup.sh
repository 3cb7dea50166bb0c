#!/usr/bin/env bash
# Time from start to the start page loaded, and peak memory of the whole
# process tree (UI, web and network processes), of the shell against a
# minimal GTK + WebKitGTK program showing the same page. Prints the ratios.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed 's/__LUMARETH_STYLE_NONCE__/1/' "$top/shell/loading/index.html" > "$work/index.html"
echo 'return { exit: 0 };' > "$work/driver.js"
cat > "$work/measure.py" <<'PY'
import os, subprocess, sys, time

build, top, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

sys.path.insert(0, f'{top}/bench/shell')
from process_tree import tree_rss

def measure(cmd, env, marker):
    began = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    os.set_blocking(p.stdout.fileno(), False)
    peak, loaded, out = 0, None, ''
    while p.poll() is None:
        peak = max(peak, tree_rss(p.pid))
        try:
            out += os.read(p.stdout.fileno(), 65536).decode(errors='replace')
        except BlockingIOError:
            pass
        if loaded is None and marker in out:
            loaded = time.monotonic() - began
        time.sleep(0.02)
    if loaded is None:
        loaded = time.monotonic() - began
    return loaded, peak

shell_env = dict(os.environ, LUMARETH_TEST_DRIVER=f'{work}/driver.js', XDG_DATA_HOME=f'{work}/data',
                 LUMARETH_DEV_ROOT=f'{top}/tests/peers/fake-service', FAKE_SERVICE_MODE='silent')
shell, base = [], []
for _ in range(runs):
    shell.append(measure([f'{build}/bin/lumareth-test-shell'], shell_env, 'step 1'))
    base.append(measure([f'{build}/bench/minimal-webview', f'file://{work}/index.html'], dict(os.environ), 'loaded'))
st, bt = sum(t for t, _ in shell) / runs, sum(t for t, _ in base) / runs
sm, bm = max(m for _, m in shell), max(m for _, m in base)
print(f'start to page loaded: shell {st:.3f} s, minimal {bt:.3f} s, ratio {st / bt:.2f} (mean of {runs})')
print(f'peak memory of the process tree: shell {sm // 1024} MiB, minimal {bm // 1024} MiB, ratio {sm / bm:.2f}')
PY
cmd=(/usr/bin/python3 "$work/measure.py" "$build" "$top" "$work" "${RUNS:-5}")
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "${cmd[@]}"
else
  "${cmd[@]}"
fi

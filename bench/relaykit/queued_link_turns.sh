#!/usr/bin/env bash
# Two tablets behind a slow uplink with a real queue: the other tablet's longest wait and
# the large answer's share of the link (see queued-link-turns.js). Needs network
# namespaces and tun devices (tests/peers/queued-link); says so where there are none.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
export NODE_PATH=${NODE_PATH:-$top/.cache/deps/node_modules}
python3 "$top/tests/peers/queued-link/queued-link.py" -- \
  node "$here/queued-link-turns.js" "$build/bin/lumareth-test-shell"
status=$?
[ "$status" -eq 77 ] && { echo "queued link: skipped (no network namespaces with tun devices here)"; exit 0; }
exit "$status"

#!/usr/bin/env bash
# Two tablets on a slow uplink: the other tablet's longest wait and the large answer's
# share of the link (see slow-link-turns.js).
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
exec node "$here/slow-link-turns.js" "$build/bin/relaykit-e2e-host"

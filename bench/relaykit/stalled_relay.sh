#!/usr/bin/env bash
# The host's memory with a stalled relay and 150, then 600, 1 MiB requests (see
# stalled-relay.js).
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
exec node "$here/stalled-relay.js" "$build/bin/relaykit-e2e-host" 150 600

#!/usr/bin/env bash
# Pairings per second through the fake relay (see pairing-rate.js).
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
exec node "$here/pairing-rate.js" "$build/bin/relaykit-e2e-host" 200

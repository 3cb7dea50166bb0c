#!/usr/bin/env bash
# A screen request's round trip through the relay, the channel and the service handler
# (see screen-request-rtt.js).
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
exec node "$here/screen-request-rtt.js" "$build/bin/relaykit-e2e-host" 1000

#!/usr/bin/env bash
# What the relay link makes the real shell hold, beside the aims (see relay-memory.js).
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
export NODE_PATH="$here/../../.cache/deps/node_modules${NODE_PATH:+:$NODE_PATH}"
exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
  node "$here/relay-memory.js" "$(cd "$build" && pwd)/bin/lumareth" "${@:2}"

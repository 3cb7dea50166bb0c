#!/usr/bin/env bash
# Lines per second of qx-speech answering abort requests piped through it,
# beside jq -c . reading and writing the same lines; a figure to watch.
# Usage: bench/protocol/protocol.sh BUILD_DIR [LINES]
set -euo pipefail
build=${1:-build}
lines=${2:-100000}
program="$build/bin/qx-speech"
[ -x "$program" ] || { echo "protocol.sh: $program is not built" >&2; exit 1; }
command -v jq >/dev/null || { echo "protocol.sh: jq is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input="$work/requests.jsonl"
awk -v n="$lines" 'BEGIN { for (i = 0; i < n; i++) printf "{\"id\":%d,\"op\":\"abort\",\"ref\":%d}\n", i, i }' >"$input"

now() { date +%s.%N; }
# Best of three runs, in seconds.
best_of_three() {
  local best="" start end took
  for _ in 1 2 3; do
    start=$(now)
    "$@" <"$input" >"$work/out"
    end=$(now)
    took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$best" ] || awk -v t="$took" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$took; fi
  done
  echo "$best"
}

speech=$(best_of_three "$program" --root "$work/root")
replies=$(($(wc -l <"$work/out") - 1))
[ "$replies" -eq "$lines" ] || { echo "protocol.sh: $replies replies for $lines requests" >&2; exit 1; }
jq_time=$(best_of_three jq -c .)

awk -v n="$lines" -v s="$speech" -v j="$jq_time" 'BEGIN {
  printf "qx-speech abort: %d lines in %.3f s, %.0f lines/s\n", n, s, n / s
  printf "jq -c .:         %d lines in %.3f s, %.0f lines/s\n", n, j, n / j
  printf "ratio (qx-speech lines/s over jq lines/s): %.2f\n", j / s
}'

#!/usr/bin/env bash
# Lines per second of qx-speech answering abort requests piped through it,
# beside jq -c . reading and writing the same lines; a figure to watch. Each
# program's start-up (a run on empty input) is taken off its time, so the
# ratio compares the per-line work; the whole times are printed too.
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
empty="$work/empty.jsonl"
: >"$empty"
awk -v n="$lines" 'BEGIN { for (i = 0; i < n; i++) printf "{\"id\":%d,\"op\":\"abort\",\"ref\":%d}\n", i, i }' >"$input"

now() { date +%s.%N; }
# Best of three runs on the file $1 of the rest as a command, in seconds.
best_of_three() {
  local file=$1 best="" start end took
  shift
  for _ in 1 2 3; do
    start=$(now)
    "$@" <"$file" >"$work/out"
    end=$(now)
    took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$best" ] || awk -v t="$took" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$took; fi
  done
  echo "$best"
}

speech_start=$(best_of_three "$empty" "$program" --root "$work/root")
speech=$(best_of_three "$input" "$program" --root "$work/root")
replies=$(($(wc -l <"$work/out") - 1))
[ "$replies" -eq "$lines" ] || { echo "protocol.sh: $replies replies for $lines requests" >&2; exit 1; }
jq_start=$(best_of_three "$empty" jq -c .)
jq_time=$(best_of_three "$input" jq -c .)

awk -v n="$lines" -v s="$speech" -v s0="$speech_start" -v j="$jq_time" -v j0="$jq_start" 'BEGIN {
  ns = s - s0; nj = j - j0
  if (ns <= 0) ns = 1e-6
  if (nj <= 0) nj = 1e-6
  printf "qx-speech abort: %d lines in %.3f s (start-up %.3f s), %.0f lines/s\n", n, s, s0, n / ns
  printf "jq -c .:         %d lines in %.3f s (start-up %.3f s), %.0f lines/s\n", n, j, j0, n / nj
  printf "ratio (qx-speech lines/s over jq lines/s, start-up taken off): %.2f\n", nj / ns
  printf "ratio of the whole times (jq over qx-speech): %.2f\n", j / s
}'

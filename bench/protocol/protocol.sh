#!/usr/bin/env bash
# Lines per second of qx-speech answering {"id":N,"op":"version"} requests
# piped through it (every one a real operation on a request thread), beside
# jq -c . reading and writing the same lines. The two run alternately; each
# program's start-up (a run on empty input) is taken off its times, and the
# median of the per-pair ratios is printed with its aim. Every run must answer
# every request exactly once: all of them are in flight at once.
# Usage: bench/protocol/protocol.sh BUILD_DIR [LINES] [PAIRS]
set -euo pipefail
build=${1:-build}
lines=${2:-100000}
pairs=${3:-5}
program="$build/bin/qx-speech"
[ -x "$program" ] || { echo "protocol.sh: $program is not built" >&2; exit 1; }
command -v jq >/dev/null || { echo "protocol.sh: jq is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input="$work/requests.jsonl"
: >"$work/empty.jsonl"
awk -v n="$lines" 'BEGIN { for (i = 0; i < n; i++) printf "{\"id\":%d,\"op\":\"version\"}\n", i }' >"$input"

# Seconds one run of the rest as a command takes on the file $1.
seconds() {
  local file=$1 start end
  shift
  start=$(date +%s.%N)
  "$@" <"$file" >"$work/out"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

# Every request answered once, with a version result.
check_replies() {
  local answered
  answered=$(grep -c '"ok":true,"result":{"kit":"0.3.1"' "$work/out" || true)
  [ "$answered" -eq "$lines" ] || { echo "protocol.sh: $answered version replies for $lines requests" >&2; exit 1; }
  [ "$(grep -o '"id":[0-9]*' "$work/out" | sort -u | wc -l)" -eq "$lines" ] ||
    { echo "protocol.sh: a request was answered twice or not at all" >&2; exit 1; }
}

: >"$work/times"
for _ in $(seq "$pairs"); do
  s0=$(seconds "$work/empty.jsonl" "$program" --root "$work/root")
  s=$(seconds "$input" "$program" --root "$work/root")
  check_replies
  j0=$(seconds "$work/empty.jsonl" jq -c .)
  j=$(seconds "$input" jq -c .)
  echo "$s0 $s $j0 $j" >>"$work/times"
done

awk -v n="$lines" '
  function median(a, k,   i, j, t) {
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  {
    k++
    ns = $2 - $1; nj = $4 - $3
    if (ns <= 0) ns = 1e-6
    if (nj <= 0) nj = 1e-6
    speech[k] = n / ns; jq[k] = n / nj; ratio[k] = nj / ns; whole[k] = $4 / $2
  }
  END {
    printf "qx-speech version: %.0f lines/s (median of %d runs, start-up taken off), every request answered once\n", median(speech, k), k
    printf "jq -c .:           %.0f lines/s\n", median(jq, k)
    printf "version lines per second, qx-speech over jq: median ratio %.2f (aim >= 0.50)\n", median(ratio, k)
    printf "ratio of the whole times (jq over qx-speech): median %.2f\n", median(whole, k)
  }' "$work/times"

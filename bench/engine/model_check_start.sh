#!/bin/sh
# What the check of the model files costs a start: the time from starting a
# process to its first recognised result with an installed set of 1 GiB (the
# generated models and a file the engine never reads), with the check before
# the load (A) and with it switched off (B), in alternating runs (A B A B ...),
# medians; aim A / B <= 1.05. Also, for comparison, the start that follows a
# record written by the earlier release, which has to read the whole set once.
# The set is made here and removed at the end.
#
#   bench/engine/model_check_start.sh [BUILD_DIR]   (builds the tool first)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
runs=${RUNS:-7}
cmake --build "$build" --target engine_start_bench >/dev/null
tool=$build/bench/engine_start_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" prepare "$work"
record="$work/root/bench-set/verified.json"
cp "$record" "$work/stamped-verified.json"

now() { date +%s.%N; }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
timed() {
  a=$(now); "$tool" start "$work" "$1"; b=$(now)
  echo "$a $b" | awk '{printf "%.4f\n", $2 - $1}'
}

: >"$work/times"
i=0
"$tool" start "$work" off  # the page cache holds what a start reads
while [ $i -lt "$runs" ]; do
  check=$(timed check)
  off=$(timed off)
  cp "$work/earlier-verified.json" "$record"
  earlier=$(timed check)
  cmp -s "$record" "$work/stamped-verified.json" || { echo "the earlier record was not brought up to date"; exit 1; }
  echo "$check $off $earlier" >>"$work/times"
  i=$((i + 1))
done

echo "start to first result, 1 GiB set ($runs alternating runs, medians):" \
  "check $(cut -d' ' -f1 "$work/times" | median) s, check off $(cut -d' ' -f2 "$work/times" | median) s"
echo "ratio (with the check / without, aim <= 1.05): $(awk '{print $1 / $2}' "$work/times" | median)"
echo "after a record of the earlier release (the whole set read once): $(cut -d' ' -f3 "$work/times" | median) s," \
  "ratio $(awk '{print $3 / $2}' "$work/times" | median) of the start without the check"

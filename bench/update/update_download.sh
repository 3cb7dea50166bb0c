#!/usr/bin/env bash
# The updater's download of a 100 MiB package (progress, then the signature
# check over the staged file) next to `curl -o` of the same URL from the fake
# update site; prints the throughput ratio (aim: at least 0.9) and the peak
# memory for 10 MiB and 100 MiB packages (it should not grow with the size).
# Medians of RUNS (default 5) alternating runs of each.
#   update_download.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
tool=$build/bench-tools/update_download_bench
work=$(mktemp -d)
trap 'kill "$site_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
site_pid=""

"$top/tests/peers/update-site/make-fixtures.sh" "$work" 0.7.0
for size in 10 100; do
  head -c $((size * 1048576)) /dev/urandom > "$work/big$size.bin"
  minisign -S -s "$work/right.key" -m "$work/big$size.bin" -x "$work/big$size.bin.right.minisig" \
    -t "version:0.7.0 file:big$size.bin" >/dev/null
done
mkfifo "$work/site.in"
node "$top/tests/peers/update-site/update-site.js" --dir "$work" < "$work/site.in" > "$work/site.out" &
site_pid=$!
exec 3> "$work/site.in"
until grep -q '^PORT ' "$work/site.out" 2>/dev/null; do sleep 0.1; done
port=$(awk '/^PORT/ {print $2}' "$work/site.out")
origin=https://127.0.0.1:$port

feed() { echo "$origin/feed/newer/latest.json?pkg=big$1.bin&sig=right&delivery=sized"; }
runs=${RUNS:-5}
read -r _ small_kib _ < <("$tool" "$(feed 10)" "$work/right.pub" "$work/ca.pem")
# Alternating runs, so that a change of the machine's load hits both sides.
ours=() theirs=() big_kib=0 big_bytes=0
for ((i = 0; i < runs; i++)); do
  read -r big_s kib big_bytes < <("$tool" "$(feed 100)" "$work/right.pub" "$work/ca.pem")
  ours+=("$big_s")
  ((kib > big_kib)) && big_kib=$kib
  start=$(date +%s.%N)
  curl -s --cacert "$work/ca.pem" -o "$work/curl.bin" "$origin/sized/big100.bin"
  end=$(date +%s.%N)
  theirs+=("$(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$end")")
done
python3 - "$big_bytes" "$small_kib" "$big_kib" "${ours[*]}" "${theirs[*]}" <<'PY'
import statistics, sys
size, small_kib, big_kib = map(float, sys.argv[1:4])
ours = statistics.median(map(float, sys.argv[4].split()))
theirs = statistics.median(map(float, sys.argv[5].split()))
mib = size / 1048576
print(f"updater download: {mib / ours:.1f} MiB/s ({ours:.2f} s median, signature check included)")
print(f"curl -o:          {mib / theirs:.1f} MiB/s ({theirs:.2f} s median)")
print(f"throughput ratio: {theirs / ours:.2f} (aim >= 0.9)")
print(f"peak memory: {small_kib / 1024:.1f} MiB for 10 MiB, {big_kib / 1024:.1f} MiB for 100 MiB")
PY

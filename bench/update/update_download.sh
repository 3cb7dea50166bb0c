#!/usr/bin/env bash
# The updater's download of a 100 MiB package (progress, then the signature
# check over the staged file) next to `curl -o` of the same URL from the fake
# update site; prints the throughput ratio (aim: at least 0.9) and the peak
# memory for 10 MiB and 100 MiB packages (it should not grow with the size).
# Medians of RUNS (default 5) rounds that run each in turn.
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
# Alternating runs, the order swapping every round (the 100 MiB download and
# curl, then the 10 MiB download), so that a change of the machine's load hits
# both sides alike.
ours=() theirs=() small_kib=() big_kib=() big_bytes=0
ours_run() {
  read -r big_s kib big_bytes < <("$tool" "$(feed 100)" "$work/right.pub" "$work/ca.pem")
  ours+=("$big_s")
  big_kib+=("$kib")
}
curl_run() {
  local start end
  start=$(date +%s.%N)
  curl -s --cacert "$work/ca.pem" -o "$work/curl.bin" "$origin/sized/big100.bin"
  end=$(date +%s.%N)
  theirs+=("$(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$end")")
}
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then
    ours_run
    curl_run
  else
    curl_run
    ours_run
  fi
  read -r _ kib _ < <("$tool" "$(feed 10)" "$work/right.pub" "$work/ca.pem")
  small_kib+=("$kib")
done
python3 - "$big_bytes" "${small_kib[*]}" "${big_kib[*]}" "${ours[*]}" "${theirs[*]}" <<'PY'
import statistics, sys
size = float(sys.argv[1])
small_kib, big_kib, ours, theirs = (statistics.median(map(float, a.split())) for a in sys.argv[2:6])
mib = size / 1048576
print(f"updater download: {mib / ours:.1f} MiB/s ({ours:.2f} s median, signature check included)")
print(f"curl -o:          {mib / theirs:.1f} MiB/s ({theirs:.2f} s median)")
print(f"throughput ratio, medians of alternating runs: {theirs / ours:.2f} (aim at least 0.9)")
print(f"peak memory, medians: {small_kib / 1024:.1f} MiB for 10 MiB, {big_kib / 1024:.1f} MiB for 100 MiB, "
      f"ratio {big_kib / small_kib:.2f} (aim: no growth with the size, about 1.0)")
PY

#!/bin/sh
# Download throughput from the loopback model server, each figure the median
# of alternating runs (A B A B ...):
#  - one 256 MiB part fetched by our HTTP fetcher against `curl -o` of the
#    same file (ratio curl time / our time, aim >= 0.9);
#  - the whole install of a one-file set (fetch, checks, unpack, sync,
#    install) against `curl -o` followed by `sha256sum` of the same part, at
#    256 MiB and at 1 GiB (ratio our time / theirs, aim <= 1.3);
#  - the peak memory of the install at 16 MiB and at 1 GiB, which must stay
#    the same.
# Every timed run starts with the disk's write-back done (`sync`, not timed),
# so that no run pays for what the one before left unwritten.
# The sets are made here, of bytes that do not compress, and removed at the
# end (about 4 GiB of disk while it runs).
#
#   bench/download/download_throughput.sh [BUILD_DIR]   (builds the tool first)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
runs=${RUNS:-5}
cmake --build "$build" --target download_bench >/dev/null
tool=$build/bench/download_bench
work=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill $server 2>/dev/null; rm -rf "$work"' EXIT

for set in small:16777216 big:268435456 huge:1073741824; do
  "$tool" make-set "${set#*:}" "$work/server" "${set%%:*}" "$work/${set%%:*}.json"
done

mkfifo "$work/port"
node "$here/../../tests/peers/model-server/model-server.js" --dir "$work/server" >"$work/port" </dev/zero &
server=$!
base="http://127.0.0.1:$(head -n1 "$work/port" | cut -d' ' -f2)/"

now() { date +%s.%N; }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# One run of each, alternating; appends "theirs ours" to $work/$1.
fetch_pair() {
  url="${base}big/00-00.gz"
  sync
  a=$(now); curl -s -o "$work/curl.gz" "$url"; b=$(now)
  rm -f "$work/curl.gz"
  sync
  ours=$("$tool" fetch "$url" "$work/ours.gz" | cut -d' ' -f2)
  rm -f "$work/ours.gz"
  echo "$a $b $ours" | awk '{printf "%.4f %.4f\n", $2 - $1, $3}' >>"$work/fetch"
}
install_pair() {
  url="${base}$1/00-00.gz"
  sync
  a=$(now); curl -s -o "$work/curl.gz" "$url"; sha256sum "$work/curl.gz" >/dev/null; b=$(now)
  rm -f "$work/curl.gz"
  sync
  ours=$("$tool" install "$work/$1.json" "$base" "$work/root" | cut -d' ' -f2)
  rm -rf "$work/root"
  echo "$a $b $ours" | awk '{printf "%.4f %.4f\n", $2 - $1, $3}' >>"$work/install-$1"
}

: >"$work/fetch"
: >"$work/install-big"
: >"$work/install-huge"
i=0
while [ $i -lt "$runs" ]; do
  fetch_pair
  install_pair big
  install_pair huge
  i=$((i + 1))
done

peak() {
  kib=$("$tool" install "$work/$1.json" "$base" "$work/root" | cut -d' ' -f4)
  rm -rf "$work/root"
  echo "$kib"
}
memory_small=$(peak small)
memory_huge=$(peak huge)

echo "fetch 256 MiB ($runs alternating runs, medians): curl -o $(cut -d' ' -f1 "$work/fetch" | median) s," \
  "ours $(cut -d' ' -f2 "$work/fetch" | median) s"
echo "ratio (curl time / our time, aim >= 0.9): $(awk '{print $1 / $2}' "$work/fetch" | median)"
for set in big:256 huge:1024; do
  f="$work/install-${set%%:*}"
  echo "install ${set#*:} MiB one-part set: curl -o + sha256sum $(cut -d' ' -f1 "$f" | median) s," \
    "ours $(cut -d' ' -f2 "$f" | median) s"
  echo "ratio at ${set#*:} MiB (our install time / curl -o + sha256sum, aim <= 1.3): $(awk '{print $2 / $1}' "$f" | median)"
done
echo "install peak memory: 16 MiB part ${memory_small} KiB, 1 GiB part ${memory_huge} KiB (aim: the same)"

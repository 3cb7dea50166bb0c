#!/bin/sh
# Download throughput from the loopback model server, each figure the median
# of alternating runs (A B A B ...), wall time and CPU time (user and system
# of the process and every child it waited for):
#  - one 256 MiB part fetched by our HTTP fetcher against `curl -o` of the
#    same file (ratio curl time / our time, aim >= 0.9);
#  - the whole install of a one-file set (fetch, checks, unpack, sync,
#    install) against the same bytes taken with `curl -o`, hashed with
#    `openssl dgst -sha256` (the SHA-256 the install uses) and written to
#    disk with `sync -d`, at 256 MiB and at 1 GiB (ratios ours / theirs:
#    time aim <= 1.15, CPU aim <= 1.3);
#  - the peak memory of the install at 16 MiB and at 1 GiB, which must stay
#    the same.
# Every timed run starts with the disk's write-back done (`sync`, not timed),
# so that no run pays for what the one before left unwritten, and with
# memory for the run's files touched and given back (not timed): a virtual
# machine's host takes free memory back after a few seconds, and the first
# use of each such page then costs a fault on the host, far more than the
# copy into it, which would charge each run for what the one before it freed.
# The sets are made here, of bytes that do not compress, and removed at the
# end (about 4 GiB of disk while it runs). Other builds on the machine make
# the figures noisy: the medians of more runs (RUNS, default 5) steady them.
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

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Settles the disk and memory for a run that writes MIB MiB, then times the
# command: "seconds cpu peak_kib".
run() {
  mib=$1
  shift
  sync
  "$tool" touch-memory "$mib"
  "$tool" timed "$@" | awk '$1 == "seconds" {print $2, $4, $6}'
}

# One run of each, alternating; appends "their_seconds their_cpu our_seconds our_cpu" to $work/$1.
fetch_pair() {
  url="${base}big/00-00.gz"
  theirs=$(run 512 curl -s -o "$work/curl.gz" "$url")
  rm -f "$work/curl.gz"
  ours=$(run 512 "$tool" fetch "$url" "$work/ours.gz")
  rm -f "$work/ours.gz"
  echo "$theirs $ours" | awk '{print $1, $2, $4, $5}' >>"$work/fetch"
}
install_pair() {
  url="${base}$1/00-00.gz"
  mib=$(($2 * 2 + 256))
  theirs=$(run $mib sh -c 'curl -s -o "$1" "$2" && openssl dgst -sha256 "$1" >/dev/null && sync -d "$1"' sh \
    "$work/curl.gz" "$url")
  rm -f "$work/curl.gz"
  ours=$(run $mib "$tool" install "$work/$1.json" "$base" "$work/root")
  rm -rf "$work/root"
  echo "$theirs $ours" | awk '{print $1, $2, $4, $5}' >>"$work/install-$1"
}

: >"$work/fetch"
: >"$work/install-big"
: >"$work/install-huge"
i=0
while [ $i -lt "$runs" ]; do
  fetch_pair
  install_pair big 256
  install_pair huge 1024
  i=$((i + 1))
done

peak() {
  kib=$(run 2304 "$tool" install "$work/$1.json" "$base" "$work/root" | cut -d' ' -f3)
  rm -rf "$work/root"
  echo "$kib"
}
memory_small=$(peak small)
memory_huge=$(peak huge)

col() { cut -d' ' -f"$2" "$1" | median; }
ratio() { awk "{print \$$3 / \$$2}" "$1" | median; }
echo "fetch 256 MiB ($runs alternating runs, medians): curl -o $(col "$work/fetch" 1) s, ours $(col "$work/fetch" 3) s;" \
  "ratio (curl time / our time, aim >= 0.9): $(awk '{print $1 / $3}' "$work/fetch" | median)"
for set in big:256 huge:1024; do
  f="$work/install-${set%%:*}"
  echo "install ${set#*:} MiB one-part set ($runs alternating runs, medians) against curl -o + openssl dgst -sha256 + sync -d:"
  echo "  time: theirs $(col "$f" 1) s, ours $(col "$f" 3) s, ratio ours / theirs $(ratio "$f" 1 3) (aim <= 1.15)"
  echo "  cpu:  theirs $(col "$f" 2) s, ours $(col "$f" 4) s, ratio ours / theirs $(ratio "$f" 2 4) (aim <= 1.3)"
done
echo "install peak memory: 16 MiB part ${memory_small} KiB, 1 GiB part ${memory_huge} KiB (aim: the same)"

#!/bin/sh
# Download throughput from the loopback model server, each figure the median
# of alternating runs:
#  - one part fetched by our HTTP fetcher against `curl -o` of the same file
#    (ratio curl time / our time, aim >= 0.9);
#  - the whole install of a one-file set (fetch, checks, unpack, install)
#    against `curl -o` followed by `sha256sum` of the same file (ratio our
#    time / theirs, aim <= 1.5);
#  - the peak memory of the install for a small and a large part, which must
#    stay the same.
#
#   bench/download/download_throughput.sh [BUILD_DIR]   (builds the tool first)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
runs=${RUNS:-5}
cmake --build "$build" --target download_bench >/dev/null
tool=$build/bench/download_bench
work=$(mktemp -d)
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT

# Parts of 256 MiB and 16 MiB (random, so the gzip stream is about as large) and their manifests.
python3 - "$work" <<'PY'
import gzip, hashlib, json, os, sys
work = sys.argv[1]
for name, size in (("big", 256 << 20), ("small", 16 << 20)):
    data = os.urandom(size)
    packed = gzip.compress(data, compresslevel=1)
    os.makedirs(os.path.join(work, "server", name), exist_ok=True)
    open(os.path.join(work, "server", name, "00-00.gz"), "wb").write(packed)
    sha = hashlib.sha256(data).hexdigest()
    part = {"name": "00-00.gz", "offset": 0, "size": size, "sha256": sha, "packed": len(packed),
            "packed_sha256": hashlib.sha256(packed).hexdigest()}
    manifest = {"set": name, "created": "2026-01-01T00:00:00Z", "size": size, "packed": len(packed),
                "files": [{"path": "model.onnx", "size": size, "sha256": sha, "parts": [part]}], "licenses": []}
    json.dump(manifest, open(os.path.join(work, name + ".json"), "w"))
PY

mkfifo "$work/port"
node "$here/../../tests/peers/model-server/model-server.js" --dir "$work/server" >"$work/port" </dev/zero &
server=$!
base="http://127.0.0.1:$(head -n1 "$work/port" | cut -d' ' -f2)/"
url="${base}big/00-00.gz"

now() { date +%s.%N; }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

: >"$work/fetch"
: >"$work/install"
i=0
while [ $i -lt "$runs" ]; do
  # fetch: curl -o against our fetcher, alternating
  a=$(now); curl -s -o "$work/curl.gz" "$url"; b=$(now)
  ours=$("$tool" fetch "$url" "$work/ours.gz" | cut -d' ' -f2)
  echo "$a $b $ours" | awk '{printf "%.4f %.4f\n", $2 - $1, $3}' >>"$work/fetch"
  # install: curl -o + sha256sum against our whole install, alternating
  rm -f "$work/curl.gz"
  a=$(now); curl -s -o "$work/curl.gz" "$url"; sha256sum "$work/curl.gz" >/dev/null; b=$(now)
  rm -rf "$work/root-big"
  ours=$("$tool" install "$work/big.json" "$base" "$work/root-big" | cut -d' ' -f2)
  echo "$a $b $ours" | awk '{printf "%.4f %.4f\n", $2 - $1, $3}' >>"$work/install"
  i=$((i + 1))
done
cmp "$work/curl.gz" "$work/ours.gz"

fetch_curl=$(cut -d' ' -f1 "$work/fetch" | median)
fetch_ours=$(cut -d' ' -f2 "$work/fetch" | median)
fetch_ratio=$(awk '{print $1 / $2}' "$work/fetch" | median)
install_ref=$(cut -d' ' -f1 "$work/install" | median)
install_ours=$(cut -d' ' -f2 "$work/install" | median)
install_ratio=$(awk '{print $2 / $1}' "$work/install" | median)
memory_big=$("$tool" install "$work/big.json" "$base" "$work/root-mem-big" | cut -d' ' -f4)
memory_small=$("$tool" install "$work/small.json" "$base" "$work/root-mem-small" | cut -d' ' -f4)

echo "fetch 256 MiB ($runs alternating runs, medians): curl -o ${fetch_curl} s, ours ${fetch_ours} s"
echo "ratio (curl time / our time, aim >= 0.9): $fetch_ratio"
echo "install 256 MiB one-part set: curl -o + sha256sum ${install_ref} s, ours ${install_ours} s"
echo "ratio (our install time / curl -o + sha256sum, aim <= 1.5): $install_ratio"
echo "install peak memory: 256 MiB part ${memory_big} KiB, 16 MiB part ${memory_small} KiB (must not grow with the part)"

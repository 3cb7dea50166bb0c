#!/bin/sh
# Download throughput from the loopback model server: one part fetched by our
# HTTP fetcher against `curl -o` of the same file (ratio, aim >= 0.9), the
# whole driver (fetch, checks, unpack, install) for the same part, and the
# peak memory for a small and a large part, which must stay the same.
#
#   bench/download/download_throughput.sh [BUILD_DIR]   (builds the tool first)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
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

best() { sort -n | head -n1; }
t_curl=$(for i in 1 2 3; do /usr/bin/time -f %e curl -s -o "$work/curl.gz" "${base}big/00-00.gz" 2>&1; done | best)
t_ours=$(for i in 1 2 3; do "$tool" fetch "${base}big/00-00.gz" "$work/ours.gz" | cut -d' ' -f2; done | best)
cmp "$work/curl.gz" "$work/ours.gz"
install_big=$("$tool" install "$work/big.json" "$base" "$work/root-big")
install_small=$("$tool" install "$work/small.json" "$base" "$work/root-small")

echo "fetch 256 MiB: curl ${t_curl} s, ours ${t_ours} s"
python3 -c "print('ratio (curl time / our time): %.2f' % ($t_curl / $t_ours))"
echo "install 256 MiB part: $install_big"
echo "install 16 MiB part:  $install_small (peak memory must not grow with the part)"

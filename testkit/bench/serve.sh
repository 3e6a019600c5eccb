#!/usr/bin/env bash
# How fast the stand-in serves a large object, against curl reading the same number of bytes
# from a page-cached local file: the stand-in must not be what a download benchmark measures.
#   testkit/bench/serve.sh [build-dir] [GiB]
# Prints both rates and their ratio (stand-in / file). Never a pass/fail on absolute speed.
#
# Measured on the 8-core development VM (4 GiB generated object, shared machine, noisy):
# curl -o /dev/null from the stand-in 1.1-1.3 GB/s, from a page-cached file 2.0-2.6 GB/s
# (ratio about 0.5); a plain socket reader with a 4 MiB buffer takes 1.7 GB/s from the
# stand-in, where two bare sockets on the same loopback reach 2.15 GB/s. The stand-in spends
# about a quarter of one core on it; what is left is loopback TCP and curl's own reading.
set -euo pipefail
build=${1:-build/run}
gib=${2:-2}
bytes=$((gib * 1024 * 1024 * 1024))
standin="$build/testkit/orvel-standin"
[[ -x "$standin" ]] || { echo "serve.sh: build $standin first" >&2; exit 1; }

work=$(mktemp -d)
cleanup() {
    [[ -n "${pid:-}" ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo '{}' >"$work/seed.json"
"$standin" --port 0 --seed "$work/seed.json" >"$work/out" &
pid=$!
for _ in $(seq 100); do grep -q listening "$work/out" 2>/dev/null && break; sleep 0.05; done
base=$(sed -n 's/^listening on //p' "$work/out")
curl -sf -XPOST "$base/__standin/objects" -d "{\"key\":\"big\",\"size\":$bytes,\"seed\":5}" >/dev/null
url=$(curl -sf -XPOST "$base/__standin/sign" -d '{"key":"big"}' | sed -n 's/.*"url":"\([^"]*\)".*/\1/p')

head -c "$bytes" /dev/urandom >"$work/file"
cat "$work/file" >/dev/null  # into the page cache

rate() { curl -s -o /dev/null -w '%{speed_download}' "$1"; }
best() {  # best of three runs, bytes per second
    local b=0 r
    for _ in 1 2 3; do
        r=$(rate "$1")
        r=${r%.*}
        ((r > b)) && b=$r
    done
    echo "$b"
}
s=$(best "$url")
f=$(best "file://$work/file")
awk -v s="$s" -v f="$f" -v g="$gib" 'BEGIN {
    printf "object %d GiB: stand-in %.2f GB/s, curl from file %.2f GB/s, ratio %.2f\n",
           g, s / 1e9, f / 1e9, s / f }'

#!/usr/bin/env bash
# Reads a 1 GiB file with nfs-cp and lists a folder of 10,000 entries with nfs-ls, through
# bench/nfs_serve and through nfs-ganesha (VFS backend) exporting the same folder, and prints
# MB/s, entries/s (best of the runs, and their spread) and the ratios ours/ganesha. Where ganesha
# cannot start, it says so and compares with reading the folder directly (cat, ls -l), which is
# the limit.
#
#   bench/nfs_bench.sh [--short] [path/to/nfs_serve]
#
# --short: 64 MiB and 1,000 entries (for CI). Needs scripts/setup --bench for ganesha.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size_mib=1024
entries=10000
runs=5
serve=""
for arg in "$@"; do
  case "$arg" in
    --short) size_mib=64; entries=1000; runs=1 ;;
    *) serve=$arg ;;
  esac
done
if [[ -z "$serve" ]]; then
  serve=$(ls -t "$root"/build/*/bench/nfs_serve 2>/dev/null | head -n 1 || true)
fi
[[ -x "$serve" ]] || { echo "nfs_bench: no nfs_serve built (cmake --build ... --target nfs_serve)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nfs-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  [[ "${out_dir:-$work}" == "$work" ]] || rm -rf "$out_dir"
}
trap cleanup EXIT

data="$work/data"
mkdir -p "$data/many"
echo "nfs_bench: preparing ${size_mib} MiB and ${entries} entries in $data" >&2
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$data/big.bin"
(cd "$data/many" && seq -f "entry-%06g.mov" 1 "$entries" | xargs touch)
sync  # no writeback of the new data during the runs
bytes=$((size_mib * 1024 * 1024))

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
now() { date +%s%N; }
# rate UNITS NANOSECONDS -> units per second
rate() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.1f", n / (t / 1e9) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# Copies land in memory where there is room for two, so that writing them back to disk (and
# the stalls that brings) does not fall on one server's run rather than the other's.
out_dir="$work"
shm_free=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }' || true)
if [[ -n "$shm_free" && "$shm_free" -gt $((size_mib * 2048)) ]]; then
  out_dir=$(mktemp -d /dev/shm/nfs-bench-XXXXXX)
fi
out="$out_dir/out.bin"

# copy_rate URL: MB/s of one nfs-cp; the copy must match the file.
copy_rate() {
  local url=$1 t0 t1
  rm -f "$out"
  t0=$(now)
  nfs-cp "$url" "$out" >/dev/null
  t1=$(now)
  cmp -s "$data/big.bin" "$out" || { echo "nfs_bench: copy from $url differs" >&2; exit 1; }
  rm -f "$out"
  rate $((bytes / 1000000)) $((t1 - t0))
}

# list_rate URL: entries/s of one nfs-ls; every entry must be listed.
list_rate() {
  local url=$1 t0 t1 n
  t0=$(now)
  n=$(nfs-ls "$url" | grep -c 'entry-' || true)
  t1=$(now)
  [[ "$n" -eq "$entries" ]] || { echo "nfs_bench: $url listed $n of $entries" >&2; exit 1; }
  rate "$entries" $((t1 - t0))
}

max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b) ? a : b }'; }
# spread RATES...: "lowest-highest" of the runs
spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }

# Ours.
"$serve" "$data" --read-only > "$work/serve.port" 2> "$work/serve.log" &
pids+=($!)
for _ in $(seq 50); do [[ -s "$work/serve.port" ]] && break; sleep 0.1; done
port=$(head -n 1 "$work/serve.port")
args="version=3&auto-traverse-mounts=0&nfsport=$port&mountport=$port"

# nfs-ganesha over the same folder.
peer="ganesha"
start_ganesha() {
  command -v ganesha.nfsd >/dev/null || { echo "nfs_bench: ganesha.nfsd is not installed (scripts/setup --bench)" >&2; return 1; }
  if ! rpcinfo -p 127.0.0.1 >/dev/null 2>&1; then
    command -v rpcbind >/dev/null || { echo "nfs_bench: rpcbind is not installed" >&2; return 1; }
    mkdir -p /run/rpcbind
    rpcbind -w -f &
    pids+=($!)
    for _ in $(seq 50); do rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.1; done
  fi
  local nfs_port mnt_port
  nfs_port=$(free_port)
  mnt_port=$(free_port)
  mkdir -p "$work/ganesha/recovery"
  cat > "$work/ganesha/ganesha.conf" <<CONF
NFS_CORE_PARAM {
    Protocols = 3;
    Bind_addr = 127.0.0.1;
    NFS_Port = $nfs_port;
    MNT_Port = $mnt_port;
    Enable_NLM = false;
    Enable_RQUOTA = false;
}
NFSV4 {
    Graceless = true;
    RecoveryRoot = "$work/ganesha/recovery";
}
EXPORT {
    Export_Id = 77;
    Path = "$data";
    Pseudo = "$data";
    Protocols = 3;
    Transports = TCP;
    Access_Type = RO;
    Squash = No_Root_Squash;
    SecType = sys;
    CLIENT {
        Clients = 127.0.0.1;
        Access_Type = RO;
    }
    FSAL {
        Name = VFS;
    }
}
LOG {
    Default_Log_Level = WARN;
}
CONF
  ganesha.nfsd -F -f "$work/ganesha/ganesha.conf" -L "$work/ganesha/ganesha.log" \
    -p "$work/ganesha/ganesha.pid" &
  pids+=($!)
  gargs="version=3&auto-traverse-mounts=0&nfsport=$nfs_port&mountport=$mnt_port"
  # Until the export lists, for at most 60 s (ganesha starts with a grace period).
  for _ in $(seq 120); do
    if nfs-ls "nfs://127.0.0.1$data?$gargs" 2>/dev/null | grep -q big.bin; then return 0; fi
    sleep 0.5
  done
  echo "nfs_bench: ganesha did not serve the export; its log:" >&2
  tail -n 20 "$work/ganesha/ganesha.log" >&2 || true
  return 1
}

if ! start_ganesha; then
  echo "nfs_bench: ganesha cannot run here; comparing with the folder read directly" >&2
  peer="direct"
fi

# The servers take turns, so page cache and background writeback fall on both alike; each
# keeps its best run. A listing takes a tenth of a second, where one stall of a busy machine
# weighs heavily: each round lists three times on each side.
list_turns=3
ours_reads=() ours_lists=() peer_reads=() peer_lists=()
for _ in $(seq "$runs"); do
  ours_reads+=("$(copy_rate "nfs://127.0.0.1/big.bin?$args")")
  if [[ "$peer" == "ganesha" ]]; then
    peer_reads+=("$(copy_rate "nfs://127.0.0.1$data/big.bin?$gargs")")
  else
    t0=$(now); cat "$data/big.bin" > /dev/null; t1=$(now)
    peer_reads+=("$(rate $((bytes / 1000000)) $((t1 - t0)))")
  fi
  for _ in $(seq "$list_turns"); do
    ours_lists+=("$(list_rate "nfs://127.0.0.1/many?$args")")
    if [[ "$peer" == "ganesha" ]]; then
      peer_lists+=("$(list_rate "nfs://127.0.0.1$data/many?$gargs")")
    else
      t0=$(now); n=$(ls -l "$data/many" | grep -c 'entry-'); t1=$(now)
      peer_lists+=("$(rate "$n" $((t1 - t0)))")
    fi
  done
done
best() { local m=0 v; for v in "$@"; do m=$(max "$m" "$v"); done; echo "$m"; }
ours_read=$(best "${ours_reads[@]}") peer_read=$(best "${peer_reads[@]}")
ours_list=$(best "${ours_lists[@]}") peer_list=$(best "${peer_lists[@]}")

echo "nfs_bench: best of $runs reads and $((runs * list_turns)) listings each (the spread of the runs in brackets)"
echo "nfs_bench: read ${size_mib} MiB with nfs-cp: ours ${ours_read} MB/s [$(spread "${ours_reads[@]}")], ${peer} ${peer_read} MB/s [$(spread "${peer_reads[@]}")], ratio ours/${peer} $(ratio "$ours_read" "$peer_read")"
echo "nfs_bench: list ${entries} entries with nfs-ls: ours ${ours_list} entries/s [$(spread "${ours_lists[@]}")], ${peer} ${peer_list} entries/s [$(spread "${peer_lists[@]}")], ratio ours/${peer} $(ratio "$ours_list" "$peer_list")"

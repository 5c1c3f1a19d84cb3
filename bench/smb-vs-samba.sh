#!/usr/bin/env bash
# SMB throughput beside Samba: times smbclient put and get of one file against brantel-daemon
# (local-only) and against Samba's smbd, both on free 127.0.0.1 ports, in the same run, and prints
# MB/s (10^6 bytes per second) for each direction and server with the ratio ours/Samba. The get is
# timed twice: into a file, and into /dev/null, where the client's own file writes do not weigh
# on the figure.
#
#   bench/smb-vs-samba.sh [SIZE_MIB [ROUNDS]]     (default 1024, i.e. 1 GiB, and 3 rounds)
#
# BENCH_VERBOSE=1 also prints the seconds of every round. BENCH_QUICK=1 is the smallest run (1 MiB,
# one round): scripts/test makes it to see the bench start and print its figures.
#
# A figure to steer by, not a test: scripts/test never judges its figures. Needs root: smbd runs as
# root and serves a real Unix user (added with useradd and smbpasswd, removed again at the end).
# Both servers require signing and SMB 3.1.1; every state folder of smbd is private to this run.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BRANTEL_BUILD_DIR="${BRANTEL_BUILD_DIR:-$top/build}"
source "$top/tests/peer/lib/daemon.sh"

if [ -n "${BENCH_QUICK:-}" ]; then size_mib="${1:-1}" rounds="${2:-1}"; else size_mib="${1:-1024}" rounds="${2:-3}"; fi
[[ "$size_mib" =~ ^[1-9][0-9]*$ && "$rounds" =~ ^[1-9][0-9]*$ ]] \
  || { echo "usage: $0 [SIZE_MIB [ROUNDS]]  (whole numbers; default 1024 MiB, 3 rounds)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || skip_script "smb-vs-samba: needs root (smbd and useradd)"
source "$top/bench/lib/samba.sh"
source "$top/bench/lib/versus-samba.sh"
if [ ! -x "$BRANTEL_BUILD_DIR/daemon/brantel-daemon" ] || [ ! -x "$BRANTEL_BUILD_DIR/platform/brantel-security" ]; then
  cmake -S "$top" -B "$BRANTEL_BUILD_DIR" -G Ninja >/dev/null
  ninja -C "$BRANTEL_BUILD_DIR" -j4 brantel-daemon brantel-security
fi

fail() {
  echo "smb-vs-samba: $*" >&2
  exit 1
}
versus_samba_start brantel-smb-bench

data="$work/data.bin"
echo "smb-vs-samba: writing a $size_mib MiB file of random bytes in $work"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$data"
bytes=$((size_mib * 1024 * 1024))

mbps() { awk -v n="$bytes" -v s="$1" 'BEGIN { printf "%.1f", n / s / 1e6 }'; }

# Rounds alternate between the servers (and which goes first), so neither always meets the page
# cache or the disk's write-back in the state the other left; each figure is the median round.
cd "$work"
declare -A secs
for round in $(seq 1 "$rounds"); do
  order="ours samba"
  [ $((round % 2)) -eq 0 ] && order="samba ours"
  for server in $order; do
    client "$server" 'del bench.bin' >/dev/null 2>&1 || true
    secs[$server.put]+=" $(timed "$server" 'put data.bin bench.bin')"
  done
  for server in $order; do
    secs[$server.get]+=" $(timed "$server" "get bench.bin back-$server.bin")"
    cmp -s "$data" "back-$server.bin" || fail "the file read back from $server is not byte-identical"
    rm -f "back-$server.bin"
    secs[$server.null]+=" $(timed "$server" "get bench.bin /dev/null")"
  done
done
if [ -n "${BENCH_VERBOSE:-}" ]; then
  for key in "${!secs[@]}"; do echo "seconds of each round, $key:${secs[$key]}"; done
fi
for key in "${!secs[@]}"; do secs[$key]="$(median <<<"${secs[$key]}")"; done

echo
echo "smbclient SMB 3.1.1, signing required, $size_mib MiB over 127.0.0.1, median of $rounds rounds (MB = 10^6 bytes):"
printf '%-18s %16s %16s %12s\n' "" "brantel-daemon" "Samba smbd" "ours/Samba"
for dir in put get null; do
  o="$(mbps "${secs[ours.$dir]}")"
  s="$(mbps "${secs[samba.$dir]}")"
  label="$dir"
  [ "$dir" = null ] && label="get to /dev/null"
  printf '%-18s %11s MB/s %11s MB/s %12s\n' "$label" "$o" "$s" "$(ratio "$o" "$s")"
done

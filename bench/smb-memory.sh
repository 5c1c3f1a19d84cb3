#!/usr/bin/env bash
# Resident memory of brantel-daemon around one large transfer: idle after start, the peak while a
# file is put and read back with smbclient, and what stays resident once the sessions have ended.
#
#   bench/smb-memory.sh [SIZE_MIB]     (default 1024, i.e. 1 GiB)
#
# BENCH_BUCKET=1 backs the share with a bucket (the S3 test server on 127.0.0.1), so the figures
# include the uploads and the ranged reads of the bucket path.
#
# "After" figures are taken five seconds after the session ends: the daemon hands free memory back
# once traffic has been quiet for a second.
#
# BENCH_QUICK=1 is the smallest run (1 MiB): scripts/test makes it to see the bench start and print
# its figures, never to judge them. The daemon runs local-only on a free 127.0.0.1 port with a
# private data root, as in the peer tests.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BRANTEL_BUILD_DIR="${BRANTEL_BUILD_DIR:-$top/build}"
source "$top/tests/peer/lib/daemon.sh"
source "$top/tests/peer/lib/s3rver.sh"

size_mib="${1:-$([ -n "${BENCH_QUICK:-}" ] && echo 1 || echo 1024)}"
[[ "$size_mib" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [SIZE_MIB]  (a whole number; default 1024)" >&2; exit 2; }
if [ ! -x "$BRANTEL_BUILD_DIR/daemon/brantel-daemon" ] || [ ! -x "$BRANTEL_BUILD_DIR/platform/brantel-security" ]; then
  cmake -S "$top" -B "$BRANTEL_BUILD_DIR" -G Ninja >/dev/null
  ninja -C "$BRANTEL_BUILD_DIR" -j4 brantel-daemon brantel-security
fi

# Where a daemon running as root accepts its data root (not below /var/tmp).
work="$(peer_work_dir brantel-mem-bench)"
S3PID=""
trap 'stop_daemon >/dev/null 2>&1 || true; [ -n "$S3PID" ] && kill "$S3PID" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "smb-memory: $*" >&2; exit 1; }

bucket=()
if [ -n "${BENCH_BUCKET:-}" ]; then
  start_s3rver "$work/s3" || fail "the S3 server did not start"
  bucket=(BRANTEL_R2_ENDPOINT="http://127.0.0.1:$S3PORT" BRANTEL_R2_BUCKET=brantel-test
          BRANTEL_R2_ACCESS_KEY="$S3RVER_ACCESS_KEY" BRANTEL_R2_SECRET_KEY="$S3RVER_SECRET_KEY" -- --require-r2)
fi
start_daemon "$work/root" "${bucket[@]}" >"$work/daemon.out" 2>&1 || { cat "$work/daemon.out" >&2; fail "brantel-daemon did not start"; }
# status FIELD: a memory figure of the daemon in MiB (VmRSS now, VmHWM the peak so far).
status() { awk -v f="$1:" '$1 == f { printf "%.1f", $2 / 1024 }' "/proc/$DAEMON_PID/status"; }

echo "smb-memory: writing a $size_mib MiB file of random bytes in $work"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/data.bin"
sleep 1
idle="$(status VmRSS)"

cd "$work"
start="$(date +%s.%N)"
out="$(smb -c 'put data.bin bench.bin' 2>&1)" || fail "put: $out"
put_s="$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')"
sleep 5
after_put="$(status VmRSS)"
start="$(date +%s.%N)"
out="$(smb -c 'get bench.bin back.bin' 2>&1)" || fail "get: $out"
get_s="$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')"
cmp -s data.bin back.bin || fail "the file read back is not byte-identical"
sleep 5
after="$(status VmRSS)"
peak="$(status VmHWM)"

echo
echo "brantel-daemon resident memory, smbclient SMB 3.1.1 put and get of $size_mib MiB over 127.0.0.1" \
  "($([ -n "${BENCH_BUCKET:-}" ] && echo "bucket-backed" || echo "local-only") share; MiB = 2^20 bytes):"
printf '%-28s %8s MiB\n' "idle after start" "$idle" "peak during the transfers" "$peak" \
  "after the put" "$after_put" "after the put and the get" "$after"
echo "(the put took $put_s s, the get $get_s s, sessions included)"

#!/usr/bin/env bash
# Resident memory of brantel-daemon under connections that never log on: idle after start; with
# 300 connections each holding all but the last byte of a frame of the largest size (8 MiB +
# 4 KiB); with 1000 connections each holding all but the last byte of the largest frame allowed
# before logon; with 4096 idle connections; and each time 1, 2, 3 and 5 seconds after those
# connections closed. smbclient puts and gets a file while each set is held.
#
#   bench/smb-connection-memory.sh
#
# BENCH_QUICK=1 holds at most 4 connections of each kind (the labels keep the full run's counts)
# and reads the memory once, 1 s after they closed: scripts/test makes it to see the bench start
# and print its figures, never to judge them.
#
# A figure to steer by, not a test (tests/peer/15-smb-hostile-peers.sh checks the bounds): the
# daemon runs local-only on a free 127.0.0.1 port with a private data root, as in the peer tests.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BRANTEL_BUILD_DIR="${BRANTEL_BUILD_DIR:-$top/build}"
source "$top/tests/peer/lib/daemon.sh"

if [ ! -x "$BRANTEL_BUILD_DIR/daemon/brantel-daemon" ] || [ ! -x "$BRANTEL_BUILD_DIR/platform/brantel-security" ]; then
  cmake -S "$top" -B "$BRANTEL_BUILD_DIR" -G Ninja >/dev/null
  ninja -C "$BRANTEL_BUILD_DIR" -j3 brantel-daemon brantel-security
fi

# Where a daemon running as root accepts its data root (not below /var/tmp).
work="$(peer_work_dir brantel-conn-mem)"
trap 'release_frames; stop_daemon >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "smb-connection-memory: $*" >&2; exit 1; }

start_daemon "$work/root" >"$work/daemon.out" 2>&1 || { cat "$work/daemon.out" >&2; fail "brantel-daemon did not start"; }
mib() { awk -v k="$(daemon_rss_kib)" 'BEGIN { printf "%.1f", k / 1024 }'; }
head -c $((3 * 1024 * 1024)) /dev/urandom > "$work/data.bin"
smb_works() {
  (cd "$work" && smb -c 'put data.bin bench.bin; get bench.bin back.bin; del bench.bin' >/dev/null 2>&1) \
    && cmp -s "$work/data.bin" "$work/back.bin" && echo "works" || echo "FAILS"
}

sleep 1
printf '%-62s %8s MiB\n' "idle after start" "$(mib)"

# measure LABEL COUNT FRAME_BYTES
measure() {
  local count="$2" after="1 2 3 5"
  if [ -n "${BENCH_QUICK:-}" ]; then
    [ "$count" -le 4 ] || count=4
    after=1
  fi
  hold_frames "$count" "$3" "$work" || fail "$HELD_TEXT"
  sleep 1
  local held now works
  held="$HELD_TEXT"
  now="$(mib)"
  works="$(smb_works)"
  printf '%-62s %8s MiB  (%s; smbclient %s)\n' "$1" "$now" "$held" "$works"
  release_frames
  local t=0
  for at in $after; do
    sleep $((at - t)); t=$at
    printf '%-62s %8s MiB\n' "  ${at} s after they closed" "$(mib)"
  done
}

measure "300 connections, each all but 1 byte of an 8 MiB + 4 KiB frame" 300 $((8 * 1024 * 1024 + 4096))
measure "1000 connections, each all but 1 byte of a 68 KiB frame" 1000 $((68 * 1024))
measure "4096 idle connections" 4096 0
printf '%-62s %8s MiB\n' "peak (VmHWM)" "$(awk '$1 == "VmHWM:" { printf "%.1f", $2 / 1024 }' "/proc/$DAEMON_PID/status")"

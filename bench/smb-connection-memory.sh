#!/usr/bin/env bash
# Resident memory of brantel-daemon under connections that never log on: idle after start; with
# 300 connections each holding all but the last byte of a frame of the largest size (8 MiB +
# 4 KiB); with 1000 connections each holding all but the last byte of the largest frame allowed
# before logon; with 4096 idle connections; with 400 connections of 64 half-open logons each (the
# first leg of SESSION_SETUP, with the largest NTLM NEGOTIATE message a security buffer carries,
# then with one of 1 KiB); with 12 anonymous sessions connecting IPC$ for 10 s in compounds of 64;
# then under connections that have logged on: 12 each holding only the header of a frame of the
# largest size, 300 each holding all but the last byte of such a frame, and 100 each leaving the
# answers to three READs of 8 MiB unread; and each time 1, 2, 3 and 5 seconds after those
# connections closed. smbclient puts and gets a file while each set is held (beside the logged-on
# ones that hold frames in full, once they let go: until then it waits for memory; answers left
# unread go to files, so beside those it is served at once).
# Each row shows the resident memory while the set is held and the peak while it was made.
#
#   bench/smb-connection-memory.sh
#
# BENCH_QUICK=1 holds at most 4 connections of each kind and connects trees for 1 s (the labels
# keep the full run's counts), and reads the memory once, 1 s after they closed: scripts/test
# makes it to see the bench start and print its figures, never to judge them.
#
# A figure to steer by, not a test (tests/peer/15-smb-hostile-peers.sh checks the bounds): the
# daemon runs local-only on a free 127.0.0.1 port with a private data root, as in the peer tests,
# its address space capped at BENCH_DAEMON_AS bytes (default 4 GB) so that a daemon without
# bounds cannot take a shared machine's memory.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BRANTEL_BUILD_DIR="${BRANTEL_BUILD_DIR:-$top/build}"
source "$top/tests/peer/lib/daemon.sh"
source "$top/bench/lib/daemon-built.sh"

# Where a daemon running as root accepts its data root (not below /var/tmp).
work="$(peer_work_dir brantel-conn-mem)"
trap 'release_frames; stop_daemon >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "smb-connection-memory: $*" >&2; exit 1; }

start_daemon "$work/root" >"$work/daemon.out" 2>&1 || { cat "$work/daemon.out" >&2; fail "brantel-daemon did not start"; }
daemon_cap_memory "${BENCH_DAEMON_AS:-4000000000}"
# in_mib KIB: KIB in MiB, to one decimal.
in_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
mib() { in_mib "$(daemon_rss_kib)"; }
peak_mib() { in_mib "$(daemon_peak_kib)"; }
head -c $((3 * 1024 * 1024)) /dev/urandom > "$work/data.bin"
smb_works() {
  (cd "$work" && smb -c 'put data.bin bench.bin; get bench.bin back.bin; del bench.bin' >/dev/null 2>&1) \
    && cmp -s "$work/data.bin" "$work/back.bin" && echo "works" || echo "FAILS"
}

sleep 1
printf '%-62s %8s MiB\n' "idle after start" "$(mib)"

# quick COUNT: the count, at most 4 with BENCH_QUICK.
quick() { if [ -n "${BENCH_QUICK:-}" ] && [ "$1" -gt 4 ]; then echo 4; else echo "$1"; fi; }

# measure LABEL COUNT FRAME_BYTES, measure LABEL flood MODE COUNT [ARGS...], or
# measure LABEL logged COUNT MODE WHAT
measure() {
  local label="$1" after="1 2 3 5"; shift
  [ -z "${BENCH_QUICK:-}" ] || after=1
  daemon_reset_peak
  if [ "$1" = flood ]; then
    hold_flood "$2" "$(quick "$3")" "$work" "${@:4}" || fail "$HELD_TEXT"
  elif [ "$1" = logged ]; then
    hold_logged_on "$(quick "$2")" "$3" "$4" "$work" || fail "$HELD_TEXT"
  else
    hold_frames "$(quick "$1")" "$2" "$work" || fail "$HELD_TEXT"
  fi
  sleep 1
  local held now works peak
  held="$HELD_TEXT"
  now="$(mib)"
  if [ "$1" = logged ] && [ "$3" = partial ]; then
    peak="$(peak_mib)"
    release_frames
    works="$(smb_works) once they let go"
  else
    works="$(smb_works)"
    peak="$(peak_mib)"
  fi
  printf '%-62s %8s MiB  peak %s MiB  (%s; smbclient %s)\n' "$label" "$now" "$peak" "$held" "$works"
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
measure "400 connections of 64 half-open logons (64 KiB NEGOTIATE)" flood pending 400 64 65000
measure "400 connections of 64 half-open logons (1 KiB NEGOTIATE)" flood pending 400 64 1024
tree_seconds=10
[ -z "${BENCH_QUICK:-}" ] || tree_seconds=1
measure "12 anonymous sessions connecting IPC\$ trees for 10 s" flood trees 12 "$tree_seconds"
head -c $((8 * 1024 * 1024)) /dev/urandom > "$work/root/volumes/$(ls "$work/root/volumes")/$SMB_USER/read.bin"
measure "12 logged on, each the header of an 8 MiB + 4 KiB frame" logged 12 header $((8 * 1024 * 1024 + 4096))
measure "300 logged on, each all but 1 byte of an 8 MiB + 4 KiB frame" logged 300 partial $((8 * 1024 * 1024 + 4096))
measure "100 logged on, each 3 READs of 8 MiB answered but unread" logged 100 unread read.bin

#!/usr/bin/env bash
# How long another client's reads take beside logged-on connections that leave their answers
# unread: for each count of such connections (each asks for three READs of 8 MiB of a local file
# and reads none of the answers), one READ of 8 MiB (smbclient's get of an 8 MiB file) and a get of
# a 64 MiB file, both of local files, and how many of the connections were still open once the
# gets were over. Past some 60 of them the answers left unread fill the 256 MiB that may go to
# files; the rest wait in memory, and their connections are closed once others wait for their room.
#
#   bench/smb-unread-answers.sh [COUNT...]      (default: 24 48 96 128)
#
# BENCH_QUICK=1 measures 4 connections only: scripts/test may run it to see it print its figures,
# never to judge them.
#
# A figure to steer by, not a test (SessionPeers.AnswersLeftUnreadKeepNoOtherAnswersWaiting checks
# that the reads are served): the daemon runs local-only on a free 127.0.0.1 port with a private
# data root, as in the peer tests.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BRANTEL_BUILD_DIR="${BRANTEL_BUILD_DIR:-$top/build}"
source "$top/tests/peer/lib/daemon.sh"
source "$top/bench/lib/daemon-built.sh"

counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(24 48 96 128)
[ -z "${BENCH_QUICK:-}" ] || counts=(4)

work="$(peer_work_dir brantel-unread)"
trap 'release_frames; stop_daemon >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "smb-unread-answers: $*" >&2; exit 1; }

start_daemon "$work/root" >"$work/daemon.out" 2>&1 || { cat "$work/daemon.out" >&2; fail "brantel-daemon did not start"; }
share="$work/root/volumes/$(ls "$work/root/volumes")/$SMB_USER"
head -c $((24 * 1024 * 1024)) /dev/urandom > "$share/unread.bin"
head -c $((8 * 1024 * 1024)) /dev/urandom > "$share/eight.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom > "$share/sixty-four.bin"

# timed_get NAME: seconds a get of NAME took, or "failed".
timed_get() {
  local start end
  start=$(date +%s.%N)
  if (cd "$work" && smb -c "get $1 got.bin" >"$work/get.out" 2>&1) && cmp -s "$share/$1" "$work/got.bin"; then
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f s", b - a }'
  else
    echo "failed ($(tail -1 "$work/get.out"))"
  fi
}

printf '%-40s %12s %12s  %s\n' "connections leaving answers unread" "8 MiB get" "64 MiB get" "held"
for n in "${counts[@]}"; do
  hold_logged_on "$n" unread unread.bin "$work" || fail "$HELD_TEXT"
  eight="$(timed_get eight.bin)"
  sixty_four="$(timed_get sixty-four.bin)"
  held="$HELD_TEXT"
  release_frames
  closed="$(logged_count "closing a logged-on connection whose unread answers keep others waiting")"
  printf '%-40s %12s %12s  %s\n' "$n" "$eight" "$sixty_four" "$held; $(cat "$work/hold.out"); closed by the daemon so far: $closed"
  sleep 2
done

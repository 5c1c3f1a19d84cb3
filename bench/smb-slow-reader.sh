#!/usr/bin/env bash
# How a reader that takes its answers slowly fares beside another client that fills the files for
# unread answers and keeps others waiting for room. The other client's HOLDERS logged-on
# connections each ask three READs of 8 MiB of a local file and take 64 KiB of their answers every
# 10 s (what their sockets do not hold goes to the files, 256 MiB at most, and stays there), and
# PRESSING more leave such answers unread, replaced as the daemon closes them, so that others keep
# waiting for room. The reader asks one READ of 8 MiB at a time and takes each answer at 2 MiB/s
# through a 64 KiB receive buffer, COUNT times: alone, beside the holders, beside the pressing
# connections, and beside both. Each row shows whether the reader was kept (or when it was closed),
# how long its answers took in all and the slowest of them, and how many connections the daemon
# closed meanwhile to make room ("closing a logged-on connection whose unread answers keep others
# waiting, ...").
#
#   bench/smb-slow-reader.sh [HOLDERS PRESSING COUNT]      (default: 120 12 6)
#
# BENCH_QUICK=1 runs 8 holders, 2 pressing connections and 2 answers: scripts/test may run it to
# see it print its figures, never to judge them.
#
# A figure to steer by, not a test (SessionPeers.AReaderTakingItsAnswersSlowlyIsKeptBesidePeers-
# HoldingTheRoom checks that such a reader is kept): the daemon runs local-only on a free
# 127.0.0.1 port with a private data root, as in the peer tests.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BRANTEL_BUILD_DIR="${BRANTEL_BUILD_DIR:-$top/build}"
source "$top/tests/peer/lib/daemon.sh"
source "$top/bench/lib/daemon-built.sh"

holders="${1:-120}" pressing="${2:-12}" count="${3:-6}"
[ -z "${BENCH_QUICK:-}" ] || { holders=8; pressing=2; count=2; }

work="$(peer_work_dir brantel-slow-reader)"
holders_pid="" pressing_pid=""
release() {  # release PID: lets a holder of hold_logged_on go
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
trap 'release "$holders_pid"; release "$pressing_pid"; stop_daemon >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "smb-slow-reader: $*" >&2; exit 1; }

start_daemon "$work/root" >"$work/daemon.out" 2>&1 || { cat "$work/daemon.out" >&2; fail "brantel-daemon did not start"; }
share="$work/root/volumes/$(ls "$work/root/volumes")/$SMB_USER"
head -c $((8 * 1024 * 1024)) /dev/urandom > "$work/eight.bin"
cp "$work/eight.bin" "$share/eight.bin"
mkdir -p "$work/holders" "$work/pressing"
closing="closing a logged-on connection whose unread answers keep others waiting"

printf '%-40s %-22s %14s %8s %7s\n' "reader of $count answers" "" "answers" "slowest" "closed"
# row LABEL HOLDERS PRESSING: the reader beside that many of each.
row() {
  local label="$1" closed_before result kept answers slowest
  if [ "$2" -gt 0 ]; then
    hold_logged_on "$2" seldom eight.bin "$work/holders" 10 || fail "$HELD_TEXT"
    holders_pid="$HOLD_PID"
  fi
  if [ "$3" -gt 0 ]; then
    hold_logged_on "$3" press eight.bin "$work/pressing" || fail "$HELD_TEXT"
    pressing_pid="$HOLD_PID"
  fi
  HOLD_PID=""
  closed_before="$(logged_count "$closing")"
  result="$(/usr/bin/python3 "$top/tests/peer/lib/slow_peer.py" "$SMB_PORT" "$SMB_USER" "$SMB_PASSWORD" \
    reads eight.bin "$work/eight.bin" 4 "$count" 2>&1 | tail -1)" || true
  release "$pressing_pid"; pressing_pid=""
  release "$holders_pid"; holders_pid=""
  if [[ "$result" =~ ^read\ ([0-9]+)\ answers.*\ in\ ([0-9.]+)\ s,\ the\ slowest\ in\ ([0-9.]+)\ s ]]; then
    kept="kept"; answers="${BASH_REMATCH[1]} in ${BASH_REMATCH[2]} s"; slowest="${BASH_REMATCH[3]} s"
  elif [[ "$result" =~ ^closed\ after\ ([0-9.]+)\ s ]]; then
    kept="closed after ${BASH_REMATCH[1]} s"; answers="-"; slowest="-"
  else
    fail "the reader: $result"
  fi
  printf '%-40s %-22s %14s %8s %7s\n' "$label" "$kept" "$answers" "$slowest" \
    "$(( $(logged_count "$closing") - closed_before ))"
  sleep 2
}
row "alone" 0 0
row "beside $holders holders" "$holders" 0
row "beside $pressing pressing" 0 "$pressing"
row "beside $holders holders and $pressing pressing" "$holders" "$pressing"

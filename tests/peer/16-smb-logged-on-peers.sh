#!/usr/bin/env bash
# Logged-on connections share the daemon's frame memory without harming each other: sixteen
# smbclient puts of 64 MiB at once all land and read back byte for byte (several rounds, one
# beside a CPU load); connections that hold only the header of a large frame, or leave the answers
# to large READs unread, hold no other client up; and once their frame or answers have stalled
# for the stall deadline they are closed, each with a log line.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"

work="$(peer_work_dir brantel-peer)"
load_pid=""
idle_pid=""
trap '[ -n "$load_pid" ] && kill "$load_pid" 2>/dev/null; [ -n "$idle_pid" ] && kill "$idle_pid" 2>/dev/null; release_frames; stop_daemon || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
alive() { kill -0 "$DAEMON_PID" 2>/dev/null; }
# logged_at_least COUNT TEXT: the daemon has logged TEXT COUNT times or more.
logged_at_least() { [ "$(logged_count "$2")" -ge "$1" ]; }

# A stall deadline short enough for the test, long enough for the checks made while they hold.
stall_ms=20000
start_daemon "$work/root" BRANTEL_STALL_DEADLINE_MS=$stall_ms
machine_dir="$(ls "$work/root/volumes")"
share="$work/root/volumes/$machine_dir/$SMB_USER"
cd "$work"

# 1. Sixteen puts of 64 MiB at once, each file its own bytes, read back and compared; three
# rounds, the last beside a CPU load on every core.
clients=16
for i in $(seq 1 $clients); do head -c $((64 * 1024 * 1024)) /dev/urandom > "in$i"; done
puts_round() {
  local round="$1" pids=() i rc=0
  for i in $(seq 1 $clients); do
    smb -c "put in$i r$round-$i; get r$round-$i back$i" > "put$i.out" 2>&1 &
    pids+=($!)
  done
  for i in $(seq 1 $clients); do
    wait "${pids[$((i - 1))]}" || { rc=1; echo "put $i of round $round: $(tail -3 "put$i.out")"; }
  done
  [ "$rc" -eq 0 ] || fail "concurrent puts failed in round $round"
  for i in $(seq 1 $clients); do
    cmp -s "in$i" "back$i" || fail "round $round: file $i read back differs"
    cmp -s "in$i" "$share/r$round-$i" || fail "round $round: file $i differs on the share"
  done
  smb -c "$(for i in $(seq 1 $clients); do printf 'del r%s-%s; ' "$round" "$i"; done)" > /dev/null 2>&1 \
    || fail "removing the files of round $round"
  echo "puts: round $round, $clients x 64 MiB at once, all read back"
}
puts_round 1
puts_round 2
if command -v stress-ng > /dev/null; then
  stress-ng --cpu "$(nproc)" --timeout 600 > /dev/null 2>&1 &
  load_pid=$!
  puts_round 3
  kill "$load_pid" 2>/dev/null || true
  wait "$load_pid" 2>/dev/null || true
  load_pid=""
else
  skip_part "puts beside a CPU load" "stress-ng is not installed"
fi
rm -f in* back* put*.out
alive || fail "the daemon died under the concurrent puts"

# 2. Twelve logged-on connections each send only the header of a frame of the largest size; a
# 20 MiB put by a thirteenth connection (its logon too) is served while they hold. A session that
# sent a keep-alive before them and nothing since is idle, not stalled: it stays open.
head -c $((20 * 1024 * 1024)) /dev/urandom > data.bin
/usr/bin/python3 "$here/lib/logged_on_hold.py" "$SMB_PORT" "$SMB_USER" "$SMB_PASSWORD" 1 keepalive - \
  "$work/idle-ready" > idle.out 2>&1 &
idle_pid=$!
wait_for 60 test -e "$work/idle-ready" || fail "the idle session did not log on: $(cat idle.out)"
frame=$((8 * 1024 * 1024 + 4096))
hold_logged_on 12 header "$frame" "$work" || fail "$HELD_TEXT"
held_at=$SECONDS
echo "holding: $HELD_TEXT"
out="$(SMB_WITHIN=15 smb -c 'put data.bin beside.bin; get beside.bin beside-back.bin; del beside.bin' 2>&1)" \
  || fail "a put beside 12 held frame headers was not served within 15 s: $out"
cmp -s data.bin beside-back.bin || fail "the file put beside the held headers differs"
echo "a 20 MiB put and get served beside 12 held frame headers"
# Closed once their frames have stalled for the deadline, each with a log line.
wait_for $((stall_ms / 1000 + 30)) logged_at_least 12 "closing a logged-on connection whose frame stopped arriving" || fail "the held headers were not all closed after the deadline"
[ $((SECONDS - held_at)) -ge $((stall_ms / 1000 - 5)) ] || fail "the held headers were closed before the deadline"
release_frames
grep -q "open 0 of 12 at the end" hold.out || fail "held headers stay open: $(cat hold.out)"
kill -TERM "$idle_pid"
wait "$idle_pid" || true
idle_pid=""
grep -q "open 1 of 1 at the end" idle.out || fail "the idle session was closed: $(cat idle.out)"
echo "the 12 held headers were closed after the stall deadline"

# 3. Five sessions ask for three READs of 8 MiB each and read none of the answers; a listing is
# served while they hold, and they are closed once their answers stay unread for the deadline.
head -c $((8 * 1024 * 1024)) /dev/urandom > "$share/read.bin"
hold_logged_on 5 unread read.bin "$work" || fail "$HELD_TEXT"
echo "holding: $HELD_TEXT"
out="$(SMB_WITHIN=15 smb -c ls 2>&1)" \
  || fail "a listing beside 5 sessions with unread answers was not served within 15 s: $out"
grep -q "read.bin" <<<"$out" || fail "the listing beside unread answers lacks the file: $out"
echo "a listing served beside 5 sessions leaving their answers unread"
wait_for $((stall_ms / 1000 + 30)) logged_at_least 5 "closing a logged-on connection that leaves its answers unread" || fail "the sessions leaving answers unread were not all closed"
release_frames
echo "the 5 sessions leaving answers unread were closed after the stall deadline"

out="$(smb -c 'put data.bin after.bin; get after.bin after-back.bin; del after.bin' 2>&1)" || fail "smbclient afterwards: $out"
cmp -s data.bin after-back.bin || fail "the file read back afterwards differs"
alive || fail "the daemon died"
stop_daemon || fail "the daemon did not exit 0 on SIGTERM"
echo "smb logged-on peers: ok"

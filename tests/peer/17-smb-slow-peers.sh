#!/usr/bin/env bash
# Logged-on peers that move slowly, or not at all, never cost the others their turn: a frame that
# keeps arriving and answers the peer keeps taking are never cut off however long they take, while
# a pause longer than the stall deadline still closes the connection, with its line; a connection
# waiting for room longer than the deadline is served once room comes back; one whose peer goes
# while it waits gives its place up; and answers that peers leave unread keep no other client's
# answers waiting: sixteen gets of 64 MiB beside them all finish, each within smbclient's own
# time-out, and read back byte for byte.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"

work="$(peer_work_dir brantel-peer)"
slow_pids=()
trap 'for p in "${slow_pids[@]}"; do kill "$p" 2>/dev/null; done; release_frames; stop_daemon || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
alive() { kill -0 "$DAEMON_PID" 2>/dev/null; }
# slow ARGS...: tests/peer/lib/slow_peer.py against the daemon.
slow() { /usr/bin/python3 "$here/lib/slow_peer.py" "$SMB_PORT" "$SMB_USER" "$SMB_PASSWORD" "$@"; }
cd "$work"
head -c $((1024 * 1024)) /dev/urandom > one.bin
head -c $((8 * 1024 * 1024)) /dev/urandom > eight.bin

# 1. With a stall deadline of 3 s: a 1 MiB WRITE sent steadily over 9 s, one sent in four pieces
# 1.8 s apart, and an 8 MiB READ answer taken steadily over 21 s (slowly enough that the daemon's
# writes wait longer than the deadline for the system's buffer to drain) are all served; a WRITE
# that stops for 4.5 s and an answer left untaken for 4.5 s are closed, each with its line.
start_daemon "$work/root" BRANTEL_STALL_DEADLINE_MS=3000
share="$work/root/volumes/$(ls "$work/root/volumes")/$SMB_USER"
cp eight.bin "$share/eight.bin"
slow write steady.bin one.bin 60 0.15 > steady.out 2>&1 & steady=$!
slow write pieces.bin one.bin 4 1.8 > pieces.out 2>&1 & pieces=$!
slow read eight.bin eight.bin 21 > taken.out 2>&1 & taken=$!
slow write stopped.bin one.bin 2 4.5 > stopped.out 2>&1 & stopped=$!
slow read eight.bin eight.bin 1 1000000 4.5 > untaken.out 2>&1 & untaken=$!
wait "$steady" || fail "a WRITE sent steadily over three deadlines: $(cat steady.out)"
wait "$pieces" || fail "a WRITE in pieces 0.6 deadlines apart: $(cat pieces.out)"
wait "$taken" || fail "an 8 MiB answer taken steadily over seven deadlines: $(cat taken.out)"
cmp -s one.bin "$share/steady.bin" && cmp -s one.bin "$share/pieces.bin" || fail "a slowly sent WRITE was stored wrong"
rc=0; wait "$stopped" || rc=$?
[ "$rc" -eq 1 ] || fail "a WRITE that stopped for 1.5 deadlines was not closed: $(cat stopped.out)"
rc=0; wait "$untaken" || rc=$?
[ "$rc" -eq 1 ] || fail "an answer left untaken for 1.5 deadlines was not closed: $(cat untaken.out)"
[ "$(logged_count "closing a logged-on connection whose frame stopped arriving")" -eq 1 ] \
  || fail "not one line for the stopped frame"
[ "$(logged_count "closing a logged-on connection that leaves its answers unread")" -eq 1 ] \
  || fail "not one line for the untaken answer"
echo "slow: steady frames and answers served past the deadline ($(cat steady.out); $(cat taken.out)), stopped ones closed"

# 2. Eleven WRITEs of 8 MiB sent steadily over 12 s take all the room for large frames. Connections
# that begin large frames then wait for room: when their peers go they end within a few seconds,
# though the room is still taken; and smbclient's put of 20 MiB waits for room longer than the
# deadline and is then served.
slow_pids=()
for i in $(seq 1 11); do
  slow write "s$i.bin" eight.bin 120 0.1 > "s$i.out" 2>&1 &
  slow_pids+=($!)
done
sleep 2
closing() { ss -Htn state close-wait "( sport = :$SMB_PORT )" | wc -l; }
hold_logged_on 4 begun $((3 * 1024 * 1024)) "$work" || fail "$HELD_TEXT"
[ "$(closing)" -eq 0 ] || fail "connections closing before their peers went"
release_frames
gone=0
for _ in $(seq 1 30); do [ "$(closing)" -eq 0 ] && { gone=1; break; }; sleep 0.1; done
[ "$gone" -eq 1 ] || fail "connections waiting for room stay open once their peers went: $(closing)"
head -c $((20 * 1024 * 1024)) /dev/urandom > twenty.bin
put_at=$SECONDS
out="$(smb -c 'put twenty.bin twenty.bin; get twenty.bin twenty-back.bin' 2>&1)" \
  || fail "a put waiting for room past the deadline: $out"
cmp -s twenty.bin twenty-back.bin || fail "the put that waited for room reads back wrong"
for i in $(seq 1 11); do
  wait "${slow_pids[$((i - 1))]}" || fail "steady WRITE $i: $(cat "s$i.out")"
  cmp -s eight.bin "$share/s$i.bin" || fail "steady WRITE $i stored wrong"
done
slow_pids=()
echo "slow: waiters whose peers went ended; a put waited $((SECONDS - put_at)) s for room and was served"
alive || fail "the daemon died"
stop_daemon || fail "the daemon did not exit 0 on SIGTERM"

# 3. With the default deadline: four connections leave the answers to three READs of 8 MiB unread
# (the answers' share is all theirs), and sixteen gets of 64 MiB at once all finish, each within
# smbclient's own 20 s time-out, byte for byte, while those four still hold.
start_daemon "$work/root"
cp eight.bin "$share/read.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom > "$share/big.bin"
hold_logged_on 4 unread read.bin "$work" || fail "$HELD_TEXT"
pids=()
for i in $(seq 1 16); do
  smb -c "get big.bin got$i" > "get$i.out" 2>&1 &
  pids+=($!)
done
for i in $(seq 1 16); do
  wait "${pids[$((i - 1))]}" || fail "get $i beside unread answers: $(tail -3 "get$i.out")"
  cmp -s "$share/big.bin" "got$i" || fail "get $i beside unread answers reads back wrong"
done
rm -f got*
release_frames
grep -q "open 4 of 4 at the end" hold.out || fail "the connections leaving answers unread were closed: $(cat hold.out)"
echo "slow: 16 gets of 64 MiB served beside 4 connections leaving their answers unread"
alive || fail "the daemon died"
stop_daemon || fail "the daemon did not exit 0 on SIGTERM"
echo "smb slow peers: ok"

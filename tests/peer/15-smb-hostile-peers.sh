#!/usr/bin/env bash
# The daemon under hostile connection patterns: heavy connect/close churn and half-sent frames
# from several threads, then a thousand connections that never log on, then more idle connections
# than the connection limit, then connections that never log on and hold all but the last byte of
# a frame of the largest size, or nothing at all, or floods of half-open logons and of anonymous
# tree connects, then connections that have logged on and hold frames or leave answers unread. It
# stays up, closes the idle ones after the logon bound or to make room at the limit, keeps its
# memory bounded and gives it back once they are gone, and serves smbclient throughout (beside
# the logged-on ones, once they let go: until then it waits for memory with them).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"

work="$(peer_work_dir brantel-peer)"
idle_pid=""
trap '[ -n "$idle_pid" ] && kill "$idle_pid" 2>/dev/null; release_frames; stop_daemon || true; rm -rf "$work"' EXIT
# A short logon bound so the idle connections are closed within the test.
bound_ms=5000
start_daemon "$work/root" BRANTEL_LOGON_DEADLINE_MS=$bound_ms
machine_dir="$(ls "$work/root/volumes")"
share="$work/root/volumes/$machine_dir/$SMB_USER"

fail() { echo "FAIL: $*"; exit 1; }
alive() { kill -0 "$DAEMON_PID" 2>/dev/null; }
# hold_idle COUNT: opens COUNT connections that never send a byte, in the background, and
# returns once all are open; idle_closed waits until the server has closed every one.
hold_idle() {
  rm -f "$work/idle-ready"
  /usr/bin/python3 "$here/lib/idle_hold.py" "$SMB_PORT" "$1" "$work/idle-ready" 30 > "$work/idle.out" 2>&1 &
  idle_pid=$!
  for _ in $(seq 1 100); do [ -e "$work/idle-ready" ] && break; sleep 0.1; done
  [ -e "$work/idle-ready" ] || fail "the idle connections did not open: $(cat "$work/idle.out")"
}
idle_closed() {
  wait "$idle_pid" || { idle_pid=""; fail "idle connections were not all closed: $(cat "$work/idle.out")"; }
  idle_pid=""
  cat "$work/idle.out"
}

cd "$work"
head -c $((3 * 1024 * 1024)) /dev/urandom > data.bin

# 1. Churn: plain connects and closes, then connects that send half a frame and close.
/usr/bin/python3 "$here/lib/churn.py" "$SMB_PORT" 20000 2000 8 || fail "churn connects failed (daemon down?)"
alive || fail "the daemon died under connection churn"
out="$(smb -c 'put data.bin churn.bin; get churn.bin churn-back.bin' 2>&1)" || fail "smbclient after churn: $out"
cmp -s data.bin churn-back.bin || fail "the file read back after churn differs"

# 2. A thousand idle connections that never log on.
hold_idle 1000

# While they are open, smbclient logs on and works; one session stays logged on past the bound
# (commands on standard input, with a pause longer than the bound between them).
out="$(smb -c 'put data.bin idle.bin; get idle.bin idle-back.bin; ls' 2>&1)" || fail "smbclient beside idle connections: $out"
cmp -s data.bin idle-back.bin || fail "the file read back beside idle connections differs"
out="$( { echo 'ls'; sleep $((bound_ms / 1000 + 2)); echo 'get idle.bin held-back.bin'; echo 'exit'; } | smb 2>&1)" \
  || fail "a logged-on session past the bound: $out"
cmp -s data.bin held-back.bin || fail "a logged-on session was cut off at the bound: $out"

idle_closed
first="$(sed -E 's/.*first after ([0-9.]+) s.*/\1/' "$work/idle.out")"
awk -v f="$first" -v b="$bound_ms" 'BEGIN { exit !(f * 1000 >= b * 0.8) }' \
  || fail "idle connections were closed before the bound: $(cat "$work/idle.out")"
alive || fail "the daemon died holding idle connections"
out="$(smb -c 'del churn.bin; del idle.bin' 2>&1)" || fail "smbclient after the idle connections: $out"

stop_daemon || fail "the daemon did not exit 0 on SIGTERM"
# Written, or counted by the line that stands for the repeated ones.
read -r written suppressed <<<"$(logged_lines "closing a connection that did not log on in time" "$work/root/logs/"brantel.log.*)"
closed=$((written + suppressed))
[ "$closed" -ge 1000 ] || fail "only $closed logon-bound closes were logged"

# 3. At the connection limit, the oldest connections that have not logged on make room: 200 idle
# connections against a limit of 64, and smbclient still logs on and works.
start_daemon "$work/root" BRANTEL_LOGON_DEADLINE_MS=$bound_ms BRANTEL_MAX_CONNECTIONS=64
hold_idle 200
out="$(smb -c 'put data.bin limit.bin; get limit.bin limit-back.bin; del limit.bin' 2>&1)" \
  || fail "smbclient at the connection limit: $out"
cmp -s data.bin limit-back.bin || fail "the file read back at the connection limit differs"
idle_closed
stop_daemon || fail "the daemon did not exit 0 on SIGTERM"
grep -qh "connection limit reached; closing the oldest connection that has not logged on" "$work/root/logs/"brantel.log.* \
  || fail "no log line for the connection limit"

# 4. Memory. 300 connections that never log on, each holding all but the last byte of a frame of
# the largest size (8 MiB + 4 KiB), leave the daemon under 100 MB resident and smbclient working;
# once they close its resident memory is back within twice what it was idle. The same for as many
# idle connections as the daemon serves at once (4096).
start_daemon "$work/root"
# Its address space capped, so that a daemon without these bounds cannot take the machine's memory.
daemon_cap_memory
sleep 1
idle_kib="$(daemon_rss_kib)"
limit_kib=$((100 * 1000 * 1000 / 1024))
# back_to_idle WHAT: until resident memory is within twice the idle figure (20 s at most).
back_to_idle() {
  local rss
  for _ in $(seq 1 200); do
    rss="$(daemon_rss_kib)"
    [ "$rss" -le $((2 * idle_kib)) ] && { echo "memory: $rss KiB after $1 (idle $idle_kib KiB)"; return 0; }
    sleep 0.1
  done
  fail "resident memory stays at $rss KiB after $1, more than twice the idle $idle_kib KiB"
}
for held in "300 $((8 * 1024 * 1024 + 4096)) partly sent frames" "4096 0 idle connections"; do
  read -r count bytes what <<<"$held"
  hold_frames "$count" "$bytes" "$work" || fail "$HELD_TEXT"
  rss="$(daemon_rss_kib)"
  echo "memory: $rss KiB with $count $what ($HELD_TEXT)"
  [ "$rss" -lt "$limit_kib" ] || fail "$count $what hold $rss KiB resident, past $limit_kib KiB"
  out="$(smb -c 'put data.bin mem.bin; get mem.bin mem-back.bin; del mem.bin' 2>&1)" \
    || fail "smbclient beside $count $what: $out"
  cmp -s data.bin mem-back.bin || fail "the file read back beside $count $what differs"
  release_frames
  back_to_idle "$count $what closed"
done
alive || fail "the daemon died under the memory checks"

# 5. Peers without a password pin what sessions hold: 400 connections of 64 half-open logons each
# with the largest NTLM NEGOTIATE message a security buffer carries (refused), 500 with one of
# 1 KiB (the largest taken: past the bound on what connections that have not logged on hold, the
# oldest are closed), then 12 anonymous sessions that connect IPC$ for 3 s. The daemon's resident
# memory peaks under 100 MB, a session connects at most 128 trees, smbclient works during each
# flood, and the memory goes back once the flooders are gone.
for flood in "pending 400 64 65000 half-open logons" "pending 500 64 1024 half-open logons" \
             "trees 12 3 - anonymous tree connects"; do
  read -r mode count a b what <<<"$flood"
  args=("$a"); [ "$b" = - ] || args+=("$b")
  daemon_reset_peak
  hold_flood "$mode" "$count" "$work" "${args[@]}" || fail "$HELD_TEXT"
  out="$(smb -c 'put data.bin flood.bin; get flood.bin flood-back.bin; del flood.bin' 2>&1)" \
    || fail "smbclient beside $count connections of $what: $out"
  cmp -s data.bin flood-back.bin || fail "the file read back beside $count connections of $what differs"
  peak="$(daemon_peak_kib)"
  echo "memory: peak $peak KiB with $count connections of $what, ${args[*]} ($HELD_TEXT)"
  [ "$peak" -lt "$limit_kib" ] || fail "$count connections of $what peak at $peak KiB resident, past $limit_kib KiB"
  if [ "$a" = 64 ] && [ "$b" = 1024 ]; then
    # More than the bound on what connections that have not logged on hold: the oldest are closed.
    [[ "$HELD_TEXT" != "held $count of $count;"* ]] || fail "no connection of $what was closed: $HELD_TEXT"
  fi
  if [ "$mode" = trees ]; then
    trees="$(sed -E 's/.*; trees ([0-9]+).*/\1/' <<<"$HELD_TEXT")"
    [ "$trees" -le $((count * 128)) ] || fail "$count anonymous sessions connected $trees trees"
    grep -q "refused 0xc000009a" <<<"$HELD_TEXT" || fail "no tree connect was refused: $HELD_TEXT"
  fi
  release_frames
  back_to_idle "$count connections of $what closed"
done
alive || fail "the daemon died under the floods"

# 6. Peers that have logged on: 300 connections each holding all but the last byte of a frame of
# the largest size, then 100 each leaving the answers to three READs of 8 MiB unread. Past the
# frame budget their frames wait for memory: resident memory stays under 250 MB (the budget's
# 128 MiB and the rest), no connection is closed for it, and once they let go smbclient works and
# the memory goes back.
logged_limit_kib=$((250 * 1000 * 1000 / 1024))
head -c $((8 * 1024 * 1024)) /dev/urandom > "$share/read.bin"
for held in "300 partial $((8 * 1024 * 1024 + 4096)) partly sent frames" "100 unread read.bin unread answers"; do
  read -r count mode arg what <<<"$held"
  daemon_reset_peak
  hold_logged_on "$count" "$mode" "$arg" "$work" || fail "$HELD_TEXT"
  peak="$(daemon_peak_kib)"
  echo "memory: peak $peak KiB with $count logged-on connections' $what ($HELD_TEXT)"
  [ "$peak" -lt "$logged_limit_kib" ] || fail "$count logged-on connections' $what peak at $peak KiB, past $logged_limit_kib KiB"
  [[ "$HELD_TEXT" == "held $count of $count,"* ]] || fail "logged-on connections were closed: $HELD_TEXT"
  release_frames
  grep -q "open $count of $count at the end" "$work/hold.out" \
    || fail "logged-on connections were closed while they waited: $(cat "$work/hold.out")"
  out="$(smb -c 'put data.bin logged.bin; get logged.bin logged-back.bin; del logged.bin' 2>&1)" \
    || fail "smbclient after $count logged-on connections' $what: $out"
  cmp -s data.bin logged-back.bin || fail "the file read back after $count logged-on connections' $what differs"
  back_to_idle "$count logged-on connections' $what closed"
done
alive || fail "the daemon died under the logged-on connections"
stop_daemon || fail "the daemon did not exit 0 on SIGTERM"
echo "smb hostile peers: ok"

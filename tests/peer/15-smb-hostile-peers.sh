#!/usr/bin/env bash
# The daemon under hostile connection patterns: heavy connect/close churn and half-sent frames
# from several threads, then a thousand connections that never log on, then more idle connections
# than the connection limit. It stays up, closes the idle ones after the logon bound or to make
# room at the limit, and serves smbclient throughout.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"

work="$(peer_work_dir brantel-peer)"
idle_pid=""
trap '[ -n "$idle_pid" ] && kill "$idle_pid" 2>/dev/null; stop_daemon || true; rm -rf "$work"' EXIT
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
cat "$work/root/logs/"brantel.log.* | grep -q "connection limit reached; closing the oldest connection that has not logged on" \
  || fail "no log line for the connection limit"
echo "smb hostile peers: ok"

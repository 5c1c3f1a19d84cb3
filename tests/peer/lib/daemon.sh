# Helpers for peer tests: start brantel-daemon on a free loopback port with a private data root.
# Source this file; it defines start_daemon, stop_daemon, smb (an smbclient wrapper) and
# wait_for (a poll with a deadline), and brings in the skip helpers (skip.sh) and the check that a
# test stage ran (stages.sh).

source "$(dirname "${BASH_SOURCE[0]}")/skip.sh"
source "$(dirname "${BASH_SOURCE[0]}")/stages.sh"

: "${BRANTEL_BUILD_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/build}"

# The OCR the screenshot checks run (tesseract) starts a thread per core, and its threads spin
# while they wait for one another: on a machine whose cores are all busy one reading then takes
# minutes instead of seconds. One thread keeps it as fast as the machine allows.
export OMP_THREAD_LIMIT=1

# peer_work_dir NAME: a new private folder for one script's files and data roots. Run as root it
# lies under /var/lib: a daemon running as root serves only from a data root that no other
# account can reach, and /var/tmp is a folder every account may write. Otherwise under /var/tmp
# (an account's own folder there is safe for a daemon that runs as that account). Both keep
# "user." extended attributes, which the band store needs.
source "$(dirname "${BASH_SOURCE[0]}")/root_scratch.sh"
peer_work_dir() {
  if [ "$(id -u)" -eq 0 ]; then root_scratch "$1"; else mktemp -d -p /var/tmp "$1.XXXXXX"; fi
}

# free_port: a loopback port nothing listens on, below the kernel's ephemeral range: a port of
# that range, once let go, may be handed to the next socket bound to port 0 or to the source of
# an outgoing connection (the daemon's own, say) before the server it was picked for binds it.
free_port() {
  /usr/bin/python3 - <<'PY'
import random, socket
try:
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    low = 32768
tries = [random.randrange(max(1024, low - 16384), low) for _ in range(200)] if low > 2048 else []
for port in tries + [0]:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(s.getsockname()[1])
        break
PY
}

# daemon_setup DATA_ROOT: picks the SMB port and password and fills DAEMON_ENV with the daemon's
# environment (local-only, a private keychain folder) for that data root.
daemon_setup() {
  local root="$1"
  DAEMON_ROOT="$root"
  mkdir -p "$root"
  SMB_PORT="$(free_port)"
  SMB_USER="${SMB_USER:-timemachine}"
  SMB_PASSWORD="$(head -c 12 /dev/urandom | base64 | tr -d '/+=')"
  DAEMON_ENV=(BRANTEL_DATA_ROOT="$root" BRANTEL_LISTEN="127.0.0.1:$SMB_PORT" BRANTEL_CONTROL_ADDR="127.0.0.1:0"
    BRANTEL_USER="$SMB_USER" BRANTEL_PASSWORD="$SMB_PASSWORD" BRANTEL_LOG="${BRANTEL_LOG:-info}"
    BRANTEL_SECURITY_TOOL="$BRANTEL_BUILD_DIR/platform/brantel-security" BRANTEL_KEYCHAIN_DIR="$root/keychain")
}

# logged_lines TEXT FILE...: "WRITTEN SUPPRESSED" for the log lines holding TEXT: how many were
# written, and the sum of what the daemon's suppression lines of that kind ("N similar lines
# suppressed in the last T s like=...") counted.
logged_lines() {
  /usr/bin/python3 - "$@" <<'PY'
import re, sys
text, paths = sys.argv[1], sys.argv[2:]
summary = re.compile(r": (\d+) similar lines suppressed in the last (\d+) s like=(.*)$")
written = suppressed = 0
for path in paths:
    for line in open(path, encoding="utf-8", errors="replace"):
        m = summary.search(line)
        if m:
            if text in m.group(3):
                suppressed += int(m.group(1))
        elif text in line:
            written += 1
print(written, suppressed)
PY
}

# logged_count TEXT: how often the daemon of start_daemon logged TEXT, the repeated lines its
# suppression lines stand for counted too.
logged_count() {
  local written suppressed
  read -r written suppressed <<<"$(logged_lines "$1" "$DAEMON_ROOT/logs/"brantel.log.*)"
  echo $((written + suppressed))
}

# How long a wait for an event the product owes a test (a port that listens, a status that
# changes) may last: long enough that on a machine however busy only a product that never gets
# there runs out of it. The event ends the wait; the deadline only turns a hang into a failure.
: "${PEER_WAIT_SECONDS:=180}"
export PEER_WAIT_SECONDS

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails when SECONDS
# pass first. For a value the daemon shows a moment later (a log line, a status figure), where a
# fixed sleep would be too short on a busy machine.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# wait_listening PID: until the SMB port answers; fails when PID ends first or after
# PEER_WAIT_SECONDS.
wait_listening() {
  local deadline=$((SECONDS + PEER_WAIT_SECONDS))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$SMB_PORT") 2>/dev/null; then return 0; fi
    kill -0 "$1" 2>/dev/null || {
      local status=0
      wait "$1" 2>/dev/null || status=$?
      echo "daemon exited early, status $status"
      daemon_log_tail
      return 1
    }
    sleep 0.1
  done
  echo "daemon did not start listening within $PEER_WAIT_SECONDS s"
  daemon_log_tail
  return 1
}
# daemon_log_tail: the last lines the daemon logged (a failed start says why only there).
daemon_log_tail() {
  [ -n "${DAEMON_ROOT:-}" ] || return 0
  tail -n 15 "$DAEMON_ROOT/logs/"brantel.log.* 2>/dev/null | sed 's/^/  daemon log: /' || true
}

# start_daemon DATA_ROOT [VAR=VALUE...] [-- DAEMON ARGS...]: sets DAEMON_PID, SMB_PORT, SMB_PASSWORD.
start_daemon() {
  local root="$1"; shift
  local vars=() args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do vars+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  args=("$@")
  daemon_setup "$root"
  env "${DAEMON_ENV[@]}" "${vars[@]}" "$BRANTEL_BUILD_DIR/daemon/brantel-daemon" "${args[@]}" &
  DAEMON_PID=$!
  wait_listening "$DAEMON_PID"
}

stop_daemon() {
  if [ -n "${SUPERVISOR_PID:-}" ]; then
    kill -TERM "$SUPERVISOR_PID" 2>/dev/null || true
    wait "$SUPERVISOR_PID" 2>/dev/null || true
    SUPERVISOR_PID=""
  fi
  [ -n "${DAEMON_PID:-}" ] || return 0
  kill -TERM "$DAEMON_PID" 2>/dev/null || true
  local status=0
  wait "$DAEMON_PID" || status=$?
  DAEMON_PID=""
  return $status
}

# own_pids VAR=VALUE PGREP_ARGS...: the processes pgrep finds with PGREP_ARGS whose environment
# holds VAR=VALUE, one a line: those the calling script started with that variable set (a folder
# of its own), never those of another copy of the program, or of these tests, run from elsewhere.
own_pids() {
  local mark="$1" pid
  shift
  for pid in $(pgrep "$@" || true); do
    tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qxF -- "$mark" && echo "$pid"
  done
  return 0
}

# smb ARGS...: smbclient on the daemon's share; with SMB_WITHIN=SECONDS set, given up (status
# 124) when it has not finished by then. Each request waits for its answer up to
# PEER_WAIT_SECONDS (-t), not smbclient's own 20 s: a write's answer follows the bucket's part of
# it, which a busy machine gives slowly.
smb() {
  ${SMB_WITHIN:+timeout "$SMB_WITHIN"} /usr/bin/smbclient "//127.0.0.1/${SMB_SHARE:-BrantelTM}" -p "$SMB_PORT" -m SMB3_11 \
    -t "$PEER_WAIT_SECONDS" \
    --option='client min protocol=SMB3_11' --option='client signing=required' \
    -U "$SMB_USER%$SMB_PASSWORD" "$@"
}

# start_daemon_supervised DATA_ROOT [VAR=VALUE...]: like start_daemon, under a small supervisor
# that starts the daemon again whenever it exits (the service manager's part: the daemon stops
# itself after it has taken a bucket's keys or an adoption). While the file DATA_ROOT/.hold
# exists the supervisor waits instead of starting it; DATA_ROOT/.daemon-pid names the running
# daemon. Sets SUPERVISOR_PID, SMB_PORT, SMB_PASSWORD. stop_daemon ends the supervisor first.
start_daemon_supervised() {
  local root="$1"; shift
  daemon_setup "$root"
  (
    trap 'kill -TERM "$child" 2>/dev/null; wait "$child" 2>/dev/null; exit 0' TERM INT
    while :; do
      if [ -e "$root/.hold" ]; then sleep 0.1; continue; fi
      env "${DAEMON_ENV[@]}" BRANTEL_DESKTOP_USER="${BRANTEL_DESKTOP_USER:-$(id -un)}" "$@" \
        "$BRANTEL_BUILD_DIR/daemon/brantel-daemon" &
      child=$!
      echo "$child" > "$root/.daemon-pid"
      wait "$child" 2>/dev/null || true
      sleep 0.2
    done
  ) &
  SUPERVISOR_PID=$!
  wait_listening "$SUPERVISOR_PID"
}

# The commands that stop the supervised daemon (and keep it stopped) and let it start again.
supervised_daemon_commands() {
  local root="$1"
  DAEMON_STOP_COMMAND="touch '$root/.hold'; kill \$(cat '$root/.daemon-pid'); while kill -0 \$(cat '$root/.daemon-pid') 2>/dev/null; do sleep 0.1; done"
  DAEMON_START_COMMAND="rm -f '$root/.hold'"
}

# start_counting_relay TARGET_PORT WORK [DELAY]: a counting relay (lib/counting_relay.py) in front
# of TARGET_PORT, logging each connection to WORK/relay.log and each request's first line to
# WORK/requests.log, with DELAY holding the first byte of every answer that many seconds; sets
# RELAY_PID and RELAY_PORT. Returns 1 when it did not start.
start_counting_relay() {
  rm -f "$2/relay.port"
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/counting_relay.py" "$1" "$2/relay.log" \
    --requests "$2/requests.log" ${3:+--delay "$3"} >"$2/relay.port" &
  RELAY_PID=$!
  wait_for "$PEER_WAIT_SECONDS" test -s "$2/relay.port" || true
  RELAY_PORT="$(cat "$2/relay.port")"
  [ -n "$RELAY_PORT" ]
}

# stop_pid PID: ends one process the script started (nothing for an empty PID) and waits for it.
stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null || true
}

# control_health PORT: the control interface on 127.0.0.1:PORT answers /health.
control_health() { curl -sf -o /dev/null "http://127.0.0.1:$1/health"; }

# control_up PORT: until the control interface on 127.0.0.1:PORT answers /health
# (PEER_WAIT_SECONDS at most).
control_up() {
  wait_for "$PEER_WAIT_SECONDS" control_health "$1" && return 0
  echo "the control interface did not come up within $PEER_WAIT_SECONDS s" >&2
  return 1
}

# control_says PORT WORD: the status on 127.0.0.1:PORT says "connection":WORD (the data root's
# token in BRANTEL_DATA_ROOT).
control_says() {
  curl -sf -H "X-Brantel-Token: $(cat "$BRANTEL_DATA_ROOT/control-token" 2>/dev/null)" \
    "http://127.0.0.1:$1/status" 2>/dev/null | grep -q "\"connection\":\"$2\""
}

# await_connection PORT WORD: until the status says WORD. The start's first bucket call answers
# in its own time on a busy machine; only a state that never comes fails.
await_connection() {
  wait_for "$PEER_WAIT_SECONDS" control_says "$1" "$2" && return 0
  echo "the status did not come to say $2 within $PEER_WAIT_SECONDS s" >&2
  return 1
}

# write_backup_bundles SHARE_FOLDER LOG: real Time Machine backups (an APFS and an HFS+ sparse
# bundle, snapshots 2024-05-01-120000 and 2024-04-01-090000) written into the share's folder by
# the index's fixture writers.
write_backup_bundles() {
  local share="$1" log="$2"
  BRANTEL_PEER_BUNDLES_DIR="$share" "$BRANTEL_BUILD_DIR/daemon/daemon_tests" \
    --gtest_filter=IndexPeerFixture.WriteBundlesForPeerScript > "$log" 2>&1 \
    || { echo "writing the bundles: $(cat "$log")"; return 1; }
  [ -f "$share/APFS.sparsebundle/Info.plist" ] && [ -f "$share/HFS.sparsebundle/Info.plist" ] \
    || { echo "the bundles were not written (is mkapfs or xorriso missing?): $(cat "$log")"; return 1; }
}

# daemon_keychain ROOT ARGS...: the platform's keychain tool on the keychain folder of the daemon
# with data root ROOT.
daemon_keychain() {
  local root="$1"; shift
  BRANTEL_KEYCHAIN_DIR="$root/keychain" "$BRANTEL_BUILD_DIR/platform/brantel-security" "$@"
}

# set_password_rows ROOT PASSWORD: the daemon's SMB password in both of its rows.
set_password_rows() {
  mkdir -p -m 0700 "$1/keychain"
  printf 'add-generic-password -U -a timemachine -s com.brantel.daemon -w %s\n' "$2" | daemon_keychain "$1" -i >/dev/null
  printf 'add-internet-password -U -a timemachine -s 127.0.0.1 -r "smb " -w %s\n' "$2" | daemon_keychain "$1" -i >/dev/null
}

# password_rows_changed ROOT OLD: both rows hold one new 64-digit password, printed; else fails
# (the script's own `fail`).
password_rows_changed() {
  local generic internet
  generic="$(daemon_keychain "$1" find-generic-password -a timemachine -s com.brantel.daemon -w)"
  internet="$(daemon_keychain "$1" find-internet-password -a timemachine -s 127.0.0.1 -r 'smb ' -w)"
  [[ "$generic" =~ ^[0-9a-f]{64}$ ]] || fail "the generic row holds no new password"
  [ "$generic" != "$2" ] || fail "the password did not change"
  [ "$internet" = "$generic" ] || fail "the internet-password row keeps another password"
  echo "$generic"
}

# daemon_rss_kib: the running daemon's resident memory now, in KiB (VmRSS of /proc/PID/status).
daemon_rss_kib() {
  awk '$1 == "VmRSS:" { print $2 }' "/proc/$DAEMON_PID/status"
}

# daemon_peak_kib: the running daemon's peak resident memory, in KiB (VmHWM of /proc/PID/status),
# since it started or since the last daemon_reset_peak.
daemon_peak_kib() {
  awk '$1 == "VmHWM:" { print $2 }' "/proc/$DAEMON_PID/status"
}

# daemon_reset_peak: starts a new peak: the kernel's high-water mark of the daemon's resident
# memory is reset to what is resident now.
daemon_reset_peak() {
  echo 5 > "/proc/$DAEMON_PID/clear_refs"
}

# daemon_cap_memory [BYTES]: caps the running daemon's address space at BYTES (default 4 GB), so
# that a daemon without bounds on what peers make it hold cannot take the machine's memory.
daemon_cap_memory() {
  prlimit --pid "$DAEMON_PID" --as="${1:-4000000000}"
}

# await_hold DIR FAILURE: waits, up to 120 s, for the holder started in the background (HOLD_PID)
# to write DIR/hold-ready; HELD_TEXT is then its line, or FAILURE with what the holder printed in
# DIR/hold.out, and the status 1.
await_hold() {
  for _ in $(seq 1 1200); do
    [ -e "$1/hold-ready" ] && break
    kill -0 "$HOLD_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -e "$1/hold-ready" ] || { HELD_TEXT="$2: $(cat "$1/hold.out")"; return 1; }
  HELD_TEXT="$(cat "$1/hold-ready")"
}

# hold_frames COUNT FRAME_BYTES WORK_DIR: COUNT connections that never log on, each with all but the
# last byte of a FRAME_BYTES frame sent (0: idle), held in the background until release_frames;
# returns once they are all open and sent, with HELD_TEXT "held N of COUNT" (N: still open).
hold_frames() {
  local ready="$3/hold-ready"
  rm -f "$ready"
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/frame_hold.py" "$SMB_PORT" "$1" "$2" "$ready" \
    > "$3/hold.out" 2>&1 &
  HOLD_PID=$!
  await_hold "$3" "the held connections did not open"
}

# hold_flood MODE COUNT WORK_DIR [ARGS...]: COUNT connections flooding what a peer without a
# password can make the daemon hold (prelogon_flood.py: MODE pending, half-open logons; trees,
# anonymous tree connects), held in the background until release_frames; returns once they are
# all done, with HELD_TEXT the flooder's line ("held N of COUNT; ...").
hold_flood() {
  local mode="$1" count="$2" dir="$3"; shift 3
  local ready="$dir/hold-ready"
  rm -f "$ready"
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/prelogon_flood.py" "$SMB_PORT" "$mode" "$count" "$ready" "$@" \
    > "$dir/hold.out" 2>&1 &
  HOLD_PID=$!
  await_hold "$dir" "the flood did not finish"
}

# hold_logged_on COUNT MODE WHAT WORK_DIR [ARGS...]: COUNT connections logged on as the daemon's
# user, each holding a partly sent frame of WHAT bytes (MODE partial) or only its 4-byte header
# (MODE header), or leaving the answers to READs of the share's file WHAT unread (MODE unread; the
# other modes and ARGS as logged_on_hold.py takes them), held in the background until
# release_frames (logged_on_hold.py); returns once they are all set, with HELD_TEXT its line ("held
# N of COUNT, ..."). release_frames leaves its last words in WORK_DIR/hold.out ("open N of COUNT at
# the end").
hold_logged_on() {
  local ready="$4/hold-ready"
  rm -f "$ready"
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/logged_on_hold.py" "$SMB_PORT" "$SMB_USER" "$SMB_PASSWORD" \
    "$1" "$2" "$3" "$ready" "${@:5}" > "$4/hold.out" 2>&1 &
  HOLD_PID=$!
  await_hold "$4" "the logged-on connections did not open"
}

# release_frames: closes the connections of hold_frames, hold_flood or hold_logged_on.
release_frames() {
  [ -n "${HOLD_PID:-}" ] || return 0
  kill -TERM "$HOLD_PID" 2>/dev/null || true
  wait "$HOLD_PID" 2>/dev/null || true
  HOLD_PID=""
}

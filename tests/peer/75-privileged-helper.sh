#!/usr/bin/env bash
# The privileged setup helper end to end, as root, with everything in a scratch root: the real
# helper (signed by a test team) serving its socket, the test client playing the application as
# the unprivileged account "nobody", the real daemon installed by the helper itself and run by the
# service stand-in, smbclient against it, a pkexec stand-in for blessing, and faulty callers.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/root_scratch.sh"
[ "$(id -u)" = 0 ] || skip_script "the privileged helper needs root"
top="$(cd "$here/../.." && pwd)"
build="$BRANTEL_BUILD_DIR"
codesign="$build/platform/brantel-codesign"
standin="$build/platform/brantel-service-standin"
fail() { echo "FAIL: $*"; [ -f "${scratch:-}/helper.err" ] && sed 's/^/  helper: /' "$scratch/helper.err" | tail -20; exit 1; }

scratch="$(root_scratch brantel-peer-helper)"
helper_pid=""
watcher=""
activator=""
mock=""
bus=""
held_client=""
keeper=""
swapped=""
cleanup() {
  # Held clients go on (and end) once their file exists.
  [ -d "$scratch" ] && touch "$scratch/go" && sleep 0.2
  for held in "$held_client" "$keeper" "$swapped"; do [ -n "$held" ] && kill "$held" 2>/dev/null || true; done
  [ -n "$activator" ] && kill "$activator" 2>/dev/null || true
  [ -n "$mock" ] && kill "$mock" 2>/dev/null || true
  [ -n "$bus" ] && kill "$bus" 2>/dev/null || true
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null || true
  [ -n "$helper_pid" ] && kill -9 "$helper_pid" 2>/dev/null || true
  stop_daemon 2>/dev/null || true
  for sup in "$scratch"/state/*.supervisor; do
    [ -f "$sup" ] && kill "$(cat "$sup")" 2>/dev/null || true
  done
  for m in "$scratch"/state/*.mainpid; do
    [ -f "$m" ] && kill -9 "$(cat "$m")" 2>/dev/null || true
  done
  { grep -F " $scratch/" /proc/self/mountinfo || true; } | awk '{print $5}' | while read -r m; do umount -l "$m" || true; done
  rm -rf "$scratch"
}
[ -n "${KEEP_SCRATCH:-}" ] || trap cleanup EXIT

# --- Keys, signed executables and the application bundle.
team=TESTTEAM01
trust="$scratch/trust"
"$codesign" --generate-team-key "$team" "$trust" >/dev/null
"$codesign" --generate-team-key OTHERTEAM1 "$scratch/otherkeys" >/dev/null
cp "$scratch/otherkeys/OTHERTEAM1.pub" "$trust/"
sign() { "$codesign" --sign "${3:-$trust/$team.key}" --identifier "$2" --team "${4:-$team}" "$1"; }
bin="$scratch/bin"
mkdir -m 0755 "$bin"
helper="$bin/com.brantel.helper"
client="$bin/client"
install -m 0755 "$build/app/com.brantel.helper" "$helper"; sign "$helper" com.brantel.helper
install -m 0755 "$build/app/brantel-helper-client" "$client"; sign "$client" com.brantel.app

# make_bundle DIR [DAEMON [HELPER_TEAM_KEY HELPER_TEAM]]
make_bundle() {
  local res="$1/Contents/Resources" ls="$1/Contents/Library/LaunchServices"
  mkdir -p "$res" "$ls"
  install -m 0755 "${2:-$build/daemon/brantel-daemon}" "$res/brantel-daemon"
  install -m 0755 "$build/platform/brantel-security" "$res/brantel-security"
  sign "$res/brantel-daemon" brantel-daemon; sign "$res/brantel-security" brantel-security
  install -m 0755 "$build/app/com.brantel.helper" "$ls/com.brantel.helper"
  sign "$ls/com.brantel.helper" com.brantel.helper "${3:-$trust/$team.key}" "${4:-$team}"
  install -m 0755 "$build/app/brantel-tmutil" "$ls/brantel-tmutil"; sign "$ls/brantel-tmutil" brantel-tmutil
  install -m 0755 "$codesign" "$ls/brantel-codesign"; sign "$ls/brantel-codesign" brantel-codesign
  install -m 0755 "$build/app/brantel-bless" "$ls/brantel-bless"; sign "$ls/brantel-bless" brantel-bless
  install -m 0644 "$build/bundle/Brantel.app/Contents/Library/LaunchServices/com.brantel.helper.plist" "$ls/"
}
bundle="$scratch/Applications/Brantel.app"
make_bundle "$bundle"
chmod -R a+rX "$scratch/Applications"

# --- Settings: every path and tool in the scratch root.
smb_port="$(free_port)"
control_port="$(free_port)"
prefix="$scratch/usr/local/libexec/brantel"
unit_dir="$scratch/etc/systemd/system"
data_root="$scratch/var/db/brantel"
log="$scratch/var/log/brantel.log"
fallback_dir="$scratch/var/lib/brantel-helper"
helper_dir="$scratch/usr/local/libexec/brantel-helper"
sock="$scratch/run/brantel-helper/helper.sock"
state="$scratch/state"
prefs="$scratch/tm/com.apple.TimeMachine.plist"
mkdir -p "$state" "$scratch/etc" "$scratch/tm" "$fallback_dir" "$unit_dir"
mkdir -m 0700 "$scratch/keychain"
settings="$scratch/etc/helper.json"
# The helper's idle window in seconds (a helper started after write_settings takes it): long
# enough that a client started on a busy machine reaches a fresh helper inside it, and short only
# where the checks wait for the idle exit.
idle_window=10

# The mounter: the test stand-in, which logs on to the daemon the helper installed.
install -m 0755 "$top/app/activation/tests/tools/standin-mounter" "$scratch/mounter"
# The code-signing tool, held up while the file "slow" exists (an activation that takes time).
cat >"$scratch/codesign-slow" <<SH
#!/bin/bash
for _ in \$(seq 1 100); do [ -e "$scratch/slow" ] || break; sleep 0.1; done
exec "$codesign" "\$@"
SH
chmod 0755 "$scratch/codesign-slow"

write_settings() {  # write_settings [LOG_PATH [OWNER_FILE]]
  cat >"$settings" <<JSON
{"tools": {"systemctl": "$standin", "codesign": "$scratch/codesign-slow",
           "tmutil": "$build/app/brantel-tmutil", "security": "$build/platform/brantel-security",
           "mountCifs": "$scratch/mounter"},
 "toolEnvironment": {"BRANTEL_HELPER_CONFIG": "$settings",
                     "BRANTEL_SERVICE_STANDIN_STATE": "$state",
                     "BRANTEL_SERVICE_STANDIN_UNIT_DIR": "$unit_dir",
                     "BRANTEL_SERVICE_STANDIN_MODE": "socket",
                     "BRANTEL_CODESIGN_TRUST_DIR": "$trust",
                     "BRANTEL_KEYCHAIN_DIR": "$scratch/keychain",
                     "BRANTEL_SECURITY_TOOL": "$prefix/security",
                     "STANDIN_MOUNT_RECORD": "$scratch/mounts",
                     "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=$scratch/bus"},
 "serverMarkersPath": "$scratch/markers/serverMarkers.plist",
 "timeMachinePreferencesPath": "$prefs",
 "rootSeedMountPoint": "$scratch/run/brantel-helper/root-seed",
 "sessionMountPoint": "$scratch/run/brantel-helper/tm-seed",
 "installer": {"prefix": "$prefix", "unitDir": "$unit_dir", "environmentFile": "$scratch/etc/brantel/daemon.env",
               "dataRoot": "$data_root", "logPath": "${1:-$log}", "rotationPath": "$scratch/etc/logrotate.d/brantel",
               "helperUnitPath": "$unit_dir/com.brantel.helper.service",
               "helperBinaryPath": "$helper_dir/com.brantel.helper",
               "polkitActionPath": "$unit_dir/com.brantel.helper.policy",
               "expectedTeam": "$team", "listenAddress": "127.0.0.1:$smb_port",
               "controlAddress": "127.0.0.1:$control_port"},
 "helper": {"socketPath": "$sock", "idleWindow": $idle_window, "trustDir": "$trust",
            "traceFallback": "$fallback_dir/brantel-install.log", "ownerFile": "${2:-$fallback_dir/owner}"}}
JSON
  chmod 0644 "$settings"
}
write_settings
# The installation belongs to nobody, as blessing through pkexec for that account records.
printf '65534\n' >"$fallback_dir/owner"

start_helper() {  # start_helper [EXECUTABLE]
  [ -f "$scratch/helper.err" ] && cat "$scratch/helper.err" >>"$scratch/helper.all"
  : >"$scratch/helper.err"
  BRANTEL_HELPER_CONFIG="$settings" "${1:-$helper}" 2>>"$scratch/helper.err" &
  helper_pid=$!
  for _ in $(seq 1 100); do [ -S "$sock" ] && grep -q "listening as" "$scratch/helper.err" && return 0; sleep 0.05; done
  fail "the helper did not start listening"
}
# The helper's standard error over every helper this script started (start_helper moves the last
# one's lines into helper.all), so counts taken across a restart at the idle window still hold.
helper_log() { cat "$scratch/helper.all" "$scratch/helper.err" 2>/dev/null; }
# refusal_count: how many peers the helper's log says it refused.
refusal_count() { helper_log | grep -c 'refused a peer' || true; }
# refusals_since N: the refusal lines of the helper's log after the first N.
refusals_since() { helper_log | grep 'refused a peer' | tail -n +"$(( $1 + 1 ))"; }
# last_refusals N: the last N refusal lines of the helper's log.
last_refusals() { helper_log | grep 'refused a peer' | tail -"$1"; }
stop_helper() { [ -n "$helper_pid" ] && { kill "$helper_pid" 2>/dev/null || true; wait "$helper_pid" 2>/dev/null || true; }; helper_pid=""; }
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups env BRANTEL_CODESIGN_TRUST_DIR="$trust" BRANTEL_HELPER_SOCKET="$sock" "$@"; }
req=(--port "$smb_port" --share BrantelTM --user timemachine)
# The helper is started for a call when it has ended, or has begun its idle exit and so takes
# no new connection (as socket activation would start the next one). An ended helper that is not
# yet waited for still answers kill -0: its log tells.
ensure_helper() {
  if [ -z "$helper_pid" ] || ! kill -0 "$helper_pid" 2>/dev/null \
     || grep -q 'idle, exiting' "$scratch/helper.err" 2>/dev/null; then
    [ -n "$helper_pid" ] && { wait "$helper_pid" 2>/dev/null || true; }
    helper_pid=""; start_helper
  fi
}
as_root() { env BRANTEL_CODESIGN_TRUST_DIR="$trust" BRANTEL_HELPER_SOCKET="$sock" "$@"; }
# call [CLIENT] VERB ARGS...: the client as nobody (CALL_AS names another runner) (the helper started when it is not running);
# sets out and rc
call() {
  [ -n "${NO_START:-}" ] || ensure_helper
  local exe="$client"
  [ "${1:0:1}" = / ] && { exe="$1"; shift; }
  local idle_exits; idle_exits="$(grep -c 'idle, exiting' "$scratch/helper.err" 2>/dev/null || true)"
  rc=0; out="$(${CALL_AS:-as_user} "$exe" "$@" 2>&1)" || rc=$?
  # A call that met a helper ending at its idle window (ended, or ending: it logged its exit):
  # under socket activation the next helper takes it; here the test starts that helper and calls
  # again.
  if [ -z "${NO_START:-}" ] && [ "${out#failure: helperUnavailable: }" != "$out" ] \
     && { ! kill -0 "$helper_pid" 2>/dev/null \
          || [ "$(grep -c 'idle, exiting' "$scratch/helper.err" 2>/dev/null || true)" -gt "$idle_exits" ]; }; then
    [ -n "$helper_pid" ] && { wait "$helper_pid" 2>/dev/null || true; }
    helper_pid=""
    ensure_helper
    rc=0; out="$(${CALL_AS:-as_user} "$exe" "$@" 2>&1)" || rc=$?
  fi
}
kc() { BRANTEL_KEYCHAIN_DIR="$scratch/keychain" "$build/platform/brantel-security" "$@"; }
smb_as() {  # smb_as PASSWORD
  printf '%s' "$1" | PASSWD_FD=0 /usr/bin/smbclient "//127.0.0.1/BrantelTM" -p "$smb_port" -m SMB3_11 \
    --option='client min protocol=SMB3_11' --option='client signing=required' -U timemachine -c pwd >/dev/null 2>&1
}
wait_for_smb() { for _ in $(seq 1 100); do smb_as "$1" && return 0; sleep 0.1; done; return 1; }
progress() { grep '^progress: ' <<<"$out" | sed 's/^progress: //' | paste -sd, -; }
calls_count() { [ -f "$state/calls" ] && wc -l <"$state/calls" || echo 0; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# --- Process lifecycle: self-check, signature, root, child.
out="$(as_user "$helper" --self-check)" || fail "self-check failed"
[ "$(sed -n 3p <<<"$out")" = "protocol=5" ] || fail "self-check: $out"
sidecar="$(plistutil -i "$bundle/Contents/Library/LaunchServices/com.brantel.helper.plist" -f xml -o - | grep -A1 '<key>CFBundleVersion</key>' | sed -n 's:.*<string>\(.*\)</string>.*:\1:p')"
[ "$sidecar" = 51 ] || fail "sidecar version $sidecar"
expected="team=$team
caller-requirement=anchor apple generic and identifier \"com.brantel.app\" and certificate leaf[subject.OU] = \"$team\"
protocol=5
build=$sidecar"
[ "$out" = "$expected" ] || fail "self-check printed: $out"
cp "$helper" "$bin/unsigned"; printf 'x' >>"$bin/unsigned"
rc=0; err="$(as_user "$bin/unsigned" --self-check 2>&1 >"$scratch/stdout")" || rc=$?
[ "$rc" = 78 ] || fail "unsigned copy exited $rc"
[ ! -s "$scratch/stdout" ] || fail "unsigned copy printed on standard output"
[ "$err" = "brantel-helper: refusing to start: this binary is not signed with a team identifier (notSigned)" ] || fail "unsigned: $err"
rc=0; err="$(as_user "$helper" 2>&1)" || rc=$?
[ "$rc" = 77 ] && [ "$err" = "brantel-helper: refusing to start: not running as root" ] || fail "non-root: $rc $err"
rc=0; as_user "$helper" --netfs-seed not-a-url </dev/null >/dev/null 2>&1 || rc=$?
[ "$rc" = 65 ] || fail "--netfs-seed with bad inputs exited $rc"
# An owner record in a folder others can write, or below one (who may remove it may claim the
# setup): the helper does not start, and names the folder.
install -d -m 0777 "$scratch/pub"
install -d -m 0755 "$scratch/pub/deeper"
for record in "$scratch/pub/owner" "$scratch/pub/deeper/owner"; do
  write_settings "$log" "$record"
  rc=0; err="$(BRANTEL_HELPER_CONFIG="$settings" timeout 10 "$helper" 2>&1)" || rc=$?
  write_settings
  [ "$rc" = 78 ] || fail "with its owner record at $record the helper exited $rc: $err"
  grep -qxF "brantel-helper: refusing to start: the owner record $record lies where others than root can change it: $scratch/pub is writable by others than root" <<<"$err" \
    || fail "the refusal does not name the folder: $err"
done
echo "lifecycle checks passed"

# --- Idle exit: after a start without a connection, and after the last connection. The window
# runs from a moment between the launch (or the call) and the moment the test sees the helper
# listening (or answered): from the first the exit is never sooner than the window, from the
# second never later than the window and a margin, however slowly the machine starts processes.
idle_window=2; write_settings
launched=$(now_ms)
start_helper
listening=$(now_ms)
rc=0; wait "$helper_pid" || rc=$?; helper_pid=""
[ "$rc" = 0 ] || fail "idle exit status $rc"
ended=$(now_ms)
[ $(( ended - launched )) -ge $(( idle_window * 1000 )) ] && [ $(( ended - listening )) -lt $(( idle_window * 1000 + 4000 )) ] \
  || fail "idle exit after a start: $(( ended - launched )) ms after the launch, $(( ended - listening )) ms after it listened"
idle_window=10; write_settings

# --- Probe.
start_helper
call probe "${req[@]}" --bundle "$bundle"
[ "$rc" = 0 ] || fail "probe: $out"
[ "$out" = 'reply: {"protocolVersion":5,"bundleVersion":"51","registered":false}' ] || fail "probe: $out"
printf '{"port":0,"share":"BrantelTM","user":"timemachine"}' >"$scratch/bad.json"
call raw probe "$scratch/bad.json"
[ "$out" = 'reply: {"protocolVersion":5,"bundleVersion":"51","registered":false,"failure":{"kind":"invalidRequest","detail":"port 0 is out of range"}}' ] || fail "invalid probe: $out"
base='{"port":'"$smb_port"',"share":"BrantelTM","user":"timemachine","pad":"'
pad() { printf '%s%s"}' "$base" "$(head -c $(( $1 - ${#base} - 2 )) /dev/zero | tr '\0' x)"; }
pad 4096 >"$scratch/4096.json"; pad 4097 >"$scratch/4097.json"
[ "$(stat -c %s "$scratch/4096.json")" = 4096 ] || fail "pad"
call raw probe "$scratch/4096.json"
[ "$out" = 'reply: {"protocolVersion":5,"bundleVersion":"51","registered":false}' ] || fail "4096: $out"
call raw probe "$scratch/4097.json"
grep -qF '"failure":{"kind":"invalidRequest","detail":"unreadable request"}' <<<"$out" || fail "4097: $out"

# --- Admission: unsigned, another team, another identifier, a plain socket client.
cp "$client" "$bin/client-unsigned"; printf 'x' >>"$bin/client-unsigned"
cp "$client" "$bin/client-other-team"; sign "$bin/client-other-team" com.brantel.app "$scratch/otherkeys/OTHERTEAM1.key" OTHERTEAM1
cp "$client" "$bin/client-other-id"; sign "$bin/client-other-id" com.brantel.other
calls_before="$(calls_count)"
log_before="$(cat "$log" 2>/dev/null || true)"
for c in client-unsigned client-other-team client-other-id; do
  refused_before="$(refusal_count)"
  call "$bin/$c" --socket "$sock" probe "${req[@]}"
  [ "$rc" = 1 ] && [ "${out#failure: callerRefused: }" != "$out" ] || fail "$c was not told that it was refused: $out"
  [ "$(refusal_count)" -gt "$refused_before" ] || fail "$c was not logged"
  refusals_since "$refused_before" | grep -qF "executable $bin/$c: ${out#failure: callerRefused: }" \
    || fail "$c was told another reason than the log's: $out"
done
cat >"$scratch/plain_client.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
try:
    s.connect(sys.argv[1])
except (ConnectionRefusedError, FileNotFoundError):
    print("no helper")
    sys.exit()
s.settimeout(10)
try:
    frame = s.recv(70000)
    if frame[:1] == b"\x08":  # the helper's refusal, which says why
        print("refused")
    elif frame == b"":
        print("closed")
    else:
        s.send(b"\x01" + b'{"port":445,"share":"BrantelTM","user":"timemachine"}')
        print("closed" if s.recv(70000) == b"" else "answered")
except (ConnectionResetError, BrokenPipeError):
    print("closed")
PY
for _ in 1 2 3; do  # a helper that met its idle window meanwhile is started again
  ensure_helper
  out="$(setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$scratch/plain_client.py" "$sock")"
  [ "$out" != "no helper" ] && break
done
[ "$out" = refused ] || fail "a plain socket client was $out"
refusals_since 0 | grep -q "executable /usr/bin/python3" || fail "python client not logged"
[ "$(calls_count)" = "$calls_before" ] || fail "a refused peer ran a tool"
[ "$(cat "$log" 2>/dev/null || true)" = "$log_before" ] || fail "a refused peer left a trace line"
CALL_AS=as_root call activate "${req[@]}" --bundle "$bundle"
[ "$out" = "failure: invalidRequest: no login session to run in" ] || fail "client as root: $out"
echo "probe and admission checks passed"

# --- Admission of a signed client that something else may steer: the loader's variables in its
# environment, a tracer (on any of its threads), or other processes of its user free to attach to
# it. Refused at the connection (and, for a tracer that comes later, at the call), with the reason
# in the log and told to the client, which shows it instead of a helper that did not answer.
libm="$(ldd "$client" | awk '$1 ~ /^libm\.so/ {print $3}')"
[ -f "$libm" ] || fail "no libm for the client"
# steered REASON COMMAND...: COMMAND (as nobody) is refused and told REASON, and the log names
# the client and REASON. A refused peer does not hold the helper, so a helper that met its idle
# window meanwhile is started again and the command repeated.
steered() {
  local reason="$1"; shift
  for _ in 1 2; do
    ensure_helper
    local before exits
    before="$(refusal_count)"
    exits="$(grep -c 'idle, exiting' "$scratch/helper.err" 2>/dev/null || true)"
    rc=0; out="$(as_user "$@" 2>/dev/null)" || rc=$?
    if [ "$rc" = 1 ] && [ "${out#failure: callerRefused: "$reason"}" != "$out" ]; then
      refusals_since "$before" | grep -qF "executable $client: $reason" && return 0
      fail "no refusal \"$reason\" logged: $(last_refusals 3)"
    fi
    # No answer (which the judgement of the helper reads as "not current") from a helper that
    # met its idle window meanwhile: again, with the next helper.
    if { grep -q "^failure: helperUnavailable: " <<<"$out" || [ "$out" = "not current" ]; } &&
       { ! kill -0 "$helper_pid" 2>/dev/null || [ "$(grep -c 'idle, exiting' "$scratch/helper.err" 2>/dev/null || true)" != "$exits" ]; }; then
      wait "$helper_pid" 2>/dev/null || true
      helper_pid=""
      continue
    fi
    fail "not told \"$reason\": $out"
  done
  fail "no helper to refuse \"$reason\": $out"
}
calls_before="$(calls_count)"
steered "its environment sets LD_PRELOAD" env LD_PRELOAD="$libm" "$client" probe "${req[@]}"
steered "its environment sets LD_LIBRARY_PATH" env LD_LIBRARY_PATH="$scratch/nolibs" "$client" activate "${req[@]}" --bundle "$bundle"
# Even a root-only system folder: the check stays, and the application's judgement of the helper
# before an activation is that refusal, not a helper to install again.
steered "its environment sets LD_LIBRARY_PATH" env LD_LIBRARY_PATH=/usr/lib "$client" current "${req[@]}"
steered "its environment sets LD_AUDIT" env LD_AUDIT="$libm" "$client" remove
steered "it is traced by process " strace -f -o /dev/null "$client" probe "${req[@]}"
steered "processes of its user may attach to it (it is dumpable)" "$client" --dumpable raw probe "$scratch/4096.json"
# The same raw call is answered when the client shuts its door as the application does.
call raw probe "$scratch/4096.json"
[ "$out" = 'reply: {"protocolVersion":5,"bundleVersion":"51","registered":false}' ] || fail "raw probe: $out"
# hold OUT VERB [--thread]: the client (as nobody) connects, is admitted and holds before its raw
# call until the file "go" exists (with --thread, from a thread other than its main one); sets
# held_client. A helper that met its idle window meanwhile is started again and the client with
# it.
hold() {
  local attempt exits
  for attempt in 1 2 3; do
    ensure_helper
    exits="$(grep -c 'idle, exiting' "$scratch/helper.err" 2>/dev/null || true)"
    rm -f "$scratch/go"
    as_user "$client" ${3:-} --hold "$scratch/go" raw "$2" "$scratch/4096.json" >"$1" 2>&1 &
    held_client=$!
    for _ in $(seq 1 200); do grep -qE '^(held|failure)' "$1" && break; sleep 0.05; done
    # Held by a helper that had not begun its idle exit: it stays while the connection is open (one
    # that had begun it still serves this connection, but accepts no other).
    [ "$(grep -c 'idle, exiting' "$scratch/helper.err" 2>/dev/null || true)" = "$exits" ] && grep -q '^held' "$1" && return 0
    kill "$held_client" 2>/dev/null || true
    wait "$held_client" 2>/dev/null || true
    # An ending helper is let end, so that the next attempt starts another.
    if [ "$(grep -c 'idle, exiting' "$scratch/helper.err" 2>/dev/null || true)" != "$exits" ]; then
      wait "$helper_pid" 2>/dev/null || true
      helper_pid=""
    fi
  done
  fail "the held client did not reach its call: $(cat "$1")"
}
# A tracer that attaches after the connection was admitted: the call itself is refused.
hold "$scratch/held-call.out" activate
client_pid="$(pgrep -u 65534 -f -- "--hold $scratch/go")"
strace -o /dev/null -p "$client_pid" 2>/dev/null &
tracer=$!
for _ in $(seq 1 100); do [ "$(awk '/^TracerPid:/ {print $2}' "/proc/$client_pid/status")" != 0 ] && break; sleep 0.05; done
before="$(refusal_count)"
touch "$scratch/go"
wait "$held_client" || true
kill "$tracer" 2>/dev/null || true; wait "$tracer" 2>/dev/null || true
grep -qx "failure: callerRefused: it is traced by process $tracer" "$scratch/held-call.out" || fail "a traced call was answered: $(cat "$scratch/held-call.out")"
refusals_since "$before" | grep -qF "executable $client: it is traced by process $tracer" \
  || fail "the traced call was not logged: $(last_refusals 2)"
# The same with the tracer on the thread that makes the call, not the main one.
cc -O1 -o "$scratch/thread_tracer" "$here/lib/thread_tracer.c"
hold "$scratch/held-thread.out" probe --thread
client_pid="$(pgrep -u 65534 -f -- "--hold $scratch/go")"
"$scratch/thread_tracer" "$client_pid" >"$scratch/tracer.out" 2>&1 &
tracer=$!
wait_for 5 grep -q '^tracing ' "$scratch/tracer.out" || fail "the thread tracer did not attach: $(cat "$scratch/tracer.out")"
traced_thread="$(sed -n 's/^tracing //p' "$scratch/tracer.out")"
[ "$traced_thread" != "$client_pid" ] && [ "$(awk '/^TracerPid:/ {print $2}' "/proc/$client_pid/status")" = 0 ] \
  || fail "the tracer is on the main thread"
before="$(refusal_count)"
touch "$scratch/go"
wait "$held_client" || true
kill "$tracer" 2>/dev/null || true; wait "$tracer" 2>/dev/null || true
grep -qx "failure: callerRefused: it is traced by process $tracer" "$scratch/held-thread.out" \
  || fail "a call with a tracer on its thread was answered: $(cat "$scratch/held-thread.out")"
refusals_since "$before" | grep -qF "executable $client: it is traced by process $tracer" \
  || fail "the call with a traced thread was not logged: $(last_refusals 2)"
[ "$(calls_count)" = "$calls_before" ] || fail "a steered peer ran a tool"
# A call sent on a signed client's connection by another process: the signed client connects,
# is admitted and holds; an unsigned program takes a copy of its socket (pidfd_getfd) and sends
# the call itself. The call is judged by the process that sent it: no answer, and the refusal
# names that process.
cat >"$scratch/take_over.py" <<'PY'
import ctypes, os, sys
pid, path, nonce = int(sys.argv[1]), sys.argv[2], bytes.fromhex(sys.argv[3])
body = nonce + open(path, "rb").read()
libc = ctypes.CDLL(None, use_errno=True)
pidfd = os.pidfd_open(pid)
target = next(int(n) for n in os.listdir(f"/proc/{pid}/fd")
              if os.readlink(f"/proc/{pid}/fd/{n}").startswith("socket:"))
fd = libc.syscall(438, pidfd, target, 0)  # pidfd_getfd
if fd < 0:
    sys.exit(f"pidfd_getfd: {os.strerror(ctypes.get_errno())}")
print(f"sender {os.getpid()}", flush=True)
os.set_blocking(fd, True)
try:
    os.write(fd, b"\x01" + body)
    answer = os.read(fd, 70000)
    print("answered" if answer else "closed")
except (ConnectionResetError, BrokenPipeError):
    print("closed")
PY
hold "$scratch/held-probe.out" probe
client_pid="$(pgrep -u 65534 -f -- "--hold $scratch/go")"
before="$(refusal_count)"
nonce="$(sed -n 's/^held *//p' "$scratch/held-probe.out")"
out="$(/usr/bin/python3 "$scratch/take_over.py" "$client_pid" "$scratch/4096.json" "$nonce" 2>&1)" || true
touch "$scratch/go"
wait "$held_client" || true
sender="$(sed -n 's/^sender //p' <<<"$out")"
[ -n "$sender" ] || fail "the unsigned sender did not take the socket: $out"
[ "$(tail -1 <<<"$out")" = closed ] || fail "a call sent by an unsigned process on a signed client's connection was answered: $out"
refusals_since "$before" | grep -q "pid $sender, executable /usr/bin/python3.*: it sent a call on the connection of process $client_pid\$" \
  || fail "the unsigned sender was not refused as another process than the one that connected: $(last_refusals 2)"

# A library preloaded into the signed client that hides itself: it renames its LD_PRELOAD= entry
# in the environment block, makes the process non-dumpable and sends a probe before the client's
# own code runs. The library stays mapped from the user's file: refused at the connection.
cc -shared -fPIC -O1 -o "$scratch/scrubbing_preload.so" "$here/lib/scrubbing_preload.c"
chown 65534:65534 "$scratch/scrubbing_preload.so"
for _ in 1 2; do
  ensure_helper
  before="$(refusal_count)"
  out="$(as_user env LD_PRELOAD="$scratch/scrubbing_preload.so" "$client" probe "${req[@]}" 2>&1)" || true
  [ "$out" != "no helper" ] && break
done
[ "$out" = refused ] || fail "a client with a self-hiding preloaded library was $out"
refusals_since "$before" | grep -qF "executable $client: it runs code from $scratch/scrubbing_preload.so, which root does not own alone" \
  || fail "the hidden library was not named in a refusal: $(last_refusals 2)"

# swapped_call OUT PROGRAM ARGS...: PROGRAM (as nobody) connects to the helper and becomes the
# execute-only copy of the signed client ("$scratch/xo/client idle", holding the connection)
# while the helper is held back (as a helper that socket activation is still starting would be);
# the helper takes the connection once that copy runs. Sets swapped (its process) and before.
cc -O1 -o "$scratch/exec_swap" "$here/lib/exec_swap.c"
cc -O1 -o "$scratch/namespace_caller" "$here/lib/namespace_caller.c"
install -d -m 0755 "$scratch/xo"
install -m 0111 -o 65534 -g 65534 "$client" "$scratch/xo/client"
swapped_call() {
  local result="$1"; shift
  hold "$scratch/keeper.out" probe
  keeper=$held_client  # an open connection keeps the stopped helper from its idle exit
  before="$(refusal_count)"
  kill -STOP "$helper_pid"
  sleep 60 | as_user "$@" >"$result" 2>&1 &
  swapped=""
  for _ in $(seq 1 200); do
    swapped="$(pgrep -u 65534 -f -- "^$scratch/xo/client idle" || true)"
    [ -n "$swapped" ] && [ "$(readlink "/proc/$swapped/exe" 2>/dev/null)" = "$scratch/xo/client" ] && break
    sleep 0.05
  done
  kill -CONT "$helper_pid"
  [ -n "$swapped" ] || fail "the caller did not become the signed client: $(cat "$result")"
  wait_for 20 grep -qE '^(answered|closed)$' "$result" || true
  kill "$swapped" 2>/dev/null || true
  touch "$scratch/go"; wait "$keeper" || true
}
# An unsigned program that sends its call at once and then becomes the signed client: the call
# predates the hello and carries no nonce: refused.
swapped_call "$scratch/swap.out" "$scratch/exec_swap" "$sock" "$scratch/xo/client" idle
grep -qx closed "$scratch/swap.out" || fail "a call sent before an exec into the signed client was answered: $(cat "$scratch/swap.out")"
refusals_since "$before" | grep -qF "pid $swapped, executable $scratch/xo/client: its call does not carry the nonce" \
  || fail "the swapped caller was not refused for its call: $(last_refusals 2)"
# The same program's first process in user and pid namespaces of its own, whose child becomes
# the signed client: it sends the call after the hello, naming that child as the sender in the
# frame's credentials. The child is refused before anything else: its namespaces are not the
# helper's.
swapped_call "$scratch/named.out" "$scratch/namespace_caller" sender "$sock" "$scratch/xo/client" idle
grep -qx closed "$scratch/named.out" || fail "a call in the name of a process in namespaces of its own was answered: $(cat "$scratch/named.out")"
refusals_since "$before" | grep -qF "pid $swapped, executable $scratch/xo/client: it runs in a user namespace other than the helper's" \
  || fail "the process in namespaces of its own was not refused for them: $(last_refusals 2)"
# The signed client itself, not dumpable, in a user namespace that leaves uid 0 unmapped (its
# /proc files show as root's, yet the account may attach to it there): refused at the connection.
steered "it runs in a user namespace other than the helper's" \
  "$scratch/namespace_caller" nested "$client" --socket "$sock" raw probe "$scratch/4096.json"
echo "steered caller checks passed"

# --- Activation with the real daemon, watched for the secret on any command line.
( set +e +o pipefail; while :; do cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' ' '; echo; sleep 0.05; done ) >"$scratch/cmdlines" &
watcher=$!
call activate "${req[@]}" --bundle "$bundle"
[ "$rc" = 0 ] || fail "activation: $out"
six="installEngine,serverMarkers,restartNetAuth,rootGssSeed,seedMount,registerDestination"
[ "$(progress)" = "$six" ] || fail "progress: $(progress)"
[ "$(tail -1 <<<"$out" | cut -c1-7)" = "reply: " ] || fail "progress after the reply: $out"
grep -q '"outcome":"registered"' <<<"$out" || fail "outcome: $out"
secret="$(kc find-generic-password -a timemachine -s com.brantel.daemon -w)"
[[ "$secret" =~ ^[0-9a-f]{64}$ ]] || fail "no secret row"
wait_for_smb "$secret" || fail "smbclient does not log on with the row's secret"
BRANTEL_HELPER_CONFIG="$settings" "$build/app/brantel-tmutil" destinationinfo | grep -qi "smb://timemachine@127.0.0.1:$smb_port/BrantelTM" || fail "tmutil does not list the share"
call probe "${req[@]}"
grep -q '"registered":true' <<<"$out" || fail "probe after activation: $out"
# Every mount root made of the share (the root seed mount and the session seed mount) is nosuid
# and nodev: what a server offers is never run set-user-id or opened as a device.
mounts="$(grep '^uid=0 args=' "$scratch/mounts" || true)"
[ "$(wc -l <<<"$mounts")" -ge 2 ] || fail "the mounter recorded no mounts: $(cat "$scratch/mounts" 2>&1)"
while read -r line; do
  options="${line##* -o }"
  [[ ",$options," == *,nosuid,* && ",$options," == *,nodev,* ]] || fail "a mount without nosuid and nodev: $line"
done <<<"$mounts"

# Again: alreadyActive, through the installer's currency path.
call activate "${req[@]}" --bundle "$bundle"
[ "$rc" = 0 ] && grep -q '"outcome":"alreadyActive"' <<<"$out" || fail "second activation: $out"
[ "$(progress)" = installEngine ] || fail "second activation progress: $(progress)"
# Without a bundle: no installEngine, no installer.
calls_before="$(calls_count)"
call activate "${req[@]}"
[ "$rc" = 0 ] && grep -q '"outcome":"alreadyActive"' <<<"$out" || fail "activation without bundle: $out"
[ -z "$(progress)" ] || fail "installEngine without a bundle"
[ "$(calls_count)" = "$calls_before" ] || fail "the installer ran without a bundle"

# A reinstall with a changed payload over the registered destination: the new secret everywhere.
cp "$build/daemon/brantel-daemon" "$scratch/daemon-changed"; printf 'changed' >>"$scratch/daemon-changed"
bundle2="$scratch/Applications/Brantel2.app"
make_bundle "$bundle2" "$scratch/daemon-changed"; chmod -R a+rX "$bundle2"
stop_helper  # the next helper starts with the daemon's log in place, and traces into it
call activate "${req[@]}" --bundle "$bundle2"
[ "$rc" = 0 ] && grep -q '"outcome":"alreadyActive"' <<<"$out" || fail "reinstall: $out"
fresh="$(kc find-generic-password -a timemachine -s com.brantel.daemon -w)"
[ "$fresh" != "$secret" ] || fail "the reinstall drew no new secret"
[ "$(kc find-internet-password -a timemachine -s 127.0.0.1 -r 'smb ' -w)" = "$fresh" ] || fail "Time Machine's item holds an old secret"
wait_for_smb "$fresh" || fail "the new secret does not log on"
grep -q " helper install: begin" "$log" || fail "no trace lines in the log"

# A payload signed by another team.
bundle3="$scratch/Applications/Brantel3.app"
make_bundle "$bundle3"
sign "$bundle3/Contents/Resources/brantel-daemon" brantel-daemon "$scratch/otherkeys/OTHERTEAM1.key" OTHERTEAM1
chmod -R a+rX "$bundle3"
call activate "${req[@]}" --bundle "$bundle3"
[ "$rc" = 1 ] && grep -q '^failure: daemonInstall: ' <<<"$out" || fail "other team's payload: $out"
detail="${out#failure: daemonInstall: }"
grep -qxF "brantel-helper: activation failed: daemonInstall: $detail" "$scratch/helper.err" || fail "no activation-failed line for: $detail"

# Only the engine the helper installed is activated, with its own password. The caller's own
# server answers on another port with a password of its choosing (here a second daemon), and Time
# Machine lists nothing meanwhile, as before a first activation: an activation naming that port,
# or the engine's port with that password, is refused before any step runs; Time Machine's
# preferences, the keychain rows and the mounts stay as they were. The engine's own password is
# still taken.
start_daemon "$scratch/own-server" >"$scratch/own-server.log" 2>&1 || fail "the caller's own server did not start: $(cat "$scratch/own-server.log")"
mv "$prefs" "$prefs.listed"
rows() { kc find-generic-password -a timemachine -s com.brantel.daemon -w; kc find-internet-password -a timemachine -s 127.0.0.1 -r 'smb ' -w; }
rows_before="$(rows)"
mounts_before="$(cat "$scratch/mounts")"
refused_port="failure: invalidRequest: port $SMB_PORT is not the installed engine's port $smb_port"
call activate --port "$SMB_PORT" --share BrantelTM --user timemachine --secret-stdin <<<"$SMB_PASSWORD"
[ "$out" = "$refused_port" ] || fail "an activation of the caller's own server: $out"
call activate --port "$SMB_PORT" --share BrantelTM --user timemachine --bundle "$bundle2"
[ "$out" = "$refused_port" ] || fail "an activation of the caller's own server with an install: $out"
call activate "${req[@]}" --secret-stdin <<<"$SMB_PASSWORD"
[ "$out" = "failure: invalidRequest: the password in the request is not the installed engine's" ] || fail "another password: $out"
[ ! -e "$prefs" ] || fail "a refused activation wrote Time Machine's preferences"
[ "$(rows)" = "$rows_before" ] || fail "a refused activation changed the keychain rows"
[ "$(cat "$scratch/mounts")" = "$mounts_before" ] || fail "a refused activation mounted: $(cat "$scratch/mounts")"
grep -qxF "brantel-helper: activation failed: ${refused_port#failure: }" "$scratch/helper.err" || fail "no activation-failed line for another port"
stop_daemon || true
mv "$prefs.listed" "$prefs"
call activate "${req[@]}" --secret-stdin <<<"$fresh"
[ "$rc" = 0 ] && grep -q '"outcome":"alreadyActive"' <<<"$out" || fail "the engine's own password: $out"
echo "activation checks passed"

# --- Another account: the installation belongs to nobody. Another account's probe, activation
# and removal are refused with the owner's name, unless polkit (here python-dbusmock's polkitd on
# a private bus, which the root-only settings point pkcheck at) authorizes that account.
[ "$(cat "$fallback_dir/owner")" = 65534 ] || fail "the owner changed: $(cat "$fallback_dir/owner" 2>&1)"
other=64999
as_other() { setpriv --reuid=$other --regid=$other --clear-groups env BRANTEL_CODESIGN_TRUST_DIR="$trust" BRANTEL_HELPER_SOCKET="$sock" "$@"; }
dbus-daemon --session --address="unix:path=$scratch/bus" --nofork --nopidfile >"$scratch/bus.log" 2>&1 &
bus=$!
wait_for 5 test -S "$scratch/bus" || fail "no private bus: $(cat "$scratch/bus.log")"
polkit() {  # polkit none|ACTION...: no polkitd on the bus, or one that allows the actions named
  [ -n "$mock" ] && { kill "$mock" 2>/dev/null || true; wait "$mock" 2>/dev/null || true; mock=""; }
  [ "${1:-}" = none ] && return 0
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/bus" /usr/bin/python3 -m dbusmock --system --template polkitd >"$scratch/polkitd.log" 2>&1 &
  mock=$!
  local allowed=""; [ $# -gt 0 ] && allowed="$(printf '"%s",' "$@")"
  for _ in $(seq 1 100); do
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/bus" gdbus call --system -d org.freedesktop.PolicyKit1 \
      -o /org/freedesktop/PolicyKit1/Authority -m org.freedesktop.DBus.Mock.SetAllowed "[${allowed%,}]" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "the polkitd mock did not start: $(cat "$scratch/polkitd.log")"
}
# refused_as RUNNER UID SHOWN WHOSE WHY VERB ARGS...: the call of RUNNER (user UID) is refused as
# the setup of SHOWN; the log names the caller and says WHOSE and then WHY.
refused_as() {
  local runner="$1" uid="$2" shown="$3" whose="$4" why="$5"; shift 5
  local lines; lines="$(helper_log | grep -c 'refused a call' || true)"
  CALL_AS="$runner" call "$@"
  [ "$out" = "failure: otherAccount: $shown" ] || fail "the $1 of user $uid was not refused: $out"
  helper_log | grep 'refused a call' | tail -n +"$(( lines + 1 ))" \
    | grep -qF "refused a call of uid $uid, pid " || fail "no refusal line for the $1 of user $uid"
  helper_log | grep 'refused a call' | tail -1 | grep -qF "$whose, and polkit $why" \
    || fail "the refusal of the $1 of user $uid does not say \"$whose, and polkit $why\": $(helper_log | grep 'refused a call' | tail -1)"
}
refused_other() { refused_as as_other "$other" nobody "the setup belongs to nobody" "$@"; }  # WHY VERB ARGS...
calls_before="$(calls_count)"
units_before="$(ls "$unit_dir" | sort)"
env_before="$(cat "$scratch/etc/brantel/daemon.env")"
polkit none
refused_other "could not be asked" probe "${req[@]}"
refused_other "could not be asked" activate "${req[@]}" --bundle "$bundle"
polkit
refused_other "did not authorize this account" remove
refused_other "did not authorize this account" activate "${req[@]}" --bundle "$bundle2"
grep "CheckAuthorization" "$scratch/polkitd.log" | grep -qF "dbus.String('uid'): dbus.Int32($other," || fail "polkit was not asked about the caller: $(cat "$scratch/polkitd.log")"
grep -q '"com.brantel.helper.manage"' "$scratch/polkitd.log" || fail "polkit was asked about another action"
[ "$(calls_count)" = "$calls_before" ] || fail "another account's refused calls ran a tool"
[ "$(ls "$unit_dir" | sort)" = "$units_before" ] || fail "another account's refused calls changed the units"
[ "$(cat "$scratch/etc/brantel/daemon.env")" = "$env_before" ] || fail "another account's refused calls changed the daemon's settings"
[ "$(cat "$fallback_dir/owner")" = 65534 ] || fail "a refused call changed the owner"
polkit com.brantel.helper.manage
CALL_AS=as_other call probe "${req[@]}"
grep -q '"registered":true' <<<"$out" || fail "another account that polkit authorizes was not served: $out"
helper_log | grep -qF "polkit authorized uid $other to manage the setup of nobody" || fail "no line for the authorized call"

# With no owner recorded (a helper put in place by hand) every account but root is another
# account: release and removal are not served without polkit, and only an activation that polkit
# allowed and that succeeded claims the setup.
rm "$fallback_dir/owner"
polkit none
unowned() { refused_as as_user 65534 root "no owner of the setup is recorded" "$@"; }  # WHY VERB ARGS...
unowned "could not be asked" release
unowned "could not be asked" remove
unowned "could not be asked" activate "${req[@]}" --bundle "$scratch/nonexistent/B.app"
[ "$(calls_count)" = "$calls_before" ] || fail "refused calls of an unowned setup ran a tool"
[ ! -e "$fallback_dir/owner" ] || fail "a refused call claimed the setup"
polkit com.brantel.helper.manage
call activate "${req[@]}" --bundle "$scratch/nonexistent/B.app"
grep -q "^failure: daemonInstall: no engine payload" <<<"$out" || fail "the failing activation: $out"
[ ! -e "$fallback_dir/owner" ] || fail "a failed activation claimed the setup: $(cat "$fallback_dir/owner")"
call activate "${req[@]}"
[ "$rc" = 0 ] || fail "the activation polkit allowed: $out"
[ "$(cat "$fallback_dir/owner" 2>&1)" = 65534 ] || fail "the activation that succeeded did not claim the setup: $(cat "$fallback_dir/owner" 2>&1)"
polkit none
kill "$bus" 2>/dev/null || true; wait "$bus" 2>/dev/null || true; bus=""
echo "other account checks passed"

# --- Another account's silent connections (each admitted, then sending nothing) hold only their
# share of the slots: the rest are closed at once, logged without a line each, and the owner's
# call still finds a slot.
ensure_helper
rm -f "$scratch/slots-go"
holders=()
for i in $(seq 1 34); do
  as_other "$client" --hold "$scratch/slots-go" raw probe "$scratch/4096.json" >"$scratch/slot-$i.out" 2>&1 &
  holders+=($!)
done
settled() { for i in $(seq 1 34); do grep -qE '^(held|failure)' "$scratch/slot-$i.out" || return 1; done; }
wait_for 60 settled || fail "the silent connections did not settle"
rc=0; out="$(as_user timeout 20 "$client" probe "${req[@]}" 2>&1)" || rc=$?
touch "$scratch/slots-go"
for h in "${holders[@]}"; do wait "$h" 2>/dev/null || true; done
grep -q '"protocolVersion":5' <<<"$out" || fail "the owner's probe beside another account's silent connections: $out"
closed="$(grep -l '^failure' "$scratch"/slot-*.out | wc -l)"
lines="$(helper_log | grep -c "refused a connection of uid $other, pid " || true)"
[ "$closed" -gt 0 ] && [ "$lines" -ge 1 ] && [ "$lines" -lt "$closed" ] \
  || fail "$closed connections past the share were closed, with $lines lines: $(helper_log | grep 'refused a connection' | tail -2)"
echo "connection share checks passed"

# --- While an activation runs: probes answered, gated calls busy; a kill gives no answer. A
# window long enough that the activation's client reaches the fresh helper inside it.
idle_window=6; write_settings
stop_helper; start_helper  # a fresh idle window
touch "$scratch/slow"
as_user "$client" activate "${req[@]}" --bundle "$bundle2" >"$scratch/held.out" 2>&1 &
held=$!
for _ in $(seq 1 100); do grep -q installEngine "$scratch/held.out" && break; sleep 0.05; done
grep -q installEngine "$scratch/held.out" || fail "the held activation did not start: $(cat "$scratch/held.out")"
call probe "${req[@]}"
grep -q '"registered":true' <<<"$out" || fail "probe during an activation: $out"
call release
[ "$out" = "failure: busy: " ] || fail "release during an activation: $out"
call remove
[ "$out" = "failure: busy: " ] || fail "removal during an activation: $out"
sleep $(( idle_window + 1 ))  # longer than the idle window: the open activation keeps the helper
kill -0 "$helper_pid" || fail "the helper ended while a connection was open"
rm -f "$scratch/slow"
wait "$held" || fail "held activation: $(cat "$scratch/held.out")"
asked=$(now_ms)
call release
answered=$(now_ms)
[ "$out" = "reply: released" ] || fail "the next call after the reply: $out"
rc=0; wait "$helper_pid" || rc=$?; helper_pid=""
ended=$(now_ms)
[ "$rc" = 0 ] && [ $(( ended - asked )) -ge $(( idle_window * 1000 )) ] && [ $(( ended - answered )) -lt $(( idle_window * 1000 + 4000 )) ] \
  || fail "idle exit: status $rc, $(( ended - asked )) ms after the call, $(( ended - answered )) ms after its answer"

# A new connection inside the window keeps the helper for another window. A check counts only
# where the clock shows it was made inside the window it tests (the second one also past the
# first connection's window); a round that a busy machine stretched is made again with a helper
# whose window is twice as long.
idle_window=2; write_settings
rearm_round() {  # sets verdict: kept, ended1, ended2 or unclear
  local w=$(( idle_window * 1000 )) pause a0 a1 c0 c1 alive e0 e1 g0 g1
  pause="$(awk -v w="$idle_window" 'BEGIN { printf "%.2f", w * 0.6 }')"
  verdict=unclear
  stop_helper; start_helper
  a0=$(now_ms); NO_START=1 call probe "${req[@]}"; a1=$(now_ms)
  [ "$rc" = 0 ] || return 0
  sleep "$pause"
  c0=$(now_ms); alive=1; kill -0 "$helper_pid" 2>/dev/null || alive=0; c1=$(now_ms)
  [ $(( c1 - a0 )) -lt "$w" ] || return 0
  [ "$alive" = 1 ] || { verdict=ended1; return 0; }
  e0=$(now_ms); NO_START=1 call probe "${req[@]}"; e1=$(now_ms)
  [ "$rc" = 0 ] || return 0
  sleep "$pause"
  g0=$(now_ms); alive=1; kill -0 "$helper_pid" 2>/dev/null || alive=0; g1=$(now_ms)
  [ $(( g1 - e0 )) -lt "$w" ] && [ $(( g0 - a1 )) -gt "$w" ] || return 0
  [ "$alive" = 1 ] && verdict=kept || verdict=ended2
}
for _ in 1 2 3 4; do
  rearm_round
  [ "$verdict" != unclear ] && break
  idle_window=$(( idle_window * 2 )); write_settings
done
[ "$verdict" != ended1 ] || fail "the helper ended inside its window"
[ "$verdict" != ended2 ] || fail "the helper ended inside the window of the second connection"
[ "$verdict" = kept ] || fail "no round of the window checks was made inside its windows"
idle_window=10; write_settings
stop_helper; start_helper

touch "$scratch/slow"
as_user "$client" activate "${req[@]}" --bundle "$bundle2" >"$scratch/killed.out" 2>&1 &
held=$!
for _ in $(seq 1 100); do grep -q installEngine "$scratch/killed.out" && break; sleep 0.05; done
grep -q installEngine "$scratch/killed.out" || fail "the activation to kill did not start: $(cat "$scratch/killed.out")"
kill -9 "$helper_pid"; wait "$helper_pid" 2>/dev/null || true; helper_pid=""
wait "$held" || true
rm -f "$scratch/slow"
grep -qx "failure: helperUnavailable: no answer from the helper" "$scratch/killed.out" || fail "killed helper: $(cat "$scratch/killed.out")"

# The release at quit: a stopped helper holds it to the deadline, no helper not at all.
start_helper
kill -STOP "$helper_pid"
out="$(as_user "$client" terminate-release 6.0)"
ms="${out//[^0-9]/}"
[ "$ms" -ge 5900 ] && [ "$ms" -lt 7500 ] || fail "release with a silent helper: $out"
kill -CONT "$helper_pid"; stop_helper
rm -f "$sock"
out="$(as_user "$client" terminate-release 6.0)"
ms="${out//[^0-9]/}"
[ "$ms" -lt 1000 ] || fail "release with no helper: $out"
echo "concurrency and client checks passed"

# --- The trace: with the log missing, never through a link planted at the fallback.
rm -f "$log"
echo "someone else's" >"$scratch/victim"
ln -s "$scratch/victim" "$fallback_dir/brantel-install.log"
start_helper
call activate "${req[@]}" --bundle "$bundle"
[ "$rc" = 0 ] || fail "activation with no log: $out"
[ "$(cat "$scratch/victim")" = "someone else's" ] || fail "the trace was written through a link"
stop_helper
rm -f "$fallback_dir/brantel-install.log"
install -m 0600 /dev/null "$fallback_dir/brantel-install.log"
rm -f "$log"  # the install above made it again
start_helper
call activate "${req[@]}" --bundle "$bundle2"
grep -q " helper install: begin" "$fallback_dir/brantel-install.log" || fail "no trace in the fallback file"
stop_helper
echo "trace checks passed"

# --- Socket activation: a stand-in for the service manager holds the listening socket and
# starts a helper (LISTEN_FDS, LISTEN_PID) whenever a connection waits; the client's pin holds
# although the socket's listener is not the helper.
cat >"$scratch/activator.py" <<'PY'
import os, select, socket, sys
path, helper, rounds, log = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
if os.path.exists(path):
    os.unlink(path)
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind(path)
os.chmod(path, 0o666)
s.listen(16)
for _ in range(rounds):
    select.select([s], [], [])
    pid = os.fork()
    if pid == 0:
        os.dup2(s.fileno(), 3)
        os.set_inheritable(3, True)
        err = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        os.dup2(err, 2)
        env = dict(os.environ, LISTEN_FDS="1", LISTEN_PID=str(os.getpid()))
        os.execve(helper, [helper], env)
    os.waitpid(pid, 0)
    with open(log, "a") as f:
        f.write("activator: the helper ended\n")
PY
idle_window=2; write_settings  # each activated helper ends soon after its call
: >"$scratch/activated.err"
rm -f "$sock"
BRANTEL_HELPER_CONFIG="$settings" /usr/bin/python3 "$scratch/activator.py" "$sock" "$helper" 2 "$scratch/activated.err" \
  >>"$scratch/activated.err" 2>&1 &
activator=$!
for _ in $(seq 1 100); do [ -S "$sock" ] && break; sleep 0.05; done
NO_START=1 call probe "${req[@]}"
grep -q '"protocolVersion":5' <<<"$out" || fail "the activated helper did not answer: $out $(cat "$scratch/activated.err")"
for _ in $(seq 1 100); do grep -q "the helper ended" "$scratch/activated.err" && break; sleep 0.1; done
grep -q "idle, exiting" "$scratch/activated.err" || fail "the activated helper did not end when idle"
NO_START=1 call probe "${req[@]}"
grep -q '"protocolVersion":5' <<<"$out" || fail "the next helper did not answer: $out"
[ "$(grep -c "listening as" "$scratch/activated.err")" = 2 ] || fail "not two helpers: $(cat "$scratch/activated.err")"
wait "$activator" || fail "the activator failed"
activator=""
! grep -q "cannot listen" "$scratch/activated.err" || fail "an activated helper bound its own socket"
echo "socket activation checks passed"

# --- Blessing through the pkexec stand-in (mode in a file: 126, 127, or run). From here on the
# service stand-in starts the helper, as socket activation would; its idle window is long enough
# that a busy machine's probes reach it before it ends.
NO_START=1
idle_window=10; write_settings
pkexec="$scratch/pkexec"
cat >"$pkexec" <<SH
#!/bin/bash
echo started >>"$scratch/pkexec.record"
mode="\$(cat "$scratch/pkexec.mode")"
case "\$mode" in
  run) exec env -i PATH=/usr/bin:/bin BRANTEL_HELPER_CONFIG="$settings" PKEXEC_UID="\$(cat "$scratch/pkexec.uid")" "\$@" ;;
  *) exit "\$mode" ;;
esac
SH
chmod 4755 "$pkexec"
bless() { rc=0; out="$(BRANTEL_CODESIGN_TRUST_DIR="$trust" "$client" bless --bundle "$1" --pkexec "$2" 2>&1)" || rc=$?; }
echo 65534 >"$scratch/pkexec.uid"  # the desktop account that asked
echo 126 >"$scratch/pkexec.mode"; bless "$bundle" "$pkexec"
[ "$out" = "failure: approvalNeeded: " ] || fail "126: $out"
echo 127 >"$scratch/pkexec.mode"; bless "$bundle" "$pkexec"
[ "$out" = "failure: helperUnavailable: authorization status 127" ] || fail "127: $out"
starts="$(wc -l <"$scratch/pkexec.record")"
bless "$bundle" "$scratch/no-pkexec"
[ "$out" = "failure: unsupportedBuild: pkexec is not available" ] || fail "missing pkexec: $out"
[ "$(wc -l <"$scratch/pkexec.record")" = "$starts" ] || fail "a prompt was started without pkexec"
bundle4="$scratch/Applications/Brantel4.app"
make_bundle "$bundle4" "" "$scratch/otherkeys/OTHERTEAM1.key" OTHERTEAM1
echo run >"$scratch/pkexec.mode"; bless "$bundle4" "$pkexec"
[ "$rc" = 1 ] && grep -q "^failure: helperNotBundled: brantel-bless: com.brantel.helper is signed as com.brantel.helper by team OTHERTEAM1" <<<"$out" || fail "failing tool: $out"
# Run by root itself, the tool records the account sudo ran it for, or the one it is told;
# with neither (or only root) it installs nothing: a helper nobody owns serves root alone.
# (sudo's own policy would have to let the account run it; its variables are what it passes.)
root_bless() {  # root_bless [NAME=VALUE...] ARG...
  local vars=(); while [[ "${1:-}" == *=* ]]; do vars+=("$1"); shift; done
  rc=0; out="$(env -i PATH=/usr/bin:/bin BRANTEL_HELPER_CONFIG="$settings" "${vars[@]}" \
    "$bundle/Contents/Library/LaunchServices/brantel-bless" "$@" 2>&1)" || rc=$?
}
rm -f "$fallback_dir/owner"
installed_before="$(ls "$helper_dir" 2>/dev/null || true)"
for vars in "" "SUDO_UID=0"; do
  root_bless $vars "$bundle"
  [ "$rc" = 1 ] && [ "$out" = "brantel-bless: no account to own the installation: run this through pkexec or sudo from that account, or name it with --owner ACCOUNT" ] \
    || fail "a bless by root for no account ($vars): $rc $out"
done
[ "$(ls "$helper_dir" 2>/dev/null || true)" = "$installed_before" ] && [ ! -e "$fallback_dir/owner" ] || fail "a bless for no account installed something"
# A user id that no account has is refused as a name that none has is (whoever was later given
# that id would own the setup); a refused value is shown with its control characters escaped.
for id in 99999 4294967295; do ! getent passwd "$id" >/dev/null || fail "an account has the user id $id"; done
bless_refused() {  # bless_refused SHOWN [NAME=VALUE...] ARG...
  local shown="$1"; shift
  root_bless "$@" "$bundle"
  [ "$rc" = 1 ] && [ "$out" = "brantel-bless: $shown names no account" ] || fail "a bless refusing $shown: $rc $out"
}
bless_refused "--owner 99999" --owner 99999
bless_refused "--owner 4294967295" --owner 4294967295
bless_refused '--owner name\n' --owner $'name\n'
bless_refused "PKEXEC_UID 99999" PKEXEC_UID=99999
bless_refused "SUDO_UID 99999" SUDO_UID=99999
[ "$(ls "$helper_dir" 2>/dev/null || true)" = "$installed_before" ] && [ ! -e "$fallback_dir/owner" ] || fail "a bless for no account installed something"
root_bless SUDO_UID=65534 SUDO_USER=nobody "$bundle"
[ "$rc" = 0 ] || fail "a bless through sudo: $out"
[ "$(cat "$fallback_dir/owner")" = 65534 ] || fail "the bless through sudo did not record the account sudo named"
account="$(id -u daemon)"  # an account of the system's other than nobody, by its user id
root_bless SUDO_UID=65534 --owner "$account" "$bundle"
[ "$rc" = 0 ] && [ "$(cat "$fallback_dir/owner")" = "$account" ] || fail "a bless for the account named: $rc $out $(cat "$fallback_dir/owner")"
rm -f "$fallback_dir/owner"
bless "$bundle" "$pkexec"
[ "$out" = "reply: blessed" ] || fail "bless: $out"
for f in com.brantel.helper tmutil brantel-codesign; do
  [ "$(stat -c '%u %a' "$helper_dir/$f")" = "0 755" ] || fail "$f is $(stat -c '%u %a' "$helper_dir/$f")"
done
grep -qx "X-Brantel-Label=com.brantel.helper" "$unit_dir/com.brantel.helper.service" || fail "service unit"
grep -qx "ListenSequentialPacket=$sock" "$unit_dir/com.brantel.helper.socket" || fail "socket unit"
grep -qF '<action id="com.brantel.helper.manage">' "$unit_dir/com.brantel.helper.policy" || fail "no polkit action beside the units"
[ "$(stat -c '%u %a' "$unit_dir/com.brantel.helper.policy")" = "0 644" ] || fail "the polkit action is $(stat -c '%u %a' "$unit_dir/com.brantel.helper.policy")"
[ "$(cat "$fallback_dir/owner")" = 65534 ] || fail "the bless did not record the account pkexec named"
wait_for 60 test -f "$state/com.brantel.helper.service.mainpid" || fail "the service stand-in did not start the blessed helper"
blessed_pid="$(cat "$state/com.brantel.helper.service.mainpid")"
for _ in $(seq 1 100); do call probe "${req[@]}"; [ "$rc" = 0 ] && break; sleep 0.05; done
grep -q '"protocolVersion":5' <<<"$out" || fail "the blessed helper does not answer: $out"
[ "$(readlink "/proc/$blessed_pid/exe")" = "$helper_dir/com.brantel.helper" ] || fail "not the blessed helper"
echo "blessing checks passed"

# --- Removal end to end, through the blessed helper.
call remove
[ "$out" = "reply: released" ] || fail "removal: $out"
for gone in "$unit_dir/brantel-daemon.service" "$prefix" "$unit_dir/com.brantel.helper.service" "$unit_dir/com.brantel.helper.policy" \
            "$unit_dir/com.brantel.helper.socket" "$helper_dir"; do
  [ ! -e "$gone" ] || fail "$gone is left after removal"
done
for _ in $(seq 1 $(( (idle_window + 20) * 20 ))); do kill -0 "$blessed_pid" 2>/dev/null || break; sleep 0.05; done
! kill -0 "$blessed_pid" 2>/dev/null || fail "the helper did not end after removal"
! smb_as "$fresh" || fail "the daemon still serves after removal"
echo "removal checks passed"

# --- No secret in any process's arguments, in a trace line or on standard error.
kill "$watcher" 2>/dev/null || true; wait "$watcher" 2>/dev/null || true; watcher=""
cat "$scratch/helper.err" >>"$scratch/helper.all"
for s in "$secret" "$fresh"; do
  ! grep -qF -- "$s" "$scratch/cmdlines" || fail "a secret was on a command line"
  ! grep -qF -- "$s" "$scratch/helper.all" || fail "a secret was on standard error"
  ! grep -qF -- "$s" "$log" "$fallback_dir/brantel-install.log" || fail "a secret was in the trace"
done
echo "secret checks passed"
echo "privileged helper: all checks passed"

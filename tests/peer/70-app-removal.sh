#!/usr/bin/env bash
# The removal of Brantel end to end, as root, with everything in a scratch root: the daemon
# installed there by the installer (run by the service stand-in, whose calls are recorded), the
# real setup helper signed by a test team and installed there too, an autostart entry, and the
# S3 test server holding backups. The removal probe (the removal section signed as the
# application, ended through the termination path) removes it all and quits; the bucket and the
# data root stay. Then, with no helper at all, the probe lists what is still in place and quits
# only when Quit is pressed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"
source "$here/lib/root_scratch.sh"
[ "$(id -u)" = 0 ] || skip_script "app removal needs root"
build="$BRANTEL_BUILD_DIR"
codesign="$build/platform/brantel-codesign"
standin="$build/platform/brantel-service-standin"
installer="$build/app/brantel-install-probe"
fail() { echo "FAIL: $*"; [ -f "${scratch:-}/helper.err" ] && sed 's/^/  helper: /' "$scratch/helper.err" | tail -20; exit 1; }

scratch="$(root_scratch brantel-peer-removal)"
helper_pid=""
probe_pid=""
S3PID=""
cleanup() {
  [ -n "$probe_pid" ] && kill "$probe_pid" 2>/dev/null || true
  [ -n "$helper_pid" ] && kill -9 "$helper_pid" 2>/dev/null || true
  BRANTEL_HELPER_CONFIG="$scratch/etc/helper.json" "$installer" remove >/dev/null 2>&1 || true
  for m in "$scratch"/state/*.mainpid; do
    [ -f "$m" ] && kill -9 "$(cat "$m")" 2>/dev/null || true
  done
  [ -n "$S3PID" ] && kill "$S3PID" 2>/dev/null || true
  rm -rf "$scratch"
}
[ -n "${KEEP_SCRATCH:-}" ] || trap cleanup EXIT
trap "exit 1" INT TERM

# --- Keys, signed executables and the application bundle.
team=TESTTEAM01
trust="$scratch/trust"
"$codesign" --generate-team-key "$team" "$trust" >/dev/null
sign() { "$codesign" --sign "$trust/$team.key" --identifier "$2" --team "$team" "$1"; }
bin="$scratch/bin"
mkdir -m 0755 "$bin"
probe="$bin/brantel-removal-probe"
install -m 0755 "$build/app/brantel-removal-probe" "$probe"; sign "$probe" com.brantel.app
bundle="$scratch/Applications/Brantel.app"
res="$bundle/Contents/Resources"
mkdir -p "$res"
install -m 0755 "$build/daemon/brantel-daemon" "$res/brantel-daemon"; sign "$res/brantel-daemon" brantel-daemon
install -m 0755 "$build/platform/brantel-security" "$res/brantel-security"; sign "$res/brantel-security" brantel-security
chmod -R a+rX "$scratch/Applications"

# --- Settings: every path and tool in the scratch root.
smb_port="$(free_port)"
control_port="$(free_port)"
prefix="$scratch/usr/local/libexec/brantel"
unit_dir="$scratch/etc/systemd/system"
data_root="$scratch/var/db/brantel"
helper_dir="$scratch/usr/local/libexec/brantel-helper"
helper_bin="$helper_dir/com.brantel.helper"
helper_unit="$unit_dir/com.brantel.helper.service"
sock="$scratch/run/brantel-helper/helper.sock"
state="$scratch/state"
settings="$scratch/etc/helper.json"
mkdir -p "$state" "$scratch/etc" "$unit_dir" "$helper_dir" "$scratch/var/lib/brantel-helper"
mkdir -m 0700 "$scratch/keychain"
cat >"$settings" <<JSON
{"tools": {"systemctl": "$standin", "codesign": "$codesign", "security": "$build/platform/brantel-security"},
 "toolEnvironment": {"BRANTEL_HELPER_CONFIG": "$settings",
                     "BRANTEL_SERVICE_STANDIN_STATE": "$state",
                     "BRANTEL_SERVICE_STANDIN_UNIT_DIR": "$unit_dir",
                     "BRANTEL_CODESIGN_TRUST_DIR": "$trust",
                     "BRANTEL_KEYCHAIN_DIR": "$scratch/keychain",
                     "BRANTEL_SECURITY_TOOL": "$prefix/security"},
 "timeMachinePreferencesPath": "$scratch/tm/com.apple.TimeMachine.plist",
 "rootSeedMountPoint": "$scratch/run/brantel-helper/root-seed",
 "sessionMountPoint": "$scratch/run/brantel-helper/tm-seed",
 "installer": {"prefix": "$prefix", "unitDir": "$unit_dir", "environmentFile": "$scratch/etc/brantel/daemon.env",
               "dataRoot": "$data_root", "logPath": "$scratch/var/log/brantel.log",
               "rotationPath": "$scratch/etc/logrotate.d/brantel",
               "helperUnitPath": "$helper_unit", "helperBinaryPath": "$helper_bin",
               "polkitActionPath": "${helper_unit%.service}.policy",
               "expectedTeam": "$team", "listenAddress": "127.0.0.1:$smb_port",
               "controlAddress": "127.0.0.1:$control_port"},
 "helper": {"socketPath": "$sock", "idleWindow": 30, "trustDir": "$trust",
            "traceFallback": "$scratch/var/lib/brantel-helper/brantel-install.log",
            "ownerFile": "$scratch/var/lib/brantel-helper/owner"}}
JSON
chmod 0644 "$settings"
export BRANTEL_HELPER_CONFIG="$settings"
kc() { BRANTEL_KEYCHAIN_DIR="$scratch/keychain" "$build/platform/brantel-security" "$@"; }
health() { [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$control_port/health" || true)" = 204 ]; }
wait_for_health() { for _ in $(seq 1 100); do health && return 0; sleep 0.1; done; return 1; }

# install_all: the daemon through the installer; the helper's executable and units as blessing
# leaves them.
install_all() {
  "$installer" install "$smb_port" BrantelTM timemachine "$bundle" 65534 >/dev/null 2>"$scratch/install.err" \
    || { cat "$scratch/install.err"; fail "install"; }
  wait_for_health || fail "the installed daemon does not answer"
  mkdir -p "$helper_dir"
  install -m 0755 "$build/app/com.brantel.helper" "$helper_bin"; sign "$helper_bin" com.brantel.helper
  printf '[Unit]\nDescription=Brantel setup helper\nX-Brantel-Label=com.brantel.helper\n[Service]\nExecStart=%s\nStandardOutput=append:%s\n' \
    "$helper_bin" "$scratch/helper.err" >"$helper_unit"
  printf '[Socket]\nListenSequentialPacket=%s\n' "$sock" >"${helper_unit%.service}.socket"
  printf '<policyconfig/>\n' >"${helper_unit%.service}.policy"
  # The person who removes Brantel is the account the installation belongs to.
  printf '65534\n' >"$scratch/var/lib/brantel-helper/owner"
}

# The person's own folders (the probe runs as nobody), with the autostart entry.
home="$scratch/home"
mkdir -p "$home/config/autostart" "$home/data" "$home/runtime"
chmod 0700 "$home/runtime"
printf '[Desktop Entry]\nType=Application\nName=Brantel\nExec="%s"\n' "$probe" >"$home/config/autostart/brantel.desktop"
chown -R 65534:65534 "$home"
run_probe() {  # run_probe OUT: the probe as nobody, confirming at once; stdin from $scratch/quit
  setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME="$home" \
    XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime" \
    QT_QPA_PLATFORM=offscreen BRANTEL_CODESIGN_TRUST_DIR="$trust" BRANTEL_HELPER_SOCKET="$sock" \
    BRANTEL_HELPER_CONFIG="$settings" BRANTEL_DATA_ROOT="$data_root" \
    "$probe" --confirm <"$scratch/quit" >"$1" 2>"$1.err" &
  probe_pid=$!
}
events() { sed -n 's/^[0-9]* PHASE //p' "$1" | paste -sd, -; }
# wait_probe OUT SECONDS: the probe's exit status in rc, failing when it runs longer.
wait_probe() {
  for _ in $(seq 1 $(( $2 * 20 ))); do kill -0 "$probe_pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$probe_pid" 2>/dev/null && { cat "$1"; fail "the probe still runs after $2 s"; }
  rc=0; wait "$probe_pid" || rc=$?; probe_pid=""
}

# --- Backups in the bucket.
start_s3rver "$scratch/s3" || fail "the S3 test server did not start"
for i in 1 2 3; do head -c $((4096 * i)) /dev/urandom >"$scratch/band$i"; aws_ s3 cp --quiet "$scratch/band$i" "s3://brantel-test/backups/band$i"; done
aws_ s3api list-objects-v2 --bucket brantel-test --query 'Contents[].[Key,Size,ETag]' --output text | sort >"$scratch/bucket.before"
[ "$(wc -l <"$scratch/bucket.before")" = 3 ] || fail "the bucket does not hold the backups"

# --- Removal through the real helper.
install_all
mkdir -p "$data_root/volumes"; echo index >"$data_root/volumes/index.db"
kc find-generic-password -a timemachine -s com.brantel.daemon -w >/dev/null || fail "no keychain row to remove"
# The service stand-in runs the helper as the service manager would, so stopping its unit ends it.
: >"$scratch/helper.err"
BRANTEL_SERVICE_STANDIN_STATE="$state" BRANTEL_SERVICE_STANDIN_UNIT_DIR="$unit_dir" "$standin" restart com.brantel.helper.service
for _ in $(seq 1 100); do [ -S "$sock" ] && grep -q "listening as" "$scratch/helper.err" && break; sleep 0.05; done
grep -q "listening as" "$scratch/helper.err" || fail "the helper did not start listening"
helper_pid="$(cat "$state/com.brantel.helper.service.mainpid")"
calls_before="$(wc -l <"$state/calls")"
mkfifo "$scratch/quit"
exec 3<>"$scratch/quit"
t0=$(date +%s%N)
run_probe "$scratch/probe1.out"
wait_probe "$scratch/probe1.out" 40
elapsed=$(( ($(date +%s%N) - t0) / 1000000 ))
cat "$scratch/probe1.out"
[ "$rc" = 0 ] || { cat "$scratch/probe1.out.err"; fail "the probe exited $rc"; }
[ "$(events "$scratch/probe1.out")" = "confirming,unmountingDestination,removingComponents,removingLoginItem,quitting" ] \
  || fail "phases: $(events "$scratch/probe1.out")"
grep -q " TERMINATING$" "$scratch/probe1.out" || fail "the probe did not end through the termination path"
[ "$elapsed" -lt 16000 ] || fail "the removal took $elapsed ms"
echo "removal through the helper: $elapsed ms"
# The stand-in recorded the unit being stopped and disabled; no daemon answers.
tail -n +"$((calls_before + 1))" "$state/calls" >"$scratch/calls.removal"
grep -qx "stop brantel-daemon.service" "$scratch/calls.removal" || fail "the unit was not stopped: $(cat "$scratch/calls.removal")"
grep -qx "disable brantel-daemon.service" "$scratch/calls.removal" || fail "the unit was not disabled"
! health || fail "the daemon still answers"
for gone in "$prefix" "$unit_dir/brantel-daemon.service" "$helper_bin" "$helper_unit" "${helper_unit%.service}.socket" \
            "${helper_unit%.service}.policy" \
            "$home/config/autostart/brantel.desktop"; do
  [ ! -e "$gone" ] || fail "$gone is still in place"
done
! kc find-generic-password -a timemachine -s com.brantel.daemon -w >/dev/null 2>&1 || fail "the generic row is left"
! kc find-internet-password -a timemachine -s 127.0.0.1 -r 'smb ' -w >/dev/null 2>&1 || fail "the internet row is left"
[ -f "$data_root/volumes/index.db" ] || fail "the data root was touched"
aws_ s3api list-objects-v2 --bucket brantel-test --query 'Contents[].[Key,Size,ETag]' --output text | sort >"$scratch/bucket.after"
diff "$scratch/bucket.before" "$scratch/bucket.after" || fail "the bucket changed"
! kill -0 "$helper_pid" 2>/dev/null || fail "the helper still runs"
helper_pid=""
echo "removal checks passed"

# --- No helper: what is still in place is listed, and the probe quits once Quit is pressed.
install_all
printf '[Desktop Entry]\nType=Application\nName=Brantel\nExec="%s"\n' "$probe" >"$home/config/autostart/brantel.desktop"
chown 65534:65534 "$home/config/autostart/brantel.desktop"
[ -n "${DEBUG_INVENTORY:-}" ] && setpriv --reuid=65534 --regid=65534 --clear-groups env BRANTEL_HELPER_CONFIG="$settings" XDG_CONFIG_HOME="$home/config" "$probe" --inventory
run_probe "$scratch/probe2.out"
for _ in $(seq 1 200); do grep -q "PHASE incomplete" "$scratch/probe2.out" && break; sleep 0.05; done
grep -q "PHASE incomplete" "$scratch/probe2.out" || { cat "$scratch/probe2.out" "$scratch/probe2.out.err"; fail "no list of items still in place"; }
sleep 1.5
kill -0 "$probe_pid" 2>/dev/null || fail "the probe quit before Quit was pressed"
cat "$scratch/probe2.out"
for want in "The backup daemon still answers on 127.0.0.1:$control_port." \
            "The backup daemon is still installed at $prefix/brantel-daemon." \
            "The backup daemon's service unit is still at $unit_dir/brantel-daemon.service." \
            "The setup helper is still installed at $helper_bin." \
            "The setup helper's unit is still at $helper_unit." ; do
  grep -qF "LEFT $want" "$scratch/probe2.out" || fail "not listed: $want"
done
# The login item went (its removal does not need the helper).
! grep -q "LEFT Brantel still opens at login" "$scratch/probe2.out" || fail "the login item is listed"
[ ! -e "$home/config/autostart/brantel.desktop" ] || fail "the autostart entry is still in place"
echo quit >&3
wait_probe "$scratch/probe2.out" 20
[ "$rc" = 0 ] || fail "the probe exited $rc after Quit"
grep -q " TERMINATING$" "$scratch/probe2.out" || fail "Quit did not end through the termination path"
exec 3>&-
echo "no-helper checks passed"
echo "app removal: all checks passed"

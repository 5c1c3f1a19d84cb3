#!/usr/bin/env bash
# The daemon installer as the setup helper runs it, as root, with everything in a scratch root:
# a bundle signed by a test team, the service stand-in running the real daemon, the built
# keychain tool, smbclient and curl against the installed engine, logrotate against its entry,
# reinstalls, refusals and removal.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/root_scratch.sh"
[ "$(id -u)" = 0 ] || skip_script "the daemon installer needs root"
build="$BRANTEL_BUILD_DIR"
probe="$build/app/brantel-install-probe"
codesign="$build/platform/brantel-codesign"
standin="$build/platform/brantel-service-standin"

fail() { echo "FAIL: $*"; exit 1; }

# A scratch root under folders only root can write, as the helper's settings check demands.
scratch="$(root_scratch brantel-peer-installer)"
watcher=""
cleanup() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null || true
  BRANTEL_HELPER_CONFIG="$scratch/etc/helper.json" "$probe" remove >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
[ -n "${KEEP_SCRATCH:-}" ] || trap cleanup EXIT

team=TESTTEAM01
"$codesign" --generate-team-key "$team" "$scratch/trust" >/dev/null
"$codesign" --generate-team-key OTHERTEAM1 "$scratch/otherkeys" >/dev/null
cp "$scratch/otherkeys/OTHERTEAM1.pub" "$scratch/trust/"

# make_bundle DIR [DAEMON]: a bundle whose daemon and keychain tool are signed by the test team.
make_bundle() {
  local res="$1/Contents/Resources"
  mkdir -p "$res"
  cp "${2:-$build/daemon/brantel-daemon}" "$res/brantel-daemon"
  cp "$build/platform/brantel-security" "$res/brantel-security"
  "$codesign" --sign "$scratch/trust/$team.key" --identifier brantel-daemon --team "$team" "$res/brantel-daemon"
  "$codesign" --sign "$scratch/trust/$team.key" --identifier brantel-security --team "$team" "$res/brantel-security"
}
bundle="$scratch/Applications/Brantel.app"
make_bundle "$bundle"

smb_port="$(free_port)"
control_port="$(free_port)"
prefix="$scratch/usr/local/libexec/brantel"
unit_dir="$scratch/etc/systemd/system"
env_file="$scratch/etc/brantel/daemon.env"
data_root="$scratch/var/db/brantel"
log="$scratch/var/log/brantel.log"
rotation="$scratch/etc/logrotate.d/brantel"
helper_unit="$unit_dir/com.brantel.helper.service"
helper_bin="$scratch/usr/local/libexec/brantel-helper/com.brantel.helper"
mkdir -p "$scratch/state" "$scratch/etc"
mkdir -m 0700 "$scratch/keychain"

# write_settings FILE PREFIX: the helper settings pointing every tool and path into the scratch.
write_settings() {
  cat >"$1" <<JSON
{"tools": {"systemctl": "$standin", "codesign": "$codesign"},
 "toolEnvironment": {"BRANTEL_SERVICE_STANDIN_STATE": "$scratch/state",
                     "BRANTEL_SERVICE_STANDIN_UNIT_DIR": "$unit_dir",
                     "BRANTEL_CODESIGN_TRUST_DIR": "$scratch/trust",
                     "BRANTEL_KEYCHAIN_DIR": "$scratch/keychain",
                     "BRANTEL_SECURITY_TOOL": "$2/security"},
 "installer": {"prefix": "$2", "unitDir": "$unit_dir", "environmentFile": "$env_file",
               "dataRoot": "$data_root", "logPath": "$log", "rotationPath": "$rotation",
               "helperUnitPath": "$helper_unit", "helperBinaryPath": "$helper_bin",
               "polkitActionPath": "${helper_unit%.service}.policy",
               "expectedTeam": "$team", "listenAddress": "127.0.0.1:$smb_port",
               "controlAddress": "127.0.0.1:$control_port"}}
JSON
  chmod 0644 "$1"
}
write_settings "$scratch/etc/helper.json" "$prefix"
export BRANTEL_HELPER_CONFIG="$scratch/etc/helper.json"

kc() { BRANTEL_KEYCHAIN_DIR="$scratch/keychain" "$build/platform/brantel-security" "$@"; }
main_pid() { "$standin_env" show brantel-daemon.service | sed -n 's/^MainPID=//p'; }
standin_env="$scratch/standin"
cat >"$standin_env" <<SH
#!/bin/sh
exec env BRANTEL_SERVICE_STANDIN_STATE="$scratch/state" BRANTEL_SERVICE_STANDIN_UNIT_DIR="$unit_dir" "$standin" "\$@"
SH
chmod 0755 "$standin_env"
smb_as() {  # smb_as PASSWORD COMMAND
  /usr/bin/smbclient "//127.0.0.1/BrantelTM" -p "$smb_port" -m SMB3_11 \
    --option='client min protocol=SMB3_11' --option='client signing=required' \
    -U "timemachine%$1" -c "$2" >/dev/null 2>&1
}
wait_for_health() {
  for _ in $(seq 1 100); do
    code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$control_port/health" || true)"
    [ "$code" = 204 ] && return 0
    sleep 0.1
  done
  return 1
}
wait_for_smb() {  # wait_for_smb PASSWORD
  for _ in $(seq 1 100); do smb_as "$1" pwd && return 0; sleep 0.1; done
  return 1
}

# --- A full install, watched for the secret on any command line.
( set +e +o pipefail; while :; do cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' ' '; echo; sleep 0.05; done ) >"$scratch/cmdlines" &
watcher=$!
secret="$("$probe" install 445 BrantelTM timemachine "$bundle" 65534 2>"$scratch/trace")" \
  || { cat "$scratch/trace"; fail "full install failed"; }
kill "$watcher" 2>/dev/null || true; wait "$watcher" 2>/dev/null || true; watcher=""
[[ "$secret" =~ ^[0-9a-f]{64}$ ]] || fail "secret is not 64 lower-case hexadecimal characters"
expected="trace: install: begin
trace: install: payload at $bundle/Contents/Resources/brantel-daemon
trace: install: prefix ready
trace: install: team verified (strict verify on the staged copy)
trace: install: binary placed
trace: install: data root ready
trace: install: generic row stored
trace: install: internet row stored
trace: install: secret stored for timemachine
trace: install: job plist written
trace: install: log ready
trace: install: newsyslog written
trace: load: bootout+bootstrap com.brantel.daemon
trace: install: job loaded
trace: install: done"
[ "$(cat "$scratch/trace")" = "$expected" ] || { diff <(echo "$expected") "$scratch/trace" || true; fail "trace lines"; }

while read -r path mode owner; do
  got="$(stat -c '%a %U:%G' "$path")"
  [ "$got" = "$mode $owner" ] || fail "$path is $got, expected $mode $owner"
done <<TABLE
$prefix 755 root:root
$prefix/brantel-daemon 755 root:root
$prefix/security 755 root:root
$data_root 750 root:root
$unit_dir/brantel-daemon.service 644 root:root
$env_file 600 root:root
$(dirname "$env_file") 700 root:root
$log 640 root:root
$rotation 644 root:root
TABLE
[ ! -e "$prefix/.verify-stage" ] || fail "the stage folder is left"
grep -qx 'BRANTEL_USER="timemachine"' "$env_file" || fail "BRANTEL_USER"
grep -qx 'BRANTEL_DESKTOP_USER="nobody"' "$env_file" || fail "BRANTEL_DESKTOP_USER"
[ "$(kc find-generic-password -a timemachine -s com.brantel.daemon -w)" = "$secret" ] || fail "generic row"
[ "$(kc find-internet-password -a timemachine -s 127.0.0.1 -r 'smb ' -w)" = "$secret" ] || fail "internet row"
wait_for_health || fail "GET /health did not answer 204"
wait_for_smb "$secret" || { cat "$log" | tail -20; ls -la "$scratch/state"; cat "$scratch/state/calls"; fail "smbclient could not log on with the secret"; }
smb_as "not-the-secret" pwd && fail "smbclient logged on with another password"
for f in "$scratch/cmdlines" "$scratch/trace" "$log" "$env_file" "$unit_dir/brantel-daemon.service"; do
  if grep -qF "$secret" "$f"; then fail "the secret appears in $f"; fi
done

# --- Log rotation with the installed entry, while the daemon keeps writing.
logrotate -d "$rotation" >/dev/null 2>&1 || fail "logrotate -d refused the entry"
head -c $((2 * 1024 * 1024)) /dev/zero | tr '\0' 'x' >>"$log"
logrotate -s "$scratch/logrotate.state" "$rotation" || fail "logrotate run"
[ -s "$log.1.bz2" ] || fail "no compressed copy"
bzip2 -t "$log.1.bz2" || fail "the copy is not bzip2"
smb_as "$secret" 'mkdir rotated; ls' || fail "the share after rotation"
for _ in $(seq 1 50); do [ -s "$log" ] && break; sleep 0.1; done
[ "$(stat -c %s "$log")" -lt $((1024 * 1024)) ] || fail "the log was not truncated"

# --- The same payload again while the daemon runs: nothing changes.
pid_before="$(main_pid)"
stamps() { stat -c '%i %Y.%y' "$prefix/brantel-daemon" "$prefix/security" "$unit_dir/brantel-daemon.service" \
  "$env_file" "$scratch/keychain/System.keychain" "$rotation"; }
before="$(stamps)"
again="$("$probe" install 445 BrantelTM timemachine "$bundle" 65534 2>"$scratch/trace2")" || fail "second install"
[ "$again" = "$secret" ] || fail "the stored secret was not returned"
[ "$(tail -1 "$scratch/trace2")" = "trace: install: already current" ] || fail "not already current"
[ "$(stamps)" = "$before" ] || fail "files changed on the second install"
[ "$(main_pid)" = "$pid_before" ] || fail "the daemon was restarted"
[ ! -e "$prefix/.verify-stage" ] || fail "the stage folder is left after the second install"
grep -q "^trace: install: team verified" "$scratch/trace2" || fail "the payload was not verified again"

# --- Another signed build: a full install with a new secret, the daemon restarted with it.
cp "$build/daemon/brantel-daemon" "$scratch/daemon-build2"
printf 'build 2' >>"$scratch/daemon-build2"
rm -rf "$bundle" && make_bundle "$bundle" "$scratch/daemon-build2"
fresh="$("$probe" install 445 BrantelTM timemachine "$bundle" 65534 2>"$scratch/trace3")" \
  || { cat "$scratch/trace3"; fail "install of a changed payload"; }
[ "$fresh" != "$secret" ] || fail "no new secret for a changed payload"
[ "$(kc find-generic-password -a timemachine -s com.brantel.daemon -w)" = "$fresh" ] || fail "generic row not updated"
[ "$(kc find-internet-password -a timemachine -s 127.0.0.1 -r 'smb ' -w)" = "$fresh" ] || fail "internet row not updated"
wait_for_smb "$fresh" || fail "the new secret is refused"
smb_as "$secret" pwd && fail "the old secret is still accepted"

# --- Refusals, with a fresh prefix: each fails with its detail and leaves no stage folder.
prefix2="$scratch/opt/brantel"
write_settings "$scratch/etc/refusals.json" "$prefix2"
refused() {  # refused BUNDLE EXPECTED-DETAIL-START
  local out
  out="$(BRANTEL_HELPER_CONFIG="$scratch/etc/refusals.json" "$probe" install 445 BrantelTM timemachine "$1" 65534 2>&1 >/dev/null)" \
    && fail "install of $1 succeeded"
  grep -qF "failure: daemonInstall: $2" <<<"$out" || { echo "$out"; fail "expected: $2"; }
  [ ! -e "$prefix2/.verify-stage" ] || fail "stage folder left by $1"
  printf '%s\n' "$out"
}
mkdir -p "$scratch/empty.app"
refused "$scratch/empty.app" "no engine payload inside $scratch/empty.app" >/dev/null
[ ! -e "$prefix2" ] || fail "a folder was made before the payload was found"
b="$scratch/other.app"; make_bundle "$b"
"$codesign" --sign "$scratch/otherkeys/OTHERTEAM1.key" --identifier brantel-daemon --team OTHERTEAM1 "$b/Contents/Resources/brantel-daemon"
refused "$b" "engine payload failed signature verification (" | grep -q "does not satisfy its designated Requirement" \
  || fail "another team's payload"
b="$scratch/unsigned.app"; make_bundle "$b"
# The daemon without its signature trailer.
python3 - "$build/daemon/brantel-daemon" "$b/Contents/Resources/brantel-daemon" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
end = data.rfind(b"BRANTEL-SIGNATURE-1\n")
open(sys.argv[2], "wb").write(data[:end] if end >= 0 else data)
PY
refused "$b" "engine payload failed signature verification (" | grep -q "code object is not signed at all" \
  || fail "an unsigned payload"
b="$scratch/flipped.app"; make_bundle "$b"
python3 - "$b/Contents/Resources/brantel-daemon" <<'PY'
import sys
p = sys.argv[1]
data = bytearray(open(p, "rb").read())
data[1000] ^= 1
open(p, "wb").write(data)
PY
refused "$b" "engine payload failed signature verification (" | grep -q "invalid signature (code or signature have been modified)" \
  || fail "a flipped byte"

# A signed payload that exits at once never reaches running.
b="$scratch/exits.app"; make_bundle "$b" /bin/false
refused "$b" "the engine job did not reach running state" >/dev/null
"$standin_env" stop brantel-daemon.service

# A keychain tool that refuses its store.
chmod 0750 "$scratch/keychain"
refused "$bundle" "keychain: " >/dev/null
chmod 0700 "$scratch/keychain"

# --- Removal: everything but the data root and the log; the helper's files only when ours.
BRANTEL_HELPER_CONFIG="$scratch/etc/helper.json" "$probe" install 445 BrantelTM timemachine "$bundle" 65534 >/dev/null 2>&1 \
  || fail "reinstall before removal"
daemon_pid="$(main_pid)"
mkdir -p "$(dirname "$helper_bin")"
echo helper >"$helper_bin"
printf '[Unit]\nDescription=setup helper\nX-Brantel-Label=com.brantel.helper\n' >"$helper_unit"
"$probe" remove || fail "removal"
kill -0 "$daemon_pid" 2>/dev/null && fail "the daemon still runs"
for gone in "$unit_dir/brantel-daemon.service" "$env_file" "$prefix" "$rotation" "$helper_unit" "$helper_bin"; do
  [ ! -e "$gone" ] || fail "$gone was not removed"
done
[ -d "$data_root" ] && [ -f "$log" ] || fail "the data root or the log was removed"
kc find-generic-password -a timemachine -s com.brantel.daemon -w >/dev/null 2>&1 && fail "generic row left"
kc find-internet-password -a timemachine -s 127.0.0.1 -r 'smb ' -w >/dev/null 2>&1 && fail "internet row left"
mkdir -p "$(dirname "$helper_bin")"
echo helper >"$helper_bin"
printf '[Unit]\nDescription=someone else\n' >"$helper_unit"
"$probe" remove || fail "removal with nothing installed"
[ -e "$helper_unit" ] || fail "a helper unit that is not ours was removed"
echo "daemon installer: ok"

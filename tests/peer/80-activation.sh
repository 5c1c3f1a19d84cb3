#!/usr/bin/env bash
# The activation engine end to end, as root, against the running daemon on 127.0.0.1: the real
# command runner, the real keychain tool on a scratch store, the Time Machine preferences file,
# brantel-tmutil, and a stand-in mounter that proves the password with a real SMB logon and, as
# mount.cifs does, mounts with the session user as the owner of the mounted root. The session
# user is the unprivileged account "nobody".
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/root_scratch.sh"
top="$(cd "$here/../.." && pwd)"
fail() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" = 0 ] || skip_script "needs root (mounts)"
session_uid="$(id -u nobody)"

# The helper settings and the tools they name sit on a road only root can write, outside the
# work tree; the driver (whose session child runs as nobody) and the tools nobody runs are
# copied there, where nobody can reach them too.
work="$(root_scratch brantel-peer-activation)"
install -d -m 0755 "$work/bin"
driver="$work/bin/brantel-activation-driver"
tmutil="$work/bin/brantel-tmutil"
security="$work/bin/brantel-security"
mounter="$work/bin/standin-mounter"
install -m 0755 "$BRANTEL_BUILD_DIR/app/brantel-activation-driver" "$driver"
install -m 0755 "$BRANTEL_BUILD_DIR/app/brantel-tmutil" "$tmutil"
install -m 0755 "$BRANTEL_BUILD_DIR/platform/brantel-security" "$security"
install -m 0755 "$top/app/activation/tests/tools/standin-mounter" "$mounter"
scanner=""
cleanup() {
  [ -n "$scanner" ] && kill "$scanner" 2>/dev/null || true
  { grep -F " $work/" /proc/self/mountinfo || true; } | awk '{print $5}' | while read -r m; do umount -l "$m" || true; done
  stop_daemon || true
  rm -rf "$work"
}
trap cleanup EXIT

start_daemon "$work/data" >"$work/daemon.log" 2>&1 || { cat "$work/daemon.log"; fail "daemon did not start"; }
url="smb://$SMB_USER@127.0.0.1:$SMB_PORT/BrantelTM"

state="$work/state"  # everything one run writes
prefs="$state/tm/com.apple.TimeMachine.plist"
markers="$state/markers/serverMarkers.plist"
record="$state/mounter.record"
road="$work/run/brantel-helper"

# write_settings [MOUNTER [BOUND [EXTRA_ENV_JSON]]]
write_settings() {
  local tool="${1:-$mounter}" bound="${2:-60}" extra="${3:-}"
  cat >"$work/settings.json" <<JSON
{"tools": {"tmutil": "$tmutil", "security": "$security", "mountCifs": "$tool"},
 "toolEnvironment": {"BRANTEL_HELPER_CONFIG": "$work/settings.json",
                     "BRANTEL_KEYCHAIN_DIR": "$state/keychain",
                     "BRANTEL_TEST_MOUNTER": "$mounter",
                     "STANDIN_MOUNT_RECORD": "$record",
                     "STANDIN_MOUNT_STATE": "$state/mounter.count"$extra},
 "serverMarkersPath": "$markers",
 "timeMachinePreferencesPath": "$prefs",
 "rootSeedMountPoint": "$road/root-seed",
 "sessionMountPoint": "$road/tm-seed",
 "mountBound": $bound}
JSON
  chmod 0644 "$work/settings.json"
}

fresh_state() {
  rm -rf "$state"; mkdir -p "$state"; chmod 0755 "$state"
  : >"$record"; chmod 0666 "$record"
}

# activate SECRET|- [UID]: runs the driver; sets out and rc
activate() {
  local secret="$1" uid="${2:-$session_uid}"
  rc=0
  if [ "$secret" = "-" ]; then
    out="$(BRANTEL_HELPER_CONFIG="$work/settings.json" "$driver" activate --port "$SMB_PORT" \
             --share BrantelTM --user "$SMB_USER" --session-uid "$uid" 2>"$work/driver.err")" || rc=$?
  else
    out="$(printf '%s\n' "$secret" | BRANTEL_HELPER_CONFIG="$work/settings.json" "$driver" activate \
             --port "$SMB_PORT" --share BrantelTM --user "$SMB_USER" --session-uid "$uid" \
             --secret-stdin 2>"$work/driver.err")" || rc=$?
  fi
}
reply() { grep '^reply: ' <<<"$out" | sed 's/^reply: //'; }
progress() { grep '^progress: ' <<<"$out" | sed 's/^progress: //' | paste -sd, -; }
expect_failure() {  # expect_failure KIND DETAIL
  [ "$rc" = 1 ] || fail "expected a failure, rc=$rc: $out"
  local want="{\"failure\":{\"kind\":\"$1\",\"detail\":\"$2\"}}"
  [ "$(reply)" = "$want" ] || fail "expected $want, got $(reply)"
}
nothing_mounted() { ! grep -qF " $work/" /proc/self/mountinfo || fail "still mounted: $(grep -F " $work/" /proc/self/mountinfo)"; }
as_xml() { plistutil -i "$1" -f xml -o -; }
fingerprint() { stat -c '%i %Y' "$markers" "$prefs" "$state/keychain/System.keychain"; }

five="serverMarkers,restartNetAuth,rootGssSeed,seedMount,registerDestination"

# ---- the engine end to end, with a scan of every process's arguments while it runs ----
write_settings
fresh_state
: >"$work/scan"
# Built-ins only, so the scanner itself never holds the secret in its arguments.
( while :; do
    for f in /proc/[0-9]*/cmdline; do
      parts=()
      { mapfile -d '' parts <"$f"; } 2>/dev/null || continue
      [[ "${parts[*]}" == *"$SMB_PASSWORD"* ]] && echo "$f" >>"$work/scan"
    done
    sleep 0.05
  done ) &
scanner=$!
activate "$SMB_PASSWORD"
kill "$scanner"; wait "$scanner" 2>/dev/null || true; scanner=""
[ "$rc" = 0 ] || fail "activation failed: $out $(cat "$work/driver.err")"
[ ! -s "$work/scan" ] || fail "the secret was on a command line: $(cat "$work/scan")"
reply | grep -q "\"outcome\":\"registered\"" || fail "outcome: $(reply)"
reply | grep -q "\"stepsRun\":\[\"serverMarkers\",\"restartNetAuth\",\"rootGssSeed\",\"seedMount\",\"registerDestination\"\]" || fail "steps: $(reply)"
[ "$(progress)" = "$five" ] || fail "progress: $(progress)"
! grep -qF -- "$SMB_PASSWORD" <<<"$out" || fail "the secret is in the reply"
as_xml "$markers" | grep -q '<key>127.0.0.1</key>' || fail "markers"
[ "$(as_xml "$prefs" | grep -c '<key>DestinationID</key>')" = 1 ] || fail "not one destination"
as_xml "$prefs" | grep -qF "<string>$url</string>" || fail "no entry for $url"
as_xml "$prefs" | grep -q '<key>BackupAlias</key>' || fail "no alias record"
as_xml "$prefs" | grep -A1 '<key>AutoBackup</key>' | grep -q '<true/>' || fail "AutoBackup"
# Both mounts read the secret: the root mount with a line feed, the session mount without.
secret_hex="$(printf '%s' "$SMB_PASSWORD" | xxd -p -c 0)"
grep -qx "input=${secret_hex}0a" "$record" || fail "root mount input"
grep -qx "input=${secret_hex}" "$record" || fail "session mount input"
# The keychain row holds the secret, and it logs on to the daemon.
stored="$(BRANTEL_KEYCHAIN_DIR="$state/keychain" "$security" find-internet-password -a "$SMB_USER" -s 127.0.0.1 -r 'smb ' -w /Library/Keychains/System.keychain)"
[ "$stored" = "$SMB_PASSWORD" ] || fail "keychain row"
printf '%s' "$stored" | PASSWD_FD=0 smbclient //127.0.0.1/BrantelTM -p "$SMB_PORT" -m SMB3_11 \
  --option='client min protocol=SMB3_11' --option='client signing=required' -U "$SMB_USER" -c pwd >/dev/null 2>&1 \
  || fail "the stored password does not log on"
nothing_mounted
for d in "$road/root-seed" "$road/tm-seed"; do
  p="$d"
  while [ "$p" != / ]; do
    [ -d "$p" ] && [ ! -L "$p" ] || fail "$p is not a folder"
    [ "$(stat -c %u "$p")" = 0 ] || fail "$p does not belong to root"
    perm="$(stat -c %a "$p")"
    [ $(( 8#$perm & 8#022 )) = 0 ] || [ $(( 8#$perm & 8#1000 )) != 0 ] || fail "$p is writable by others ($perm)"
    p="$(dirname "$p")"
  done
done
[ "$(stat -c %a "$road/root-seed")" = 700 ] || fail "root seed mode"
# brantel-tmutil, as the session user, lists the destination.
runuser -u nobody -- env BRANTEL_TM_PREFERENCES="$prefs" "$tmutil" destinationinfo | grep -qxF "URL : $url" || fail "tmutil as nobody"

# ---- a second run changes nothing ----
before="$(fingerprint)"
activate "$SMB_PASSWORD"
[ "$rc" = 0 ] || fail "second run: $out"
reply | grep -q '"outcome":"alreadyActive"' || fail "second run: $(reply)"
[ -z "$(progress)" ] || fail "second run made progress calls"
[ "$(fingerprint)" = "$before" ] || fail "second run changed files"

# ---- failure paths ----
fresh_state
activate "wrong-$SMB_PASSWORD"
expect_failure rootGssSeed "root GSS seed mount failed with status 32"
nothing_mounted

fresh_state
write_settings "$mounter" 60 ', "STANDIN_MOUNT_FAIL_SESSION": "1"'
activate "$SMB_PASSWORD"
[ "$rc" = 0 ] || fail "one failed session mount: $out"
[ "$(progress)" = "$five" ] || fail "retry progress: $(progress)"
reply | grep -q "\"stepsRun\":\[\"serverMarkers\",\"restartNetAuth\",\"rootGssSeed\",\"seedMount\",\"registerDestination\"\]" || fail "retry steps"
grep -q "uid=$session_uid args=" "$record" || fail "the child did not run as the session user"
nothing_mounted

fresh_state
write_settings "$mounter" 60 ', "STANDIN_MOUNT_FAIL_SESSION": "2"'
activate "$SMB_PASSWORD"
expect_failure seedMount "NetFS seed mount failed with status 32"
nothing_mounted

fresh_state
write_settings
activate -
expect_failure rootGssSeed "no SMB secret in the activation request"
[ ! -s "$record" ] || fail "a mount ran without a secret"
[ ! -e "$state/keychain/System.keychain" ] || fail "a password was stored without a secret"

fresh_state
activate "$SMB_PASSWORD" 0
expect_failure invalidRequest "no login session to run in"

# The real mounter, where the kernel can mount CIFS (built in, or a module it can load): the
# whole activation through mount.cifs, and nothing left mounted.
kernel_mounts_cifs() {
  grep -qwE 'cifs|smb3' /proc/filesystems && return 0
  command -v modinfo >/dev/null 2>&1 && modinfo cifs >/dev/null 2>&1
}
if [ ! -x /usr/sbin/mount.cifs ]; then
  skip_part "the real mounter" "/usr/sbin/mount.cifs is not installed"
elif ! kernel_mounts_cifs; then
  skip_part "the real mounter" "this kernel cannot mount CIFS: no cifs in /proc/filesystems, no cifs module"
else
  fresh_state
  write_settings /usr/sbin/mount.cifs
  activate "$SMB_PASSWORD"
  [ "$rc" = 0 ] || fail "activation through mount.cifs: $out $(cat "$work/driver.err")"
  reply | grep -q '"outcome":"registered"' || fail "mount.cifs: $(reply)"
  nothing_mounted
fi

# A seed mount left in place (the session user's, as the owner option makes it) is released on
# request, and the next activation mounts in the same folder again.
fresh_state
write_settings
install -d -m 0755 "$road" "$road/tm-seed"
printf '%s\n' "$SMB_PASSWORD" | PASSWD_FD=0 STANDIN_MOUNT_RECORD="$record" "$mounter" //127.0.0.1/BrantelTM \
  "$road/tm-seed" -o "username=$SMB_USER,port=$SMB_PORT,vers=3.1.1,nosharesock,uid=$session_uid,forceuid,gid=$(id -g nobody),forcegid,file_mode=0600,dir_mode=0700" \
  || fail "the stand-in did not mount"
[ "$(stat -c %u "$road/tm-seed")" = "$session_uid" ] || fail "the mounted root is not the session user's"
BRANTEL_HELPER_CONFIG="$work/settings.json" "$driver" release
nothing_mounted
activate "$SMB_PASSWORD"
[ "$rc" = 0 ] || fail "activation after a release: $out $(cat "$work/driver.err")"
nothing_mounted

# A mounter that never returns is stopped at the bound.
fresh_state
write_settings "$mounter" 2 ', "STANDIN_MOUNT_HANG": "1"'
activate "$SMB_PASSWORD"
expect_failure rootGssSeed "root GSS seed mount failed with status 1"
nothing_mounted
# Only this run's mounter counts (its record file in its environment): another copy of these
# tests may hang one of its own meanwhile.
[ -z "$(own_pids "STANDIN_MOUNT_RECORD=$record" -f standin-mounter-hung)" ] || fail "the hung mounter still runs"

# A link planted where the session mount point belongs is refused; its target stays untouched.
fresh_state
write_settings
rm -rf "$road/tm-seed"; mkdir -p "$work/elsewhere"; ln -s "$work/elsewhere" "$road/tm-seed"
activate "$SMB_PASSWORD"
[ "$rc" = 1 ] || fail "planted link accepted"
reply | grep -q '"kind":"seedMount","detail":"mount point: ' || fail "planted link: $(reply)"
[ -z "$(ls -A "$work/elsewhere")" ] || fail "the link's target changed"
nothing_mounted
BRANTEL_HELPER_CONFIG="$work/settings.json" "$driver" release
nothing_mounted

echo "activation peer test: ok"

#!/usr/bin/env bash
# The settings window under Xvfb against the real daemon (supervised, so it starts again after it
# stops itself) and a bucket on the S3 test server: the mounted bucket's row after a 20 MiB put
# over SMB, budgets through the row's popover (counted at a relay), the durability check with the
# bucket there, stopped and paused, the Durability pane against GET /status, the daemon stopped
# (the table's figures marked as the last known) and "Try again" (nothing stale left), removal, a local-only daemon, and a daemon whose bucket its environment fixes
# (removal refused; a second machine's history found, adopted and unbound). Screenshots go to
# build/screenshots/settings-*.png, light and dark, each checked by its stage and here.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"
source "$here/lib/app.sh"
BRANTEL_XVFB_SCREEN=1280x900x24 under_xvfb "${BASH_SOURCE[0]}" "$@"
shots="$BRANTEL_BUILD_DIR/screenshots"
mkdir -p "$shots"

work="$(peer_work_dir brantel-app-settings)"
# Screenshots older than this run are not its own (the settings panes' script writes others
# beside them).
: >"$work/started"
relay_pid=""
cleanup_more() { stop_pid "$relay_pid"; [ -n "${S3PID:-}" ] && kill -CONT "$S3PID" 2>/dev/null; true; }
app_peer_traps "$work"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb BRANTEL_SCREENSHOT_DIR="$shots" LANG=en_US.UTF-8 TZ=UTC

# stage NAME [VAR=VALUE...]: the window's checks of that stage.
stage() {
  local name="$1"; shift
  env "$@" BRANTEL_SETTINGS_PEER_STAGE="$name" "$BRANTEL_BUILD_DIR/app/settings_tests" \
    --gtest_filter='SettingsPeer.*' --gtest_brief=1 >"$work/$name.out" 2>&1 \
    || { cat "$work/$name.out"; fail "settings stage $name"; }
  stage_passed "$work/$name.out" 1 || fail "stage $name ran no check"
  grep -h '^verify\|^refused\|^durability' "$work/$name.out" || true
  echo "stage $name: ok"
}
# shot NAME: NAME-light.png and NAME-dark.png exist and are not blank.
shot() {
  local s
  for s in light dark; do
    local f="$shots/$1-$s.png"
    [ -s "$f" ] || fail "no screenshot $1-$s"
    [ "$f" -nt "$work/started" ] || fail "screenshot $1-$s was not taken by this run"
    [ "$(identify -format %k "$f")" -gt 50 ] || fail "screenshot $1-$s is blank"
    distinct_shot "$f"
  done
  echo "screenshots $1 (light, dark): ok"
}
# reads NAME TEXT...: the light screenshot's text, read back, holds each TEXT.
reads() {
  local name="$1"; shift
  shot_reads "$shots/$name-light.png" "$work" "$@"
  echo "screenshot $name: text ok"
}
# reads_dark NAME TEXT...: the same of the dark screenshot, read in negative.
reads_dark() {
  local name="$1"; shift
  convert "$shots/$name-dark.png" -negate "$work/$name-dark-negative.png"
  shot_reads "$work/$name-dark-negative.png" "$work" "$@"
  echo "screenshot $name-dark: text ok"
}
# never_reads NAME TEXT...: no TEXT is read back from the light screenshot (read by `reads`).
never_reads() {
  local name="$1" t; shift
  for t in "$@"; do
    ! grep -qiF "$t" "$work/$name-light.txt" || fail "screenshot $name: \"$t\" still shows"
  done
  echo "screenshot $name: none of $* shows"
}
# keychain_row ROOT ACCOUNT: 0 when the daemon's keychain holds that row.
keychain_row() {
  BRANTEL_KEYCHAIN_DIR="$1/keychain" "$BRANTEL_BUILD_DIR/platform/brantel-security" \
    find-generic-password -s com.brantel.daemon -a "$2" >/dev/null 2>&1
}

root="$work/root"
control_port="$(free_port)"
supervised_daemon_commands "$root"
export BRANTEL_DATA_ROOT="$root" BRANTEL_SETTINGS_PEER_PORT="$control_port"
export BRANTEL_SETTINGS_PEER_STOP="$DAEMON_STOP_COMMAND" BRANTEL_SETTINGS_PEER_START="$DAEMON_START_COMMAND"
use_s3rver "$work" || fail "the S3 server did not start"
export BRANTEL_SETTINGS_PEER_BUCKET="$BRANTEL_APP_PEER_BUCKET" BRANTEL_SETTINGS_PEER_ENDPOINT="$BRANTEL_APP_PEER_ENDPOINT"
export BRANTEL_SETTINGS_PEER_ACCESS="$BRANTEL_APP_PEER_ACCESS" BRANTEL_SETTINGS_PEER_SECRET="$BRANTEL_APP_PEER_SECRET"

start_daemon_supervised "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" >"$work/daemon.log" 2>&1 \
  || fail "daemon did not start"

# 1. The destination saved with its keys; the daemon mounts it; 20 MiB over SMB.
stage adopt
head -c 20971520 /dev/urandom > "$work/big.bin"
(cd "$work" && smb -c 'put big.bin big.bin' >/dev/null 2>&1) || fail "smb put"
stage row
shot settings-destinations
reads settings-destinations "Destinations" "brantel-test" "Connected" "Time Machine account"

# 2. Budgets, counted at a relay in front of the daemon.
start_counting_relay "$control_port" "$work" || fail "the relay did not start"
relay_pid="$RELAY_PID"
stage budget BRANTEL_SETTINGS_PEER_RELAY_PORT="$RELAY_PORT" BRANTEL_SETTINGS_PEER_RELAY_LOG="$work/relay.log"
stop_pid "$relay_pid"; relay_pid=""
shot settings-budget-editor
shot settings-budget-abc
shot settings-destinations-budget
reads settings-destinations-budget "of 1.0" "GiB budget" "Change budget"
reads settings-budget-editor "Storage budget for brantel-test" "Set budget" "Cancel"
# Not a number: the explanation's last line and the reason under the field, whole, in both.
reads settings-budget-abc "Leave it empty" "Type a number of GiB"
reads_dark settings-budget-abc "Leave it empty" "Type a number of GiB"

# 3. The durability check: the bucket there, stopped, paused.
stage verify BRANTEL_SETTINGS_PEER_BUCKET_STATE=up
stop_pid "$S3PID"; S3PID=""
stage verify BRANTEL_SETTINGS_PEER_BUCKET_STATE=stopped
start_s3rver "$work/s3" "$S3PORT" || fail "the S3 server did not start again"
s3_node="$(pgrep -P "$S3PID" | head -1 || true)"
kill -STOP "$S3PID" ${s3_node:+"$s3_node"}
stage verify BRANTEL_SETTINGS_PEER_BUCKET_STATE=paused
kill -CONT "$S3PID" ${s3_node:+"$s3_node"}

# 4. The Durability pane against GET /status.
stage durability
shot settings-durability
reads settings-durability "1.0.0" "Durable in storage" "Waiting on storage"

# 5. The daemon stopped: the banner, the table's figures marked as the last known, no readings;
#    "Try again" once it is back, and nothing of its absence left.
stage offline
shot settings-banner
shot settings-no-readings
shot settings-engine-back
reads settings-banner "can't reach its engine" "Try again" "Last known figures" "Unknown"
never_reads settings-banner "Connected" "Unreachable" "Durable."
reads settings-no-readings "No engine readings yet"
reads settings-engine-back "Destinations" "Check durability"
never_reads settings-engine-back "isn't running" "Last known" "can't reach" "Unknown"

# 7. Removal: the daemon lets go of the bucket and its keys.
keychain_row "$root" brantel-r2-access || fail "no keychain row before the removal"
stage remove
shot settings-remove-confirmation
shot settings-destinations-empty
reads settings-destinations-empty "No storage yet"
reads settings-remove-confirmation "Stop backing up to brantel-test" "Stop using it"
[ ! -e "$root/destination.txt" ] || fail "the destination file is still there"
! keychain_row "$root" brantel-r2-access || fail "the access key row is still there"
! keychain_row "$root" brantel-r2-secret || fail "the secret key row is still there"
echo "removal at the daemon: ok"

# 4 (local-only). The daemon now serves without a bucket: the no-bucket note.
stage durability BRANTEL_SETTINGS_PEER_LOCAL=1
shot settings-durability-local
stop_daemon || true

# 6 and 8. A daemon whose bucket its environment fixes, over a bucket holding a second machine's
# history under "tm/". It links a history only on a machine whose platform serial it can read:
# here it runs in a user and mount namespace of its own whose /sys/class holds a DMI serial.
other="a1b2c3d4e5f60718"
# Only that history: this machine's own from the stages above goes.
aws_ s3 rm --quiet --recursive "s3://brantel-test/tm/"
printf 'aaaaaaaaaa' > "$work/band0"; printf 'used_bytes=10\n' > "$work/usage"
aws_ s3 cp --quiet "$work/band0" "s3://brantel-test/tm/$other/Mac.sparsebundle/bands/0"
aws_ s3 cp --quiet "$work/usage" "s3://brantel-test/tm/$other/_usage"
find "$work/s3/brantel-test/tm/$other" -type f -exec touch -d '2 days ago' {} +
fake="$work/build"
serial_build "$fake"
root2="$work/root2"
export BRANTEL_DATA_ROOT="$root2" BRANTEL_TEST_SERIAL=C02BRANTEL0009
supervised_daemon_commands "$root2"
export BRANTEL_SETTINGS_PEER_STOP="$DAEMON_STOP_COMMAND" BRANTEL_SETTINGS_PEER_START="$DAEMON_START_COMMAND"
BRANTEL_BUILD_DIR="$fake" start_daemon_supervised "$root2" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" \
  BRANTEL_R2_ENDPOINT="http://127.0.0.1:$S3PORT" BRANTEL_R2_BUCKET=brantel-test \
  BRANTEL_R2_ACCESS_KEY="$S3RVER_ACCESS_KEY" BRANTEL_R2_SECRET_KEY="$S3RVER_SECRET_KEY" \
  >"$work/daemon2.log" 2>&1 || fail "the daemon with a fixed bucket did not start"
stage remove BRANTEL_SETTINGS_PEER_IMMUTABLE=1
stage history BRANTEL_SETTINGS_PEER_OTHER_PREFIX="tm/$other"
shot settings-history-found
shot settings-history-linked
reads settings-history-found "Previous backup history found"
reads settings-history-linked "Bound prefix" "Stop serving it"
stop_daemon || true
echo "settings window against the daemon: ok"

#!/usr/bin/env bash
# Adoption of an earlier backup history, the popover and its sheet under Xvfb against the real
# daemon (supervised, so it starts again after it stops to re-bind), with a bucket on the S3 test
# server that already holds a second machine's history under "tm/": a recent history refused with
# the daemon's sentence, Start fresh, Adopt through the daemon's restart (a file put over SMB then
# lands under the adopted prefix), unbind, and a daemon without a bucket. Screenshots go to
# build/screenshots/, each checked by the model's stage and its text read back.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"
source "$here/lib/app.sh"
under_xvfb "${BASH_SOURCE[0]}" "$@"
shots="$BRANTEL_BUILD_DIR/screenshots"
mkdir -p "$shots"

work="$(peer_work_dir brantel-app-adoption)"
app_peer_traps "$work"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb BRANTEL_ADOPTION_SHOTS="$shots"

other="a1b2c3d4e5f60718"
export BRANTEL_ADOPTION_PREFIX="tm/$other"

# stage NAME: the model's and the popover's checks of that stage.
stage() {
  BRANTEL_ADOPTION_PEER_STAGE="$1" "$BRANTEL_BUILD_DIR/app/shell_tests" --gtest_filter='AdoptionPeer.*' \
    --gtest_brief=1 >"$work/$1.out" 2>&1 || { cat "$work/$1.out"; fail "adoption stage $1"; }
  stage_passed "$work/$1.out" 1 || fail "adoption stage $1 ran no check"
  echo "stage $1: ok"
}
# reads SHOT TEXT...: the screenshot's text, read back, holds each TEXT; its dark twin is there
# too, and reads the same.
reads() {
  local name="$1"; shift
  shot_reads "$shots/$name.png" "$work" "$@"
  shot_reads "$shots/$name-dark.png" "$work" "$@"
  distinct_shot "$shots/$name.png" "$shots/$name-dark.png"
  echo "screenshot $name (light, dark): ok"
}

# The bucket, with a second machine's history as the daemon's adoption tests lay it.
use_s3rver "$work" || fail "the S3 server did not start"
printf 'aaaaaaaaaa' > "$work/band0"; printf 'bbbbbbbbbbbbbbbbbbbb' > "$work/band1"
printf 'used_bytes=30\n' > "$work/usage"
aws_ s3 cp --quiet "$work/band0" "s3://brantel-test/tm/$other/Mac.sparsebundle/bands/0"
aws_ s3 cp --quiet "$work/band1" "s3://brantel-test/tm/$other/Mac.sparsebundle/bands/1"
aws_ s3 cp --quiet "$work/usage" "s3://brantel-test/tm/$other/_usage"

# The daemon links a history only on a machine whose platform serial it can read. Here it runs in
# a user and mount namespace of its own whose /sys/class holds a DMI serial (BRANTEL_TEST_SERIAL):
# a stand-in build folder whose daemon is that wrapper.
fake="$work/build"
serial_build "$fake"

control_port="$(free_port)"
export BRANTEL_APP_PEER_PORT="$control_port"
# start_with_bucket ROOT SERIAL: the supervised daemon of that machine over the bucket (the keys
# reach it through its environment, at every start).
start_with_bucket() {
  export BRANTEL_DATA_ROOT="$1" BRANTEL_TEST_SERIAL="$2"
  supervised_daemon_commands "$1"
  BRANTEL_BUILD_DIR="$fake" start_daemon_supervised "$1" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" \
    BRANTEL_R2_ENDPOINT="http://127.0.0.1:$S3PORT" BRANTEL_R2_BUCKET=brantel-test \
    BRANTEL_R2_ACCESS_KEY="$S3RVER_ACCESS_KEY" BRANTEL_R2_SECRET_KEY="$S3RVER_SECRET_KEY" \
    || fail "daemon did not start"
}
start_with_bucket "$work/root" C02BRANTEL0001

# Just written: the daemon offers the history but refuses to link it.
stage refused
reads adoption-row "Previous backup history found"
reads adoption-confirm "Point this Mac at its previous" "This Mac replaced the old one" "Adopt previous backups"
reads adoption-refused "the previous history was written to" "This Mac replaced the old one"

# The history now last written two days ago: the offer, still standing, is linked.
find "$work/s3/brantel-test/tm" -type f -exec touch -d '2 days ago' {} +
stage adopt
reads adoption-linking "Linking" "Restarting Brantel"
reads adoption-linked "Linked to the previous backups"

# A file put over SMB lands under the adopted prefix.
printf 'after adoption\n' > "$work/after.txt"
(cd "$work" && smb -c 'put after.txt after.txt' >/dev/null 2>&1) || fail "smb put"
for _ in $(seq 1 50); do
  aws_ s3 ls "s3://brantel-test/tm/$other/after.txt" >/dev/null 2>&1 && break
  sleep 0.2
done
aws_ s3 cp --quiet "s3://brantel-test/tm/$other/after.txt" "$work/back.txt" || fail "not under tm/$other/"
cmp -s "$work/after.txt" "$work/back.txt" || fail "the file read back differs"
echo "smb put under the adopted prefix: ok"

stage unbind
stop_daemon || true

# Another Mac finds the same history and declines it.
start_with_bucket "$work/root2" C02BRANTEL0002
stage fresh
stop_daemon || true

# A daemon without a bucket answers a confirm with its own sentence.
export BRANTEL_DATA_ROOT="$work/plain"
start_daemon "$work/plain" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" || fail "plain daemon"
stage nobucket
reads adoption-no-bucket "not configured"
stop_daemon || true
echo "adoption against the daemon: ok"

#!/usr/bin/env bash
# Keys held down on a real X server (Xvfb with its own auto-repeat, 250 ms then 30 a second), as a
# person holds them, against the real daemon and a bucket on the S3 test server that holds a second
# machine's recent history: xdotool holds Return, KP_Enter and Space 1.5 s on the popover's
# adoption sheet ("Adopt previous backups", "Start fresh", its switch), on Activate and "Try
# Again", and on the settings window's "Check durability" and "Remove…". A relay in front of the
# daemon writes every request's first line: one confirmation, one dismissal, one check and no
# removal reached the daemon; the helper the activation goes to counts one attempt per hold. Each
# stage checks that the application received several presses of each held key.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"
source "$here/lib/app.sh"
# The server keeps its settings (the repeat rate below) when its last client goes.
BRANTEL_XVFB_SCREEN=1280x900x24 BRANTEL_XVFB_OPTIONS=-noreset under_xvfb "${BASH_SOURCE[0]}" "$@"

work="$(peer_work_dir brantel-held-keys)"
relay_pid="" split_pid=""
cleanup_more() { stop_pid "$relay_pid"; stop_pid "$split_pid"; }
app_peer_traps "$work"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb LANG=en_US.UTF-8 TZ=UTC

# The X server repeats a held key itself, as a desktop's does.
xset r on
xset r rate 250 30
xset q | grep -q "auto repeat:  on" || fail "the X server's auto-repeat is off: $(xset q | grep -i 'repeat')"
xset q | grep -Eq "auto repeat delay: +250 +repeat rate: +30" \
  || fail "the X server's repeat rate was not set: $(xset q | grep -i 'repeat')"
echo "X auto-repeat: on, 250 ms, 30 a second"

# The application reaches the X server through a relay that hands it each repeat's release and
# press in two reads, as a loaded machine does (this X server otherwise writes the two at once,
# and Qt then flags the repeat itself).
real_display="${DISPLAY#:}"; real_display="${real_display%%.*}"
/usr/bin/python3 "$here/lib/x_split_relay.py" "/tmp/.X11-unix/X$real_display" \
  >"$work/split.display" 2>"$work/split.log" &
split_pid=$!
wait_for 10 test -s "$work/split.display" || fail "the X relay did not start: $(cat "$work/split.log")"
split_display=":$(cat "$work/split.display")"
xauth add "$split_display" MIT-MAGIC-COOKIE-1 "$(xauth list "$DISPLAY" | awk '{print $3; exit}')"

# stage NAME: the holds of that stage.
stage() {
  DISPLAY="$split_display" BRANTEL_HELD_KEYS_PEER_STAGE="$1" "$BRANTEL_BUILD_DIR/app/shell_tests" --gtest_filter='HeldKeysPeer.*' \
    --gtest_brief=1 >"$work/$1.out" 2>&1 || { cat "$work/$1.out"; fail "held keys stage $1"; }
  stage_passed "$work/$1.out" 1 || fail "held keys stage $1 ran no check"
  grep " held on " "$work/$1.out" || true
  echo "stage $1: ok"
}

# The bucket, with a second machine's history just written (so the daemon offers it and refuses
# to link it, and "Adopt previous backups" stays on the sheet to be pressed again).
other="a1b2c3d4e5f60718"
use_s3rver "$work" || fail "the S3 server did not start"
printf 'aaaaaaaaaa' > "$work/band0"; printf 'used_bytes=10\n' > "$work/usage"
aws_ s3 cp --quiet "$work/band0" "s3://brantel-test/tm/$other/Mac.sparsebundle/bands/0"
aws_ s3 cp --quiet "$work/usage" "s3://brantel-test/tm/$other/_usage"

# The daemon looks for earlier histories only on a machine whose platform serial it can read: it
# runs in a user and mount namespace whose /sys/class holds one. Its bucket is fixed by its
# environment.
fake="$work/build"
serial_build "$fake"
control_port="$(free_port)"
export BRANTEL_DATA_ROOT="$work/root" BRANTEL_TEST_SERIAL=C02BRANTEL0007
BRANTEL_BUILD_DIR="$fake" start_daemon "$work/root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" \
  BRANTEL_R2_ENDPOINT="http://127.0.0.1:$S3PORT" BRANTEL_R2_BUCKET=brantel-test \
  BRANTEL_R2_ACCESS_KEY="$S3RVER_ACCESS_KEY" BRANTEL_R2_SECRET_KEY="$S3RVER_SECRET_KEY" \
  >"$work/daemon.log" 2>&1 || fail "daemon did not start"

start_counting_relay "$control_port" "$work" || fail "the relay did not start"
relay_pid="$RELAY_PID"
export BRANTEL_HELD_KEYS_PEER_PORT="$RELAY_PORT" BRANTEL_HELD_KEYS_PEER_REQUESTS="$work/requests.log"

stage popover
stage settings
echo "requests that changed something: $(grep -cv '^GET ' "$work/requests.log" || true)"
grep -v '^GET ' "$work/requests.log" | sort | uniq -c
echo "repeats the X relay split: $(tail -1 "$work/split.log")"
stop_pid "$relay_pid"; relay_pid=""
stop_pid "$split_pid"; split_pid=""
stop_daemon || true
echo "held keys against the daemon: ok"

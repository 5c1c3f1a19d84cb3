#!/usr/bin/env bash
# The application as a person sees it, under Xvfb with trayer as the tray host, against the real
# daemon: the tray's readout in three phases (screenshots into build/screenshots/, each with a
# pixel check of the bar's colour and the tray's text read back), then, without a tray, the strip
# window and a click on it that opens the popover.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
if [ -z "${BRANTEL_APP_TRAY_INNER:-}" ]; then
  export BRANTEL_APP_TRAY_INNER=1
  exec xvfb-run -a -s "-screen 0 800x480x24" bash "${BASH_SOURCE[0]}" "$@"
fi
source "$here/lib/daemon.sh"
shell_tests="$BRANTEL_BUILD_DIR/app/shell_tests"
brantel="$BRANTEL_BUILD_DIR/app/brantel"
shots="$BRANTEL_BUILD_DIR/screenshots"
mkdir -p "$shots"

work="$(mktemp -d /var/tmp/brantel-app-tray.XXXXXX)"
s3_pid="" app_pid="" tray_pid=""
cleanup() {
  set +e
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$tray_pid" ] && kill "$tray_pid" 2>/dev/null && wait "$tray_pid" 2>/dev/null
  stop_daemon || true
  [ -n "$s3_pid" ] && kill "$s3_pid" 2>/dev/null && wait "$s3_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
fail() { echo "FAIL: $*"; exit 1; }

# The application's own folders, and its presence preferences: the readout, always.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME/Brantel" "$XDG_DATA_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
printf '[General]\nmenubar.presence=readout\nmenubar.readout=always\n' > "$XDG_CONFIG_HOME/Brantel/Brantel.ini"

root="$work/root"
control_port="$(free_port)"
export BRANTEL_DATA_ROOT="$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" BRANTEL_APP_PEER_PORT="$control_port"
export BRANTEL_APP_PEER_STOP="touch '$root/.hold'; kill \$(cat '$root/.daemon-pid'); while kill -0 \$(cat '$root/.daemon-pid') 2>/dev/null; do sleep 0.1; done"
export BRANTEL_APP_PEER_START="rm -f '$root/.hold'"
start_daemon_supervised "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" || fail "daemon did not start"

start_tray() {
  trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
    --transparent false --tint 0xdddddd --expand true >/dev/null 2>&1 &
  tray_pid=$!
  for _ in $(seq 1 50); do xdotool search --class trayer >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "trayer did not start"
}

# start_app: brantel reads the daemon once at start (the popover stays closed).
start_app() {
  : > "$work/app.out"
  BRANTEL_DEBUG=1 "$brantel" >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
}
stop_app() { kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null || true; app_pid=""; }

# wait_text TEXT: the application reported TEXT (a line of its tray or popover).
wait_text() {
  for _ in $(seq 1 100); do grep -qF "$1" "$work/app.out" && return 0; sleep 0.1; done
  cat "$work/app.out" "$work/app.err"; fail "the application did not show: $1"
}

# shot NAME COLOUR: the whole screen, and the tray's corner must hold the bar's colour.
shot() {
  sleep 0.5
  import -window root "$shots/$1.png"
  convert "$shots/$1.png" -gravity NorthEast -crop 260x30+0+0 +repage "$work/corner.png"
  convert "$work/corner.png" -format %c histogram:info:- > "$work/colours.txt"
  grep -qi "#$2" "$work/colours.txt" || fail "screenshot $1: no pixel of the colour #$2 in the tray"
  echo "screenshot $1: ok (#$2 in the tray)"
}

stream=A97A2E failure=A63A2E
start_tray
start_app
wait_text "TRAY Brantel backup: Not connected"
shot app-tray-not-connected "$stream"
stop_app

# A bucket on the S3 test server, stored through the kit: up to date.
export BRANTEL_APP_PEER_BUCKET=app-tray BRANTEL_APP_PEER_ACCESS=APPTRAYACCESS BRANTEL_APP_PEER_SECRET=app-tray-secret
S3RVER_ACCESS_KEY="$BRANTEL_APP_PEER_ACCESS" S3RVER_SECRET_KEY="$BRANTEL_APP_PEER_SECRET" \
  bash "$top/scripts/s3rver-start" --bucket "$BRANTEL_APP_PEER_BUCKET" --dir "$work/s3" >"$work/s3.port" 2>"$work/s3.err" &
s3_pid=$!
for _ in $(seq 1 100); do [ -s "$work/s3.port" ] && break; sleep 0.1; done
[ -s "$work/s3.port" ] || { cat "$work/s3.err"; fail "the S3 server did not start"; }
export BRANTEL_APP_PEER_ENDPOINT="http://127.0.0.1:$(cat "$work/s3.port")"
BRANTEL_APP_PEER_STAGE=store "$shell_tests" --gtest_filter='AppPeer.*' --gtest_brief=1 >"$work/store.out" 2>&1 ||
  { cat "$work/store.out"; fail "storing the bucket"; }
start_app
wait_text "TRAY Brantel backup: Up to date"
shot app-tray-up-to-date "$stream"
stop_app

# The S3 server stopped before the daemon starts again: backup failed.
kill "$s3_pid"; wait "$s3_pid" 2>/dev/null || true; s3_pid=""
bash -c "$BRANTEL_APP_PEER_STOP"; bash -c "$BRANTEL_APP_PEER_START"
for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$control_port") 2>/dev/null && break; sleep 0.1; done
start_app
wait_text "TRAY Brantel backup: Backup failed"
shot app-tray-backup-failed "$failure"

# The tray host restarts: the view moves to the strip while no tray runs, then back to the tray.
strip_visible() { xdotool search --onlyvisible --name '^Brantel$' 2>/dev/null | head -1 || true; }
kill "$tray_pid"; wait "$tray_pid" 2>/dev/null || true; tray_pid=""
strip=""
for _ in $(seq 1 100); do strip="$(strip_visible)"; [ -n "$strip" ] && break; sleep 0.1; done
[ -n "$strip" ] || fail "no strip window without a tray"
shot app-strip "$failure"
start_tray
for _ in $(seq 1 100); do [ -z "$(strip_visible)" ] && break; sleep 0.1; done
[ -z "$(strip_visible)" ] || fail "the strip window stayed after the tray came back"
shot app-tray-restarted "$failure"

# No tray: a click on the strip opens the popover.
kill "$tray_pid"; wait "$tray_pid" 2>/dev/null || true; tray_pid=""
for _ in $(seq 1 100); do strip="$(strip_visible)"; [ -n "$strip" ] && break; sleep 0.1; done
[ -n "$strip" ] || fail "no strip window without a tray"
sleep 0.5
xdotool mousemove --window "$strip" 10 10 click 1
wait_text "POPOVER shown"
sleep 0.3
import -window root "$shots/app-strip-popover.png"
echo "strip click opened the popover: ok"
stop_app

stop_daemon || true
echo "application tray under Xvfb: ok"

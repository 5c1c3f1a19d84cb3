#!/usr/bin/env bash
# The application as a person sees it, under Xvfb with trayer as the tray host, against the real
# daemon: the tray's readout in three phases (screenshots into build/screenshots/, each with a
# pixel check of the bar's colour, the word's contrast on the tray measured in the picture and the
# tray's text read back), then, without a tray, the strip window (inside the screen) and a click on
# it that opens the popover; the tray host stopped and started again, the icon in the new tray
# opens the popover on a click and the menu on a right click. Each state is pictured again once
# the desktop (a mocked portal) has turned dark: the bar in the dark appearance's colour, the word
# reading on the tray, the popover on a dark ground.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"
source "$here/lib/app.sh"
under_xvfb "${BASH_SOURCE[0]}" "$@"
# A session bus of the script's own, for the mocked portal whose colour scheme the dark twins switch.
if [ -z "${BRANTEL_UNDER_BUS:-}" ]; then
  export BRANTEL_UNDER_BUS=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
brantel="$BRANTEL_BUILD_DIR/app/brantel"
shots="$BRANTEL_BUILD_DIR/screenshots"
mkdir -p "$shots"

work="$(peer_work_dir brantel-app-tray)"
app_pid="" tray_pid="" mock_pid=""
cleanup_more() { stop_pid "$app_pid"; stop_pid "$tray_pid"; stop_portal; }
app_peer_traps "$work"

# The application's own folders, and its presence preferences: the readout, always.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME/Brantel" "$XDG_DATA_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
printf '[General]\nmenubar.presence=readout\nmenubar.readout=always\n' > "$XDG_CONFIG_HOME/Brantel/Brantel.ini"

root="$work/root"
control_port="$(free_port)"
export BRANTEL_DATA_ROOT="$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" BRANTEL_APP_PEER_PORT="$control_port"
supervised_daemon_commands "$root"
start_daemon_supervised "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" || fail "daemon did not start"
start_portal '{"color_scheme": 2}'

start_tray() {
  trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
    --transparent false --tint 0xdddddd --expand true >/dev/null 2>&1 &
  tray_pid=$!
  for _ in $(seq 1 $((PEER_WAIT_SECONDS * 10))); do xdotool search --class trayer >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "trayer did not start"
}

# start_app: brantel reads the daemon once at start (the popover stays closed).
start_app() {
  : > "$work/app.out"
  BRANTEL_DEBUG=1 "$brantel" >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
}
stop_app() { stop_pid "$app_pid"; app_pid=""; }

# wait_text TEXT: the application reported TEXT (a line of its tray or popover).
wait_text() {
  for _ in $(seq 1 $((PEER_WAIT_SECONDS * 10))); do grep -qF "$1" "$work/app.out" && return 0; sleep 0.1; done
  cat "$work/app.out" "$work/app.err"; fail "the application did not show: $1"
}
# wait_times TEXT N: the application's output holds TEXT at least N times.
wait_times() {
  for _ in $(seq 1 $((PEER_WAIT_SECONDS * 10))); do [ "$(grep -cF "$1" "$work/app.out")" -ge "$2" ] && return 0; sleep 0.1; done
  cat "$work/app.out" "$work/app.err"; fail "the application did not show \"$1\" $2 times"
}

# shot NAME COLOUR: the whole screen, and the tray's corner must hold the bar's colour.
shot() {
  sleep 0.5
  import -window root "$shots/$1.png"
  distinct_shot "$shots/$1.png"
  bar_colour "$1" "$2"
}
# bar_colour NAME COLOUR: the tray's corner in the screenshot NAME holds a pixel of the bar's colour.
bar_colour() {
  convert "$shots/$1.png" -gravity NorthEast -crop 260x30+0+0 +repage "$work/corner.png"
  convert "$work/corner.png" -format %c histogram:info:- > "$work/colours.txt"
  grep -qi "#$2" "$work/colours.txt" || fail "screenshot $1: no pixel of the colour #$2 in the tray"
  echo "screenshot $1: ok (#$2 in the tray)"
}

# word_reads NAME: in the screenshot, the readout's word reads at 4.5:1 on the tray's background
# (the icon's window found among the application's, in the tray's row, or the strip window).
word_reads() {
  local w geometry="" ratio
  for w in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null || true); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$Y" -lt 24 ] && [ "$HEIGHT" -le 24 ] && [ "$WIDTH" -gt 40 ]; then
      geometry="$X $Y $WIDTH $HEIGHT"; break
    fi
  done
  [ -n "$geometry" ] || fail "screenshot $1: no tray icon window"
  ratio="$(/usr/bin/python3 "$here/lib/tray_word.py" "$shots/$1.png" $geometry | cut -d' ' -f2)"
  awk -v r="$ratio" 'BEGIN { exit !(r >= 4.5) }' || fail "screenshot $1: the word reads at only $ratio:1 on the tray"
  echo "screenshot $1: the word reads at $ratio:1 on the tray"
}

# dark NAME COLOUR [WINDOW]: NAME's dark twin (NAME-dark.png): the bar in COLOUR, the dark
# appearance's, in the tray's corner, the word reading on the tray, and WINDOW (the popover) on a
# dark ground.
dark() {
  dark_twin "$1" "${3:-}"
  bar_colour "$1-dark" "$2"
  word_reads "$1-dark"
}

stream=A97A2E failure=A63A2E dark_stream=E3B563 dark_failure=F09A90
start_tray
start_app
wait_text "TRAY Brantel backup: Not connected | WORD Not connected"
shot app-tray-not-connected "$stream"
word_reads app-tray-not-connected
dark app-tray-not-connected "$dark_stream"
stop_app

# A bucket on the S3 test server, stored through the kit: up to date.
use_s3rver "$work" || fail "the S3 server did not start"
app_stage "$work" store || fail "storing the bucket"
start_app
wait_text "TRAY Brantel backup: Up to date | WORD Up to date"
shot app-tray-up-to-date "$stream"
word_reads app-tray-up-to-date
dark app-tray-up-to-date "$dark_stream"
# A click on the tray icon opens the popover below it; another click closes it.
xdotool mousemove 785 12 click 1
wait_text "POPOVER shown"
sleep 0.3
import -window root "$shots/app-tray-popover.png"
distinct_shot "$shots/app-tray-popover.png"
popover="$(popover_window)"
dark app-tray-popover "$dark_stream" "$popover"
xdotool mousemove 785 12 click 1
wait_text "POPOVER closed"
sleep 0.5
grep -c "POPOVER shown" "$work/app.out" | grep -qx 1 || fail "the second click opened the popover again"
echo "tray click opened and closed the popover: ok"
stop_app

# The S3 server stopped before the daemon starts again: backup failed.
stop_pid "$S3PID"; S3PID=""
bash -c "$DAEMON_STOP_COMMAND"; bash -c "$DAEMON_START_COMMAND"
# The application reads the daemon once at start: it starts once the start's first bucket call
# has failed.
await_connection "$control_port" unreachable || fail "the daemon did not find the bucket away"
start_app
wait_text "TRAY Brantel backup: Backup failed | WORD Backup failed"
shot app-tray-backup-failed "$failure"
word_reads app-tray-backup-failed
dark app-tray-backup-failed "$dark_failure"

# The tray host restarts: the view moves to the strip while no tray runs, then back to the tray.
strip_visible() { xdotool search --onlyvisible --name '^Brantel$' 2>/dev/null | head -1 || true; }
stop_pid "$tray_pid"; tray_pid=""
strip=""
for _ in $(seq 1 $((PEER_WAIT_SECONDS * 10))); do strip="$(strip_visible)"; [ -n "$strip" ] && break; sleep 0.1; done
[ -n "$strip" ] || fail "no strip window without a tray"
shot app-strip-backup-failed "$failure"
dark app-strip-backup-failed "$dark_failure" "$strip"
start_tray
for _ in $(seq 1 $((PEER_WAIT_SECONDS * 10))); do [ -z "$(strip_visible)" ] && break; sleep 0.1; done
[ -z "$(strip_visible)" ] || fail "the strip window stayed after the tray came back"
# Back in the restarted tray, the icon answers a click: the popover opens below it, failing.
sleep 0.5
xdotool mousemove 785 12 click 1
wait_times "POPOVER shown" 1
shot app-tray-restarted "$failure"
popover="$(popover_window)"
dark app-tray-restarted "$dark_failure" "$popover"
xdotool mousemove 785 12 click 1
wait_times "POPOVER closed" 1
# A right click on the icon in the restarted tray opens the application's menu: it follows the
# icon into the new tray.
menu=""
for _ in 1 2 3; do
  sleep 0.5
  xdotool mousemove 785 12 click 3
  for _ in $(seq 1 30); do
    for w in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null || true); do
      eval "$(xdotool getwindowgeometry --shell "$w")"
      if [ "$HEIGHT" -gt 100 ] && [ "$WIDTH" -gt 100 ] && [ "$WIDTH" -lt 340 ]; then menu="$w"; break; fi
    done
    [ -n "$menu" ] && break 2
    sleep 0.1
  done
done
[ -n "$menu" ] || fail "no menu on a right click in the restarted tray"
sleep 0.3
import -window root "$shots/app-tray-restarted-menu.png"
distinct_shot "$shots/app-tray-restarted-menu.png"
xdotool key Escape
echo "a right click in the restarted tray opened the menu: ok"

# strip_inside NAME: the strip window stands wholly inside the screen.
strip_inside() {
  local screen_w screen_h
  read -r screen_w screen_h < <(xdpyinfo | awk '/dimensions:/ { split($2, d, "x"); print d[1], d[2] }')
  eval "$(xdotool getwindowgeometry --shell "$strip")"
  [ "$X" -ge 0 ] && [ "$Y" -ge 0 ] && [ $((X + WIDTH)) -le "$screen_w" ] && [ $((Y + HEIGHT)) -le "$screen_h" ] \
    || fail "$1: the strip at ${X},${Y} ${WIDTH}x${HEIGHT} runs past the ${screen_w}x${screen_h} screen"
  echo "$1: the strip at ${X},${Y} ${WIDTH}x${HEIGHT} inside the ${screen_w}x${screen_h} screen"
}

# No tray: a click on the strip opens the popover.
stop_pid "$tray_pid"; tray_pid=""
for _ in $(seq 1 $((PEER_WAIT_SECONDS * 10))); do strip="$(strip_visible)"; [ -n "$strip" ] && break; sleep 0.1; done
[ -n "$strip" ] || fail "no strip window without a tray"
sleep 0.5
strip_inside "the strip, backup failed"
xdotool mousemove --window "$strip" 10 10 click 1
wait_times "POPOVER shown" 2
sleep 0.3
import -window root "$shots/app-strip-popover.png"
distinct_shot "$shots/app-strip-popover.png"
popover="$(popover_window)"
dark app-strip-popover "$dark_failure" "$popover"
echo "strip click opened the popover: ok"
# A click outside closes it (the transient behaviour).
xdotool mousemove 20 400 click 1
wait_times "POPOVER closed" 2
echo "a click outside closed the popover: ok"
stop_app

stop_daemon || true

# The tray's picture, each appearance on a light and a dark tray, at 1x and 2x, as the
# application's test paints and measures it (the mark at 3:1, the word at 4.5:1, the picture
# drawn at the tray's size).
rm -f "$shots"/app-tray-picture-*.png
BRANTEL_SCREENSHOT_DIR="$shots" "$BRANTEL_BUILD_DIR/app/shell_tests" \
  --gtest_filter='StatusItem.TheTrayPictureIsDrawnAtTheTraysSizeAndReads' >"$work/picture.out" 2>&1 \
  || { cat "$work/picture.out"; fail "the tray's picture"; }
stage_passed "$work/picture.out" 1 || fail "the tray's picture did not run"
for appearance in light dark light-on-dark dark-on-light; do
  [ -s "$shots/app-tray-picture-$appearance.png" ] || fail "no screenshot app-tray-picture-$appearance"
  distinct_shot "$shots/app-tray-picture-$appearance.png"
done
echo "screenshots app-tray-picture-*: ok (each appearance on a light and a dark tray, 1x and 2x, the mark at 3:1, the word at 4.5:1)"
echo "application tray under Xvfb: ok"

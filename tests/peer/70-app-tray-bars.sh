#!/usr/bin/env bash
# The tray's mark and readout word on whatever bar the desktop draws: the application under Xvfb
# with trayer as the tray host and a mocked desktop portal, in its light and dark appearance, each
# on a light tray (#dcdad5) and on a dark one (#191919), then with no tray (the strip window) in
# both, and in light on trays 16 and 32 pixels high. In each screenshot
# (build/screenshots/app-tray-bar-*.png, app-strip-*.png) the mark reads at 3:1 and the word at
# 4.5:1 against the pixels around them, the plate keeps room above and below the mark, and the
# strip shows its plate alone. In each appearance the tray's menu
# and an alert are captured too (app-tray-menu-*.png, app-alert-*.png), their surfaces the
# appearance's.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/app.sh"
if [ -z "${BRANTEL_TRAY_BARS_INNER:-}" ]; then
  export BRANTEL_TRAY_BARS_INNER=1 BRANTEL_BUILD_DIR
  exec xvfb-run -a -s "-screen 0 800x480x24" dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
brantel="$BRANTEL_BUILD_DIR/app/brantel"
shots="$BRANTEL_BUILD_DIR/screenshots"
mkdir -p "$shots"

work="$(mktemp -d /var/tmp/brantel-tray-bars.XXXXXX)"
app_pid="" tray_pid="" mock_pid=""
cleanup_more() { stop_pid "$app_pid"; stop_pid "$tray_pid"; stop_pid "$mock_pid"; }
app_peer_traps "$work"

# The application's own folders, its presence preferences (the readout, always) and a daemon
# address nothing answers on: the word then says so.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME/Brantel" "$XDG_DATA_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
printf '[General]\nmenubar.presence=readout\nmenubar.readout=always\n' > "$XDG_CONFIG_HOME/Brantel/Brantel.ini"
export BRANTEL_DATA_ROOT="$work/root" BRANTEL_CONTROL_ADDR="127.0.0.1:$(free_port)" QT_QPA_PLATFORM=xcb

# start_tray TINT [HEIGHT]: trayer drawing its bar in the colour TINT (RRGGBB), opaque, HEIGHT
# pixels high (24 without one).
start_tray() {
  trayer --edge top --align right --widthtype request --height "${2:-24}" --SetDockType true \
    --transparent true --alpha 0 --tint "0x$1" --expand true >/dev/null 2>&1 &
  tray_pid=$!
  for _ in $(seq 1 50); do xdotool search --class trayer >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "trayer did not start"
}

start_app() {
  BRANTEL_DEBUG=1 "$brantel" >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
  for _ in $(seq 1 100); do grep -q "| WORD [^ ]" "$work/app.out" && return 0; sleep 0.1; done
  cat "$work/app.out" "$work/app.err"; fail "the application showed no readout word"
}

# icon_window: the geometry (X Y W H) of the application's visible window in the tray's row, or
# of the strip window.
icon_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null || true); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$Y" -lt 40 ] && [ "$HEIGHT" -le 32 ] && [ "$WIDTH" -gt 40 ]; then
      echo "$X $Y $WIDTH $HEIGHT"; return 0
    fi
  done
}

# reads NAME: in the screenshot NAME, the mark reads at 3:1 and the word at 4.5:1, and the plate
# keeps a row of its own colour above and below the mark.
reads() {
  local geometry="" m
  for _ in $(seq 1 50); do geometry="$(icon_window)"; [ -n "$geometry" ] && break; sleep 0.1; done
  [ -n "$geometry" ] || fail "$1: no window of the mark"
  sleep 0.5
  import -window root "$shots/$1.png"
  distinct_shot "$shots/$1.png"
  read -r mark word around room < <(/usr/bin/python3 "$here/lib/tray_word.py" "$shots/$1.png" $geometry)
  echo "$1: mark $mark:1, word $word:1 against $around, $room rows of plate above and below the mark"
  awk -v m="$mark" -v w="$word" 'BEGIN { exit !(m >= 3 && w >= 4.5) }' \
    || fail "$1: the mark reads at $mark:1 (3 needed), the word at $word:1 (4.5 needed)"
  [ "$room" -ge 1 ] || fail "$1: the mark fills its plate from edge to edge"
}
# plate_alone NAME: the strip in the screenshot NAME shows its plate alone: each corner of its
# window is the desktop around it, not a box of the window's colour round the rounded plate.
plate_alone() {
  local x y w h corner outside
  read -r x y w h < <(icon_window)
  for at in "$x $y $((x - 1)) $y" "$((x + w - 1)) $y $((x + w)) $y" \
            "$x $((y + h - 1)) $((x - 1)) $((y + h - 1))" \
            "$((x + w - 1)) $((y + h - 1)) $((x + w)) $((y + h - 1))"; do
    set -- $at
    corner="$(convert "$shots/$NAME.png" -format "%[hex:p{$1,$2}]" info:-)"
    outside="$(convert "$shots/$NAME.png" -format "%[hex:p{$3,$4}]" info:-)"
    [ "${corner:0:6}" = "${outside:0:6}" ] \
      || fail "$NAME: the strip's corner at $1,$2 is #${corner:0:6}, the desktop beside it #${outside:0:6}"
  done
  echo "$NAME: the plate alone, the desktop at its window's corners"
}

# surface NAME X Y W H: the colour most of that part of the screenshot NAME has (#RRGGBB); it must
# be the appearance's (light or dark, as $scheme says).
surface() {
  local c level
  c="$(commonest_colour "$shots/$1.png" -crop "$4x$5+$2+$3" +repage)"
  level="$(( (16#${c:1:2} + 16#${c:3:2} + 16#${c:5:2}) / 3 ))"
  if [ "$scheme" = dark ]; then [ "$level" -le 64 ]; else [ "$level" -ge 192 ]; fi \
    || fail "$1: its surface is $c in the $scheme appearance"
  echo "$1: surface $c"
}

# other_window: the geometry (X Y W H) of the application's visible window that is neither the
# tray icon nor the strip (a menu, an alert).
other_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null || true); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$HEIGHT" -gt 40 ] && [ "$WIDTH" -gt 60 ]; then echo "$X $Y $WIDTH $HEIGHT"; return 0; fi
  done
}

# popups: the tray's menu (a right click on the icon) and an alert (no Time Machine settings here)
# in the appearance $scheme, each captured and its surface checked.
popups() {
  local geometry x y w h
  read -r x y w h < <(icon_window)
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 3
  geometry=""
  for _ in $(seq 1 50); do geometry="$(other_window)"; [ -n "$geometry" ] && break; sleep 0.1; done
  [ -n "$geometry" ] || fail "no tray menu"
  sleep 0.3
  import -window root "$shots/app-tray-menu-$scheme.png"
  distinct_shot "$shots/app-tray-menu-$scheme.png"
  surface "app-tray-menu-$scheme" $geometry
  xdotool key Escape
  for _ in $(seq 1 50); do [ -z "$(other_window)" ] && break; sleep 0.1; done
  "$brantel" brantel://time-machine >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do grep -q "^ALERT: " "$work/app.out" && break; sleep 0.1; done
  geometry=""
  for _ in $(seq 1 50); do geometry="$(other_window)"; [ -n "$geometry" ] && break; sleep 0.1; done
  [ -n "$geometry" ] || { cat "$work/app.out"; fail "no alert"; }
  sleep 0.3
  import -window root "$shots/app-alert-$scheme.png"
  distinct_shot "$shots/app-alert-$scheme.png"
  surface "app-alert-$scheme" $geometry
}

for scheme in light dark; do
  code=2; [ "$scheme" = dark ] && code=1
  start_portal "{\"color_scheme\": $code}"
  for bar in light:dcdad5 dark:191919; do
    start_tray "${bar#*:}"
    start_app
    reads "app-tray-bar-${bar%%:*}-$scheme"
    if [ "${bar%%:*}" = "$scheme" ]; then popups; fi
    stop_pid "$app_pid"; app_pid=""
    stop_pid "$tray_pid"; tray_pid=""
  done
  # No tray: the strip window stands in.
  start_app
  reads "app-strip-$scheme"
  NAME="app-strip-$scheme" plate_alone
  stop_pid "$app_pid"; app_pid=""
  # Light: the lowest and the highest tray trayer makes.
  if [ "$scheme" = light ]; then
    for height in 16 32; do
      start_tray dcdad5 "$height"
      start_app
      reads "app-tray-bar-$height-$scheme"
      stop_pid "$app_pid"; app_pid=""
      stop_pid "$tray_pid"; tray_pid=""
    done
  fi
  stop_portal
done
echo "the tray's mark and word on light and dark bars, and the strip: ok"

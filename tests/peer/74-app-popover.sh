#!/usr/bin/env bash
# The popover's screens and the application's windows as a person meets them, under Xvfb with a
# tray host, against the real daemon (supervised) and a bucket on the S3 test server: the welcome
# window's three steps and "Choose storage" opening the connect screen at first launch; a later
# launch with the bucket stored shows the running screen ("Up to date", the storage and space
# rows); "Change Storage…" keeps it on connect; the daemon stopped ("Not connected", the offline
# sentence, "Try again", which brings the fresh readings once the daemon is back); the floating
# status window; "Backup failed" naming the bucket; on a screen 600 points high, the connect screen
# inside the screen and scrolling down to its last line. Screenshots go to build/screenshots/, each
# paired with the texts read back from the widgets (and a pixel check where a colour matters).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"
source "$here/lib/app.sh"
# Xvfb and a session bus of the script's own (for the mocked portal, whose colour scheme the dark
# twins of the screenshots switch).
if [ -z "${BRANTEL_POPOVER_INNER:-}" ]; then
  export BRANTEL_POPOVER_INNER=1 BRANTEL_BUILD_DIR
  exec xvfb-run -a -s "-screen 0 1024x700x24" dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
brantel="$BRANTEL_BUILD_DIR/app/brantel"
shots="$BRANTEL_BUILD_DIR/screenshots"
mkdir -p "$shots"

work="$(peer_work_dir brantel-app-popover)"
app_pid="" tray_pid="" mock_pid=""
cleanup_more() { stop_pid "$app_pid"; stop_pid "$tray_pid"; stop_pid "$mock_pid"; }
app_peer_traps "$work"
# On standard error, so a failure inside $(wait_line …) is seen too.
fail() { { echo "FAIL: $*"; [ -f "$work/app.out" ] && tail -n 20 "$work/app.out" "$work/app.err"; } >&2; exit 1; }

# The application's own folders: its preferences, its state folder (the welcome marker).
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" \
  XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
unset APP_STORE

root="$work/root"
control_port="$(free_port)"
export BRANTEL_DATA_ROOT="$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" BRANTEL_APP_PEER_PORT="$control_port"
supervised_daemon_commands "$root"
start_daemon_supervised "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" || fail "daemon did not start"
control_listens() { (exec 3<>"/dev/tcp/127.0.0.1/$control_port") 2>/dev/null; }
daemon_up() { wait_for "$PEER_WAIT_SECONDS" control_listens || fail "the daemon did not come back"; }

trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
  --transparent false --tint 0xdddddd --expand true >/dev/null 2>&1 &
tray_pid=$!
for _ in $(seq 1 50); do xdotool search --class trayer >/dev/null 2>&1 && break; sleep 0.1; done

start_app() {
  : > "$work/app.out"
  BRANTEL_DEBUG=1 "$brantel" >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
}
stop_app() { stop_pid "$app_pid"; app_pid=""; }
# reported PATTERN: the application has reported a line matching PATTERN.
reported() { grep -q "$1" "$work/app.out"; }
# wait_line PREFIX: the newest line starting with PREFIX, once one has come (printed).
wait_line() {
  wait_for "$PEER_WAIT_SECONDS" reported "^$1" || fail "the application did not report a line starting \"$1\""
  grep "^$1" "$work/app.out" | tail -1
}
# wait_settled PREFIX: the newest line starting with PREFIX that also shows the menu's last row.
# A screen rebuilt while the popover opens reports a line or two before its rows are shown.
wait_settled() {
  wait_for "$PEER_WAIT_SECONDS" reported "^$1.*row:Quit Brantel" \
    || fail "the application did not report a settled line starting \"$1\": $(grep "^$1" "$work/app.out" | tail -1)"
  grep "^$1.*row:Quit Brantel" "$work/app.out" | tail -1
}
# expect LINE TEXT: LINE holds TEXT.
expect() { case "$1" in *"$2"*) ;; *) fail "expected \"$2\" in: $1" ;; esac; }
# click NAME: a click on the centre of the visible button NAME.
click() {
  local at
  at="$(grep "^AT $1 " "$work/app.out" | tail -1)"
  [ -n "$at" ] || fail "no position for $1"
  set -- $at
  xdotool mousemove "$3" "$4" click 1
}
open_popover() { "$brantel" >/dev/null 2>&1; }
close_popover() { xdotool mousemove 20 650 click 1; sleep 0.3; }
# shot NAME TEXTLINE: the screen, with the texts read back.
shot() {
  sleep 0.5; import -window root "$shots/$1.png"; distinct_shot "$shots/$1.png"
  echo "screenshot $1: ok ($2)"
}
# scheme light|dark: the portal's colour scheme, once the application reports the popover drawn
# in it.
popover_in() { [ "$(grep "^APPEARANCE popover " "$work/app.out" | tail -1)" = "APPEARANCE popover $1" ]; }
scheme() { portal_scheme "$1"; wait_for "$PEER_WAIT_SECONDS" popover_in "$1" || fail "the popover did not turn $1"; }
# welcome_dark NAME: NAME's dark twin, the welcome window in it on a dark ground.
welcome_dark() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null || true); do
    if xdotool getwindowgeometry "$w" | grep -Eq 'Geometry: [4-9][0-9][0-9]x'; then
      dark_twin "$1" "$w"; return 0
    fi
  done
  fail "no welcome window on screen"
}
# pixel_at FILE X Y: the colour at X,Y as #RRGGBB.
pixel_at() { convert "$1" -format "%[hex:p{$2,$3}]" info: | cut -c1-6; }

start_portal '{"color_scheme": 2}'

# 1. First launch: the welcome window, its three steps, "Choose storage".
start_app
line="$(wait_line "WELCOME: ")"
expect "$line" "Your backups will live in your own storage."
expect "$line" "button:Continue"
case "$line" in *"button:Back"*) fail "Back on the first step" ;; esac
shot app-welcome-1 "$line"
welcome_dark app-welcome-1
wait_line "AT welcomePrimary" >/dev/null
click welcomePrimary
wait_for "$PEER_WAIT_SECONDS" reported "^WELCOME: .*One step, then backups start." || fail "no second welcome step"
line="$(wait_line "WELCOME: ")"; expect "$line" "One step, then backups start."; expect "$line" "button:Back"
shot app-welcome-2 "$line"
welcome_dark app-welcome-2
sleep 0.3; click welcomePrimary
wait_for "$PEER_WAIT_SECONDS" reported "^WELCOME: .*Choose storage" || fail "no last welcome step"
line="$(wait_line "WELCOME: ")"; expect "$line" "Pick your storage when you're ready."; expect "$line" "button:Choose storage"
case "$line" in *"button:Continue"*) fail "Continue on the last step" ;; esac
shot app-welcome-3 "$line"
welcome_dark app-welcome-3
sleep 0.3; click welcomePrimary
wait_line "POPOVER shown" >/dev/null
line="$(wait_line "TEXTS connect")"
[ -f "$XDG_STATE_HOME/Brantel/welcome-dismissed" ] || find "$work" -name welcome-dismissed | grep -q . \
  || fail "Choose storage left no welcome marker"
shot app-popover-connect-first-launch "$line"
# The popover's surface: the light scrim (251, 250, 248) at 0.97 over the window's colour.
popover="$(popover_window)"
eval "$(xdotool getwindowgeometry --shell "$popover")"
colour="$(pixel_at "$shots/app-popover-connect-first-launch.png" $((X + 170)) $((Y + 8)))"
case "$colour" in FBFAF8|FAF9F7|FBFAF7|FAFAF8|F9F9F7) ;; *) fail "popover surface #$colour" ;; esac
echo "popover surface: #$colour"
dark_twin app-popover-connect-first-launch
colour="$(pixel_at "$shots/app-popover-connect-first-launch-dark.png" $((X + 170)) $((Y + 8)))"
level=$(( (16#${colour:0:2} + 16#${colour:2:2} + 16#${colour:4:2}) / 3 ))
[ "$level" -le 64 ] || fail "dark popover surface #$colour"
echo "dark popover surface: #$colour"
close_popover
stop_app

# 2. A bucket stored at the daemon; a new launch shows the running screen after its first read.
use_s3rver "$work" || fail "S3 server"
bucket="$BRANTEL_APP_PEER_BUCKET"
app_stage "$work" store || fail "storing the bucket"
start_app
wait_line "TRAY " >/dev/null
grep -q "^WELCOME: " "$work/app.out" && fail "the welcome window came back"
open_popover
line="$(wait_settled "TEXTS running: pill:Up to date")"
expect "$line" "pill:Up to date | Ready for the first backup"
expect "$line" "Storage=MinIO · $bucket"
# The space: the unknown-usage wording while the daemon has no figure, else its figure.
case "$line" in *"Space used=Usage not known yet"*|*"Space used=0 bytes used"*) ;; *) fail "space row: $line" ;; esac
expect "$line" "row:Ask Vesk… | row:Open Time Machine Settings…"
expect "$line" "row:Quit Brantel"
shot app-popover-up-to-date "$line"
popover="$(popover_window)"
dark_twin app-popover-up-to-date "$popover"

# "Change Storage…" (the command): the connect screen, and later reads leave it there.
"$brantel" "brantel://change-storage" >/dev/null 2>&1
wait_line "TEXTS connect" >/dev/null
sleep 4.5
last="$(grep "^TEXTS " "$work/app.out" | tail -1)"
expect "$last" "TEXTS connect"
echo "change storage keeps the connect screen: ok"
close_popover
stop_app

# 3. The daemon stopped while the popover shows the running screen; "Try again" once it is back.
start_app
wait_line "TRAY " >/dev/null
open_popover
wait_for "$PEER_WAIT_SECONDS" reported "^TEXTS running: pill:Up to date" || fail "the popover never read up to date"
bash -c "$DAEMON_STOP_COMMAND"
line="$(wait_line "TEXTS running: pill:Not connected")"
expect "$line" "failure:Brantel's engine — the background part that does the backing up — isn't running."
expect "$line" "button:Try again"
expect "$line" "Storage=MinIO · $bucket"
shot app-popover-not-connected "$line"
popover="$(popover_window)"
dark_twin app-popover-not-connected "$popover"
# "Try again" held down while the engine is still stopped: nothing the popover reads under the
# press can change the screen, so both pictures show the state they are named for, taken once the
# application reports the press (light, then dark with the press still held).
wait_line "AT tryAgain" >/dev/null
at="$(grep "^AT tryAgain " "$work/app.out" | tail -1)"
set -- $at
xdotool mousemove "$3" "$4" mousedown 1
line="$(wait_line "TEXTS running: pill:Not connected.*button:Try again (pressed)")"
shot app-popover-try-again "button:Try again (pressed)"
scheme dark
line="$(grep "^TEXTS running" "$work/app.out" | tail -1)"
expect "$line" "button:Try again (pressed)"
import -window root "$shots/app-popover-try-again-dark.png"; distinct_shot "$shots/app-popover-try-again-dark.png"
dark_window "$shots/app-popover-try-again-dark.png" "$(popover_window)"
scheme light
echo "screenshot app-popover-try-again-dark: ok (button:Try again (pressed), the popover on a dark ground)"
# The engine back, the press let go on the button runs "Try again"; the popover reads up to date
# again (by that read, or by its own next one should it come first).
before="$(grep -c "^TEXTS running: pill:Up to date" "$work/app.out" || true)"
bash -c "$DAEMON_START_COMMAND"; daemon_up
xdotool mouseup 1
# The daemon's start reaches the bucket a moment after it listens: the popover may read it before
# then and show so, until its next reading.
up_again() { [ "$(grep -c "^TEXTS running: pill:Up to date" "$work/app.out" || true)" -gt "$before" ]; }
wait_for "$PEER_WAIT_SECONDS" up_again || fail "the popover did not read up to date again: $(grep "^TEXTS running" "$work/app.out" | tail -1)"
line="$(wait_line "TEXTS running")"
expect "$line" "pill:Up to date"
echo "try again: the popover reads up to date again ($line)"
close_popover

# 4. The floating status window, through the command.
"$brantel" "brantel://status-window" >/dev/null 2>&1
line="$(wait_line "GLANCE: ")"
expect "$line" "pill:Up to date"
expect "$line" "Storage=MinIO · $bucket"
expect "$line" "button:Open Brantel… | button:Settings…"
shot app-status-window "$line"
glance=""
for w in $(xdotool search --onlyvisible --pid "$app_pid" --name '^Brantel$' 2>/dev/null || true); do
  eval "$(xdotool getwindowgeometry --shell "$w")"
  [ "$WIDTH" -ge 300 ] && glance="$w"
done
[ -n "$glance" ] || fail "no status window on screen"
dark_twin app-status-window "$glance"
stop_app

# 5. The S3 server down when the daemon starts: "Backup failed" naming the bucket.
stop_pid "$S3PID"; S3PID=""
bash -c "$DAEMON_STOP_COMMAND"; bash -c "$DAEMON_START_COMMAND"; daemon_up
start_app
wait_line "TRAY " >/dev/null
open_popover
line="$(wait_line "TEXTS running: pill:Backup failed")"
expect "$line" "failure:Time Machine can't reach $bucket right now."
shot app-popover-backup-failed "$line"
popover="$(popover_window)"
dark_twin app-popover-backup-failed "$popover"
stop_app

# 6. Backing up, staged through the model's status setter; the welcome steps and the status
# window at their exact sizes (offscreen grabs by the application's tests).
BRANTEL_SCREENSHOT_DIR="$shots" "$BRANTEL_BUILD_DIR/app/shell_tests" \
  --gtest_filter='Popover.BackingUp*:Windows.StatusGlance*' --gtest_brief=1 >"$work/staged.out" 2>&1 \
  || { cat "$work/staged.out"; fail "staged screens"; }
[ -s "$shots/app-popover-backing-up.png" ] && [ -s "$shots/app-popover-backing-up-dark.png" ] \
  || fail "no staged backing-up screenshot"
distinct_shot "$shots/app-popover-backing-up.png" "$shots/app-popover-backing-up-dark.png"
echo "screenshot app-popover-backing-up: ok (texts checked by Popover.BackingUpShowsTheRailAndTheDurableLine)"
# The status window failing on stale readings again with the desktop dark: its dark twin.
portal_scheme dark
BRANTEL_SCREENSHOT_DIR="$shots" "$BRANTEL_BUILD_DIR/app/shell_tests" \
  --gtest_filter='Windows.StatusGlance*' --gtest_brief=1 >"$work/staged-dark.out" 2>&1 \
  || { cat "$work/staged-dark.out"; fail "staged screens in the dark appearance"; }
portal_scheme light
for f in app-status-window-failing-stale app-status-window-failing-stale-dark; do
  [ -s "$shots/$f.png" ] || fail "no staged $f screenshot"
done
distinct_shot "$shots/app-status-window-failing-stale.png" "$shots/app-status-window-failing-stale-dark.png"
dark_ground "$shots/app-status-window-failing-stale-dark.png"
echo "screenshot app-status-window-failing-stale-dark: ok (texts checked by Windows.StatusGlanceForTheReadings)"

# 7. A screen 600 points high (an X server of its own): "Change Storage…" opens the connect
# screen, which is taller; the popover stays inside the screen, 8 points clear of its foot, with a
# scroll bar beside its 340 points, and the mouse wheel brings the last part (the activation
# card, "Add Brantel to Time Machine") into view. The run on the small screen is a script of its
# own, for its own X server.
cat > "$work/small.sh" <<'SMALL'
set -u
source "$here/lib/daemon.sh"
fail() { echo "FAIL: $*"; exit 1; }
trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
  --transparent false --tint 0xdddddd --expand true >/dev/null 2>&1 &
tray=$!
for _ in $(seq 1 50); do xdotool search --class trayer >/dev/null 2>&1 && break; sleep 0.1; done
: > "$work/small.out"
BRANTEL_DEBUG=1 "$brantel" >"$work/small.out" 2>"$work/small.err" &
app=$!
small_reported() { grep -q "$1" "$work/small.out"; }
wait_for "$PEER_WAIT_SECONDS" small_reported "^TRAY " || fail "the application on the small screen did not start"
"$brantel" "brantel://change-storage" >/dev/null 2>&1
wait_for "$PEER_WAIT_SECONDS" small_reported "^TEXTS connect" || fail "no connect screen on the small screen"
sleep 1
found=""
for w in $(xdotool search --onlyvisible --pid "$app" 2>/dev/null || true); do
  eval "$(xdotool getwindowgeometry --shell "$w")"
  if [ "$WIDTH" -ge 340 ] && [ "$WIDTH" -lt 370 ] && [ "$HEIGHT" -gt 300 ]; then
    found="$X $Y $WIDTH $HEIGHT"; break
  fi
done
import -window root "$shots/app-popover-small-screen.png"
# dark PNG: the same screen in the dark appearance, then light again.
dark() {
  dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
    com.brantel.PortalMock.SetColorScheme uint32:1 >/dev/null
  sleep 0.7
  import -window root "$1"
  dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
    com.brantel.PortalMock.SetColorScheme uint32:2 >/dev/null
  sleep 0.7
}
dark "$shots/app-popover-small-screen-dark.png"
if [ -n "$found" ]; then
  set -- $found
  xdotool mousemove $(($1 + 170)) $(($2 + $4 / 2))
  for _ in $(seq 1 30); do xdotool click 5; sleep 0.05; done
  sleep 0.5
  import -window root "$shots/app-popover-small-screen-scrolled.png"
  dark "$shots/app-popover-small-screen-scrolled-dark.png"
fi
echo "$found" > "$work/small.geometry"
kill "$app" "$tray" 2>/dev/null; wait "$app" "$tray" 2>/dev/null || true
SMALL
here="$here" work="$work" brantel="$brantel" shots="$shots" \
  xvfb-run -a -s "-screen 0 1024x600x24" bash "$work/small.sh"
read -r x y width height < "$work/small.geometry" || fail "no popover on the small screen"
[ "$((y + height))" -le 592 ] || fail "the popover runs to $((y + height)) on a 600-point screen"
# Below the tray's icon (in the tray's 24-point row), 8 points clear of the screen's sides.
[ "$y" -ge 20 ] && [ "$x" -ge 8 ] && [ "$((x + width))" -le 1016 ] || fail "the popover at $x,$y ${width}x$height leaves the screen"
[ "$width" -gt 340 ] || fail "no scroll bar beside the content on the small screen (${width}x$height)"
distinct_shot "$shots/app-popover-small-screen.png" "$shots/app-popover-small-screen-scrolled.png" \
  "$shots/app-popover-small-screen-dark.png" "$shots/app-popover-small-screen-scrolled-dark.png"
if command -v tesseract >/dev/null; then
  crop="${width}x${height}+${x}+${y}"
  for f in app-popover-small-screen app-popover-small-screen-scrolled; do
    convert "$shots/$f.png" -crop "$crop" +repage -resize 200% "$work/$f.png"
    tesseract "$work/$f.png" - 2>/dev/null > "$work/$f.txt"
  done
  grep -q "Add Brantel to Time Machine" "$work/app-popover-small-screen-scrolled.txt" \
    || { cat "$work/app-popover-small-screen-scrolled.txt"; fail "the last part did not scroll into view"; }
  grep -q "Add Brantel to Time Machine" "$work/app-popover-small-screen.txt" && fail "the last part shows before scrolling"
  # The last part's heading reads in the dark appearance the popover turned to while it showed.
  convert "$shots/app-popover-small-screen-scrolled-dark.png" -crop "$crop" +repage -colorspace Gray \
    -negate -resize 200% "$work/scrolled-dark.png"
  tesseract "$work/scrolled-dark.png" - 2>/dev/null > "$work/scrolled-dark.txt"
  grep -q "Add Brantel to Time Machine" "$work/scrolled-dark.txt" \
    || { cat "$work/scrolled-dark.txt"; fail "the last part's heading does not read in the dark appearance"; }
else
  skip_part "the small screen read back" "tesseract is not installed"
fi
echo "screenshot app-popover-small-screen: ok (${width}x$height at $x,$y on 1024x600, scrolls to its last part)"

stop_daemon || true
echo "popover screens and windows under Xvfb: ok"

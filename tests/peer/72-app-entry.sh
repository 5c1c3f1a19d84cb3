#!/usr/bin/env bash
# The application's entry as a person meets it, under Xvfb with a tray host: one instance per
# state folder (a link given to a second launch opens the popover on its connect screen, a plain
# second launch opens the popover, a link opened through the desktop entry reaches the running
# instance), the quit link ending it through its termination path, and the recall alert as shown.
# Screenshots go to build/screenshots/, each paired with a check.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/app.sh"
BRANTEL_XVFB_SCREEN=1024x600x24 under_xvfb "${BASH_SOURCE[0]}" "$@"
# A session bus of the script's own, for the mocked portal whose colour scheme the alerts' dark
# twins switch.
if [ -z "${BRANTEL_UNDER_BUS:-}" ]; then
  export BRANTEL_UNDER_BUS=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
brantel="$BRANTEL_BUILD_DIR/app/brantel"
shots="$BRANTEL_BUILD_DIR/screenshots"
mkdir -p "$shots"

work="$(mktemp -d /var/tmp/brantel-app-entry.XXXXXX)"
app_pid="" tray_pid="" mock_pid=""
cleanup() {
  set +e
  stop_portal
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$tray_pid" ] && kill "$tray_pid" 2>/dev/null && wait "$tray_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
fail() { echo "FAIL: $*"; [ -f "$work/app.out" ] && cat "$work/app.out" "$work/app.err"; exit 1; }

# Private folders and state folder (APP_STORE), so no person's instance or settings are touched;
# the control address names a closed port (the application shows "Not connected").
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
export APP_STORE="$work/store" BRANTEL_CONTROL_ADDR="127.0.0.1:$(free_port)"
# The welcome window was dismissed before: this script is about the entry, not the first run.
install -d -m 0700 "$APP_STORE" && : > "$APP_STORE/welcome-dismissed"
unset BRANTEL_DEBUG

start_portal '{"color_scheme": 2}'

trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
  --transparent false --tint 0xdddddd --expand true >/dev/null 2>&1 &
tray_pid=$!
for _ in $(seq 1 50); do xdotool search --class trayer >/dev/null 2>&1 && break; sleep 0.1; done

# count TEXT: how many lines the application reported that hold TEXT.
count() { grep -cF "$1" "$work/app.out" || true; }
# wait_count TEXT N: the application has reported TEXT at least N times.
wait_count() {
  for _ in $(seq 1 100); do [ "$(count "$1")" -ge "$2" ] && return 0; sleep 0.1; done
  fail "the application did not report \"$1\" ($2 times)"
}
# app_window TEST: the first visible window of the application whose geometry passes TEST (a
# shell test over $X, $Y, $WIDTH, $HEIGHT and the window $w).
app_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    eval "$1" && { echo "$w"; return 0; }
  done
  return 1
}
# shown_popover: the popover's window if it is on screen (340 points wide, and a scroll bar beside
# them when the screen is too short for its content).
shown_popover() {
  app_window '[ "$WIDTH" -ge 340 ] && [ "$WIDTH" -lt 370 ] && [ "$HEIGHT" -gt 100 ]'
}
# popover_on_screen: the popover's window is on screen, inside the screen.
popover_on_screen() {
  local w
  w="$(shown_popover)" || return 1
  eval "$(xdotool getwindowgeometry --shell "$w")"
  [ $((Y + HEIGHT)) -le 600 ]
}
close_popover() {
  xdotool mousemove 500 500 click 1
  wait_count "POPOVER closed" "$1"
}
shot() {
  sleep 0.4; import -window root "$shots/$1.png"; distinct_shot "$shots/$1.png"
  echo "screenshot $1: ok ($2)"
}

BRANTEL_DEBUG=1 "$brantel" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
wait_count "TRAY Brantel backup: Not connected" 1
[ "$(stat -c %a "$APP_STORE")" = 700 ] || fail "the state folder is not private"
[ -S "$APP_STORE/instance.sock" ] || fail "no instance socket"

# The application menu on the tray icon: a right click shows it (the icon is looked for until
# the tray host has embedded it; a click that comes too early is tried again).
tray_icon() { app_window '[ "$Y" -lt 24 ] && [ "$WIDTH" -le 40 ]'; }
app_menu() { app_window '[ "$HEIGHT" -gt 150 ] && [ "$WIDTH" -lt 340 ]'; }
menu_on_screen=""
for attempt in 1 2 3 4 5 6; do
  icon=""
  for _ in $(seq 1 50); do icon="$(tray_icon)" && break; sleep 0.1; done
  [ -n "$icon" ] || fail "no tray icon"
  sleep 0.3
  xdotool mousemove --window "$icon" 5 5 click 3
  for _ in $(seq 1 50); do menu_on_screen="$(app_menu)" && break; sleep 0.1; done
  [ -n "$menu_on_screen" ] && break
done
if [ -z "$menu_on_screen" ]; then
  for w in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
    echo "window $w: $(xdotool getwindowgeometry "$w" 2>/dev/null | tr '\n' ' ')" >&2
  done
  fail "no application menu on the tray icon"
fi
shot entry-tray-menu "the application menu on the tray icon"
if command -v tesseract >/dev/null 2>&1; then
  import -window "$menu_on_screen" "$work/menu.png"
  convert "$work/menu.png" -resize 300% "$work/menu-large.png"
  tesseract "$work/menu-large.png" - 2>/dev/null >"$work/menu.txt"
  for title in "Show Brantel" "Change Storage" "Quit Brantel"; do
    grep -q "$title" "$work/menu.txt" || fail "the menu does not read \"$title\": $(cat "$work/menu.txt")"
  done
  dark_alert "$menu_on_screen" entry-tray-menu "Show Brantel" "Change Storage" "Quit Brantel"
else
  skip_part "the tray menu read back" "tesseract is not installed"
fi
xdotool key Escape
sleep 0.3

# A link given to a second launch: handed over, the second process exits 0, the popover opens
# on its connect screen.
"$brantel" brantel://change-storage || fail "the second launch with a link did not exit 0"
wait_count "COMMAND change-storage" 1
wait_count "POPOVER shown" 1
[ "$(grep -A1 'POPOVER shown' "$work/app.out" | tail -1)" = "SCREEN connect" ] || fail "not the connect screen"
popover_on_screen || fail "no popover window on screen after the link"
shot entry-link-change-storage "the popover on its connect screen, opened by a second launch's link"
dark_alert "$(shown_popover)" entry-link-change-storage "Pick where your backups live." "Cloudflare R2"
# Counted among this script's own processes (its state folder in their environment): another
# copy of the application may run on the machine.
[ "$(own_pids "APP_STORE=$APP_STORE" -f "^$brantel" | wc -l)" -eq 1 ] \
  || fail "more than one brantel runs on the state folder: $(own_pids "APP_STORE=$APP_STORE" -f "^$brantel" | tr '\n' ' ')"

# A plain second launch: reopen, and with no window visible the popover opens. The screen is
# shorter than the connect screen: the mouse wheel scrolls the popover to its foot.
close_popover 1
"$brantel" || fail "the plain second launch did not exit 0"
wait_count "POPOVER shown" 2
popover_on_screen || fail "no popover after the reopen"
popover="$(shown_popover)"
eval "$(xdotool getwindowgeometry --shell "$popover")"
xdotool mousemove $((X + 170)) $((Y + HEIGHT / 2))
for _ in $(seq 1 30); do xdotool click 5; sleep 0.05; done
shot entry-reopen "the popover, opened by a plain second launch, scrolled to its foot"
dark_alert "$popover" entry-reopen "Backblaze B2" "Other S3-compatible"
close_popover 2

# A link opened through the desktop: the entry, installed in the private data folder, makes
# brantel the handler of the scheme; xdg-open runs it, and it hands the link to the instance.
sh "$BRANTEL_BUILD_DIR/../app/shell/install-desktop-entry" "$BRANTEL_BUILD_DIR/app/brantel.desktop"
[ "$(xdg-mime query default x-scheme-handler/brantel)" = brantel.desktop ] || fail "the scheme handler is not registered"
xdg-open brantel://settings || fail "xdg-open failed"
wait_count "COMMAND settings" 1
echo "xdg-open reached the running instance: ok"

# The quit link: the instance ends through its termination path (status 0, socket removed).
"$brantel" brantel://quit || fail "the quit link's launch did not exit 0"
for _ in $(seq 1 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the application did not quit"
wait "$app_pid" && status=0 || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "the application ended with status $status"
[ ! -e "$APP_STORE/instance.sock" ] || fail "the instance socket was left behind"
echo "quit through a link: ok"

# A killed instance leaves its socket; the next launch replaces it and is the instance.
BRANTEL_DEBUG=1 "$brantel" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
wait_count "TRAY" 1
kill -KILL "$app_pid"; wait "$app_pid" 2>/dev/null || true
[ -S "$APP_STORE/instance.sock" ] || fail "the killed instance left no socket"
BRANTEL_DEBUG=1 "$brantel" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
wait_count "TRAY" 1
"$brantel" brantel://show || fail "the launch after a stale socket did not reach the instance"
wait_count "POPOVER shown" 1
echo "stale socket replaced: ok"
kill -TERM "$app_pid"; wait "$app_pid" && status=0 || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "SIGTERM did not end the application through its quit (status $status)"
echo "SIGTERM takes the quit path: ok"

# The release check against a scripted HTTPS server on 127.0.0.1 with a CA of the test, named by
# the loopback-only override. A fake browser (the https handler in the private data folder)
# records what the workspace opens.
feed="$work/feed"
mkdir -p "$feed"
sh "$here/lib/test_ca.sh" "$feed"
/usr/bin/python3 "$here/lib/feed_server.py" "$feed/server.pem" "$feed/server.key" "$feed" >"$feed/port" 2>/dev/null &
feed_pid=$!
trap 'kill "$feed_pid" 2>/dev/null; cleanup' EXIT
for _ in $(seq 1 50); do [ -s "$feed/port" ] && break; sleep 0.1; done
feed_port="$(cat "$feed/port")"
printf '#!/bin/sh\necho "$1" >> %s/opened\n' "$work" >"$work/fake-browser"
chmod +x "$work/fake-browser"
cat >"$XDG_DATA_HOME/applications/fake-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Fake browser
Exec=$work/fake-browser %u
MimeType=x-scheme-handler/https;
DESKTOP
xdg-mime default fake-browser.desktop x-scheme-handler/https
# Feeds named by their first path segment; the running build is 1.0 b1 unless the build says else.
printf '%s' '{"version":"@V@","build":@B@,"recall":{"revoked":true,"revocation_reason":"<b>Data loss</b> in this build."}}' >"$feed/revoked.body"
printf '%s' '{"recall":{"minimum_version":"999.0","minimum_build":999999,"critical":true}}' >"$feed/critical.body"
printf '%s' '{"recall":{"minimum_version":"999.0","minimum_build":999999}}' >"$feed/quiet.body"
app_version="$(sed -n 's/^CFBundleShortVersionString:STRING=//p' "$BRANTEL_BUILD_DIR/CMakeCache.txt")"
app_build="$(sed -n 's/^CFBundleVersion:STRING=//p' "$BRANTEL_BUILD_DIR/CMakeCache.txt")"
sed -i "s/@V@/$app_version/; s/@B@/$app_build/" "$feed/revoked.body"

# run_release NAME: brantel with its release feed at /NAME/feed.json of the scripted server.
run_release() {
  printf '{"productSite":"https://127.0.0.1:%s/%s","caFile":"%s"}\n' "$feed_port" "$1" "$feed/ca.pem" >"$work/override.json"
  BRANTEL_RELEASE_OVERRIDE="$work/override.json" BRANTEL_DEBUG=1 "$brantel" >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
}
stop_app() { kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null || true; app_pid=""; }
# alert_window: a visible window of the application titled "Brantel" larger than a tray icon.
alert_window() {
  for _ in $(seq 1 50); do
    app_window '[ "$WIDTH" -gt 120 ] && [ "$(xdotool getwindowname "$w")" = Brantel ]' && return 0
    sleep 0.1
  done
  return 1
}
# answer KEY: the alert has the keyboard focus; KEY goes to it.
answer() { sleep 0.3; xdotool key "$1"; }

run_release revoked
wait_count "RELEASE revoked" 1
w="$(alert_window)" || fail "no recall alert"
shot entry-release-recall "the recall alert with the reason's markup as written"
if command -v tesseract >/dev/null 2>&1; then
  import -window "$w" "$work/alert.png"
  convert "$work/alert.png" -resize 300% "$work/alert-large.png"
  tesseract "$work/alert-large.png" - 2>/dev/null | tr '\n' ' ' >"$work/alert.txt"
  grep -q "recalled" "$work/alert.txt" || fail "the recall alert's title is not on screen: $(cat "$work/alert.txt")"
  grep -qF "<b>" "$work/alert.txt" && grep -qF "</b>" "$work/alert.txt" \
    || fail "the reason's markup was not shown as written: $(cat "$work/alert.txt")"
else
  skip_part "the recall alert read back" "tesseract is not installed"
fi
dark_alert "$w" entry-release-recall "recalled" "Data loss"
answer Escape
sleep 1
[ ! -e "$work/opened" ] || fail "Later opened $(cat "$work/opened")"
kill -0 "$app_pid" || fail "the application did not run on after Later"
echo "recall alert, Later: nothing opened, the application runs on: ok"
stop_app

run_release revoked
wait_count "RELEASE revoked" 1
w="$(alert_window)" || fail "no recall alert"
answer Return
for _ in $(seq 1 50); do [ -s "$work/opened" ] && break; sleep 0.1; done
[ "$(cat "$work/opened" 2>/dev/null)" = "https://127.0.0.1:$feed_port/revoked/download" ] || fail "the download page was not opened"
kill -0 "$app_pid" || fail "the application did not run on after the download"
echo "recall alert, Download Brantel: the download page handed to the browser: ok"
stop_app

run_release critical
wait_count "RELEASE update-required" 1
w="$(alert_window)" || fail "no update-required alert"
shot entry-release-update-required "the update-required alert with its assembled body"
dark_alert "$w" entry-release-update-required "update is required"
stop_app

run_release quiet
wait_count "RELEASE update-required" 1
sleep 1
! alert_window >/dev/null || fail "a floor that is not critical showed an alert"
echo "a floor that is not critical shows nothing: ok"
stop_app

# A build with no product site sends no request at all.
requests_before="$(wc -l <"$feed/requests.log")"
BRANTEL_DEBUG=1 "$brantel" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
wait_count "TRAY" 1
sleep 1
stop_app
[ "$(wc -l <"$feed/requests.log")" -eq "$requests_before" ] || fail "a request was sent without a product site"
grep -q "RELEASE" "$work/app.out" && fail "the release check ran without a product site"
echo "no product site, no request: ok"

# The recall alert as shown on this display, in the light appearance and in the dark: markup in
# the reason shows as written.
for appearance in light dark; do
  name="entry-recall-alert"
  [ "$appearance" = light ] || name="$name-dark"
  portal_scheme "$appearance"
  BRANTEL_SCREENSHOTS="$shots" QT_QPA_PLATFORM=xcb "$BRANTEL_BUILD_DIR/app/shell_tests" \
    --gtest_filter='RecallAlertShown.*' --gtest_brief=1 >"$work/alert.out" 2>&1 || { cat "$work/alert.out"; fail "recall alert"; }
  [ -s "$shots/$name.png" ] || fail "no picture of the recall alert ($appearance)"
  distinct_shot "$shots/$name.png"
  [ "$appearance" = light ] || dark_ground "$shots/$name.png"
  if command -v tesseract >/dev/null 2>&1; then
    # Read as taken, three times larger, and (dark) turned light: the markup must show as
    # written in one of them. A reading that holds not even the title says this machine's OCR
    # cannot judge the picture.
    convert "$shots/$name.png" -resize 300% "$work/recall-big.png"
    convert "$shots/$name.png" -negate -resize 300% "$work/recall-negated.png"
    read_back="$(for png in "$shots/$name.png" "$work/recall-big.png" "$work/recall-negated.png"; do
      tesseract "$png" - 2>/dev/null | tr '\n' ' '; echo; done)"
    if grep -qF '<b>Data loss</b>' <<<"$read_back"; then
      echo "screenshot $name: ok (the reason's markup shows as written)"
    elif grep -qF 'has been recalled' <<<"$read_back"; then
      fail "the recall alert's picture does not show the reason's markup as written: $read_back"
    else
      skip_part "the recall alert's picture read back" "tesseract read not even its title: $read_back"
    fi
  else
    skip_part "the recall alert's picture read back" "tesseract is not installed"
  fi
done
portal_scheme light

echo "application entry under Xvfb: ok"

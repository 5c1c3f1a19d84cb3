#!/usr/bin/env bash
# The shortcut actions and the diagnostic launch modes as the desktop meets them, under Xvfb on a
# session bus of the script's own with a mocked desktop portal (python3-dbusmock):
#  - the launcher entry passes desktop-file-validate and its actions reach the running instance;
#  - the intent service, called with dbus-send: List gives the nine rows in order, each Perform
#    answers its dialog and does its action (the durability pane even after another pane, the
#    status window alternating, Change Storage animated or at once as the portal's animation
#    setting says, no updater, no Time Machine settings here, which an alert says on screen too),
#    an unknown id is refused naming the known ones, and Quit answers before the process ends
#    with status 0;
#  - in German (LANG=de_DE.UTF-8): the list and the dialogs from the shipped German table, the
#    popover's connect screen, which has no German table, in English;
#  - "--glyph-audit" with no display;
#  - "--helper-proof" against the real privileged helper in its test form (as root only): proven,
#    dismissed, another blessing failure, and a helper that accepts and never answers.
# Screenshots go to build/screenshots/. One command: bash tests/peer/79-app-intents.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/app.sh"
if [ -z "${BRANTEL_INTENTS_INNER:-}" ]; then
  export BRANTEL_INTENTS_INNER=1 BRANTEL_BUILD_DIR
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
build="$BRANTEL_BUILD_DIR"
brantel="$build/app/brantel"
entry="$build/app/brantel.desktop"
shots="$build/screenshots"
mkdir -p "$shots"

work="$(mktemp -d /var/tmp/brantel-intents.XXXXXX)"
chmod 0755 "$work"
app_pid="" mock_pid="" helper_pid=""
cleanup_more() {
  [ -n "$helper_pid" ] && { kill -CONT "$helper_pid" 2>/dev/null; kill -9 "$helper_pid" 2>/dev/null; wait "$helper_pid" 2>/dev/null; }
  stop_pid "$app_pid"; stop_pid "$mock_pid"
  [ -n "${hwork:-}" ] && rm -rf "$hwork"
}
app_peer_traps "$work"
fail() { echo "FAIL: $*"; [ -f "$work/app.out" ] && cat "$work/app.out" "$work/app.err"; exit 1; }

export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
export APP_STORE="$work/store" BRANTEL_CONTROL_ADDR="127.0.0.1:$(free_port)"
install -d -m 0700 "$APP_STORE" && : > "$APP_STORE/welcome-dismissed"
export QT_QPA_PLATFORM=xcb
unset BRANTEL_DEBUG LC_ALL LC_MESSAGES LANGUAGE
# English, whatever the caller speaks; the German run below sets its own.
export LANG=en_US.UTF-8

# --- The launcher entry.
desktop-file-validate "$entry" || fail "desktop-file-validate"
actions="ShowBrantel;OpenSettings;ChangeStorage;OpenTimeMachine;CheckForUpdates;OpenDestinations;OpenDurability;ToggleStatusWindow;QuitBrantel;"
grep -qx "Actions=$actions" "$entry" || fail "the entry's actions: $(grep ^Actions= "$entry")"
echo "launcher entry: ok"

# --- The glyph audit needs no display.
rc=0; out="$(printf 'gearshape\n\nnot-a-symbol\n' | env -u DISPLAY -u QT_QPA_PLATFORM "$brantel" --glyph-audit 2>/dev/null)" || rc=$?
[ "$rc" = 1 ] && [ "$out" = "GLYPH OK gearshape (resolves, template)
GLYPH FAIL not-a-symbol — no such SF Symbol
GLYPH-AUDIT FAIL — 2 glyphs audited, 1 failures" ] || fail "glyph audit: $rc $out"
rc=0; out="$(env -u DISPLAY -u QT_QPA_PLATFORM "$brantel" --glyph-audit </dev/null 2>/dev/null)" || rc=$?
[ "$rc" = 0 ] && [ "$out" = "GLYPH-AUDIT PASS — 0 glyphs audited, 0 failures" ] || fail "empty glyph audit: $rc $out"
echo "glyph audit: ok"

# --- The intent service of the running application.
start_portal '{"animations": true}'

# wait_line TEXT [N]: the application has reported a line holding TEXT at least N times.
wait_line() {
  for _ in $(seq 1 100); do [ "$(grep -cF -- "$1" "$work/app.out" || true)" -ge "${2:-1}" ] && return 0; sleep 0.1; done
  fail "the application did not report \"$1\""
}
owned() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:com.brantel.app 2>/dev/null | grep -q true
}
# start_app [NAME=VALUE...]: the application (with these variables) reporting its debug lines,
# once its intent service is on the bus.
start_app() {
  env "$@" BRANTEL_DEBUG=1 "$brantel" >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
  wait_line "TRAY "
  for _ in $(seq 1 100); do owned && break; sleep 0.1; done
  owned || fail "the intent service is not on the bus"
}
# quit_app DIALOG: Quit answers DIALOG first, then the application ends with status 0.
quit_app() {
  expect QuitBrantel "$1"
  rc=0; wait "$app_pid" || rc=$?
  app_pid=""
  [ "$rc" = 0 ] || fail "the application exited $rc after QuitBrantel"
}
start_app

call() { dbus-send --session --print-reply${2:+=literal} --dest=com.brantel.app /com/brantel/app/Intents "com.brantel.app.Intents.$1" ${3:+"$3"}; }
# perform ID: the dialog (or the error) of one intent.
perform() {
  local out
  out="$(dbus-send --session --print-reply=literal --dest=com.brantel.app /com/brantel/app/Intents \
    com.brantel.app.Intents.Perform "string:$1" 2>&1)" || true
  sed 's/^ *//' <<<"$out"
}
expect() {  # expect ID DIALOG
  local got; got="$(perform "$1")"
  [ "$got" = "$2" ] || fail "$1 answered \"$got\", not \"$2\""
}

# titled_window TITLE: the application's visible window whose title matches the pattern TITLE,
# larger than a tray icon; nothing (status 1) when none shows.
titled_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null || true); do
    [[ "$(xdotool getwindowname "$w" 2>/dev/null)" == $1 ]] || continue
    eval "$(xdotool getwindowgeometry --shell "$w")"
    [ "$WIDTH" -gt 120 ] && { echo "$w"; return 0; }
  done
  return 1
}
# durability_pane PNG: the settings window's pane, right of the sidebar (which names every pane),
# reads Durability. (The sidebar is 210 wide plus its hairline: the crop starts past it.)
durability_pane() {
  local pane
  convert "$1" -crop +212+0 +repage -resize 200% -colorspace Gray "$work/settings.png"
  pane="$(tesseract "$work/settings.png" - 2>/dev/null)"
  grep -q "Durability" <<<"$pane" || fail "the settings window's pane does not read Durability: $pane"
  ! grep -q "Destinations" <<<"$pane" || fail "the settings window still shows Destinations: $pane"
}

# list_rows: the List answer, one row a line: intent|phrase|short title|symbol.
list_rows() {
  dbus-send --session --print-reply --dest=com.brantel.app /com/brantel/app/Intents com.brantel.app.Intents.List \
    | sed -n 's/^ *string "\(.*\)"$/\1/p' | paste -d'|' - - - -
}
# List: nine rows (intent, phrase, short title, symbol) in the table's order; only the Time
# Machine phrase lacks the application's name.
rows="$(list_rows)"
expected_rows="ShowBrantel|Show Brantel|Show Brantel|externaldrive
OpenSettings|Open Brantel Settings|Open Brantel Settings|gearshape
ChangeStorage|Change Brantel Storage|Change Brantel Storage|externaldrive.badge.exclamationmark
OpenTimeMachine|Open Time Machine Settings|Open Time Machine Settings|clock.arrow.circlepath
CheckForUpdates|Check for Brantel Updates|Check for Brantel Updates|arrow.down.circle
OpenDestinations|Open Brantel Destinations|Open Brantel Destinations|externaldrive
OpenDurability|Open Brantel Durability|Open Brantel Durability|checkmark.seal
ToggleStatusWindow|Show Brantel Status Window|Show Brantel Status Window|menubar.rectangle
QuitBrantel|Quit Brantel|Quit Brantel|power"
[ "$rows" = "$expected_rows" ] || fail "List gave: $rows"
[ "$(cut -d'|' -f2 <<<"$rows" | grep -vc Brantel)" = 1 ] || fail "more than one phrase without the name"
[ "$(cut -d'|' -f2 <<<"$rows" | grep -v Brantel)" = "Open Time Machine Settings" ] || fail "the phrase without the name"
echo "List: ok"

# Durability, also when Settings was open on another pane.
expect OpenDestinations "Brantel's destinations pane is open."
wait_line "INTENT OpenDestinations | Brantel's destinations pane is open. | settings tab destinations"
expect OpenDurability "Brantel's durability pane is open."
wait_line "INTENT OpenDurability | Brantel's durability pane is open. | settings tab durability"
sleep 0.5
if settings_window="$(titled_window "Brantel Settings*")"; then
  import -window "$settings_window" "$shots/intents-open-durability.png"
  distinct_shot "$shots/intents-open-durability.png"
  durability_pane "$shots/intents-open-durability.png"
  echo "screenshot intents-open-durability: ok (the settings window on its durability pane)"
  # The same window once the desktop has turned dark.
  portal_scheme dark
  sleep 0.7
  import -window "$settings_window" "$shots/intents-open-durability-dark.png"
  distinct_shot "$shots/intents-open-durability-dark.png"
  dark_ground "$shots/intents-open-durability-dark.png"
  durability_pane "$shots/intents-open-durability-dark.png"
  portal_scheme light
  sleep 0.7
  echo "screenshot intents-open-durability-dark: ok (the durability pane on a dark ground)"
else
  import -window root "$shots/intents-open-durability.png"
  distinct_shot "$shots/intents-open-durability.png"
  echo "screenshot intents-open-durability: kept (this build has no settings window; the model's pane is durability)"
fi

# The status window alternates.
first="$(perform ToggleStatusWindow)"
second="$(perform ToggleStatusWindow)"
showing="Brantel's status window is showing."
closed="Brantel's status window is closed. The app keeps running."
[ "$first" = "$showing" ] && [ "$second" = "$closed" ] || fail "status window: \"$first\" then \"$second\""
[ "$(perform ToggleStatusWindow)" = "$showing" ] || fail "status window: third"
import -window root "$shots/intents-status-window.png"
distinct_shot "$shots/intents-status-window.png"
status_window="$(titled_window Brantel)" || fail "no status window on screen"
import -window "$status_window" "$work/status-window.png"
shot_reads "$work/status-window.png" "$work" "Not connected" "Try again" "Open Brantel"
dark_alert "$status_window" intents-status-window "Not connected" "Try again" "Open Brantel"
expect ToggleStatusWindow "$closed"
echo "status window alternates: ok"

# Change Storage follows the portal's animation setting.
expect ChangeStorage "Brantel's Change Storage flow is open."
wait_line "TRANSITION change-storage animated 0.18 s curve (0.2, 0)/(0, 1)"
wait_line "SCREEN connect"
dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
  com.brantel.PortalMock.SetAnimations boolean:false >/dev/null
sleep 0.5
expect ChangeStorage "Brantel's Change Storage flow is open."
wait_line "TRANSITION change-storage instant"
echo "change storage with and without motion: ok"

expect CheckForUpdates "This build has no signed update feed wired, so it cannot check for updates."
expect OpenTimeMachine "Time Machine Settings aren't available on this system."
# No Time Machine settings here: the person is told so on screen too.
wait_line "ALERT: Time Machine Settings aren't available on this system. | button:OK"
sleep 0.3
import -window root "$shots/intents-time-machine-alert.png"
distinct_shot "$shots/intents-time-machine-alert.png"
shot_reads "$shots/intents-time-machine-alert.png" "$work" "available on this system"
# The alert follows the appearance while it shows: its dark twin.
alert="$(titled_window Brantel)" || fail "no Time Machine alert on screen"
dark_alert "$alert" intents-time-machine-alert "available on this system"
echo "no Time Machine settings: said on screen"
expect ShowBrantel "Brantel is showing at the menu bar."
expect OpenSettings "Brantel Settings is open."
got="$(perform NoSuchIntent)"
[ "$got" = "Error com.brantel.app.Intents.UnknownIntent: no intent \"NoSuchIntent\"; the intents are ShowBrantel, OpenSettings, OpenDestinations, OpenDurability, ToggleStatusWindow, ChangeStorage, OpenTimeMachine, CheckForUpdates, QuitBrantel" ] \
  || fail "unknown id: $got"

# A launcher action reaches the running instance through its link.
exec_line="$(awk '/^\[Desktop Action OpenDestinations\]/{a=1;next} /^\[/{a=0} a && /^Exec=/{sub(/^Exec=/,"");print}' "$entry")"
[ -n "$exec_line" ] || fail "no Exec for OpenDestinations"
$exec_line || fail "the launcher action failed"
wait_line "COMMAND destinations"
echo "intents: ok"

quit_app "Brantel is quitting."
echo "quit: ok"

# --- In German: the shipped German shortcut table speaks; a text with no German stays English.
start_app LANG=de_DE.UTF-8 LC_ALL= LC_MESSAGES= LANGUAGE=
rows="$(list_rows)"
grep -qx "ShowBrantel|Brantel anzeigen|Brantel anzeigen|externaldrive" <<<"$rows" || fail "German List gave: $rows"
grep -qx "OpenTimeMachine|Time Machine-Einstellungen öffnen|Time Machine-Einstellungen öffnen|clock.arrow.circlepath" <<<"$rows" \
  || fail "German List gave: $rows"
expect OpenTimeMachine "Die Time Machine-Einstellungen sind auf diesem System nicht verfügbar."
wait_line "ALERT: Die Time Machine-Einstellungen sind auf diesem System nicht verfügbar."
expect ShowBrantel "Brantel wird in der Menüleiste angezeigt."
# The connect screen's texts have no German table: English.
wait_line "TEXTS connect: Pick where your backups live."
quit_app "Brantel wird beendet."
echo "German: the shortcut list and its dialogs in German, the rest in English: ok"

# --- The helper proof against the real helper in its test form (root: the helper must be).
if [ "$(id -u)" != 0 ]; then
  skip_part "helper proof" "needs root"
  echo "79-app-intents: ok"
  exit 0
fi
# The helper's settings are honoured only in a folder that belongs to root alone; what nobody
# runs is copied there too.
source "$here/lib/root_scratch.sh"
hwork="$(root_scratch brantel-peer-intents)"
codesign="$build/platform/brantel-codesign"
team=TESTTEAM01
trust="$hwork/trust"
"$codesign" --generate-team-key "$team" "$trust" >/dev/null
sign() { "$codesign" --sign "$trust/$team.key" --identifier "$2" --team "$team" "$1"; }
bundle="$hwork/Applications/Brantel.app"
ls_dir="$bundle/Contents/Library/LaunchServices"
mkdir -p "$bundle/Contents/MacOS" "$ls_dir"
install -m 0755 "$brantel" "$bundle/Contents/MacOS/brantel"; sign "$bundle/Contents/MacOS/brantel" com.brantel.app
install -m 0755 "$build/app/com.brantel.helper" "$ls_dir/com.brantel.helper"; sign "$ls_dir/com.brantel.helper" com.brantel.helper
install -m 0755 "$build/app/brantel-bless" "$ls_dir/brantel-bless"; sign "$ls_dir/brantel-bless" brantel-bless
install -m 0644 "$build/bundle/Brantel.app/Contents/Library/LaunchServices/com.brantel.helper.plist" "$ls_dir/"
chmod -R a+rX "$hwork/Applications" "$trust"

sock="$hwork/run/helper.sock"
mkdir -p "$hwork/run" "$hwork/tm" "$hwork/state"
settings="$hwork/helper.json"
cat >"$settings" <<JSON
{"tools": {"tmutil": "$build/app/brantel-tmutil"},
 "toolEnvironment": {"BRANTEL_HELPER_CONFIG": "$settings", "BRANTEL_CODESIGN_TRUST_DIR": "$trust"},
 "timeMachinePreferencesPath": "$hwork/tm/com.apple.TimeMachine.plist",
 "helper": {"socketPath": "$sock", "idleWindow": 60, "trustDir": "$trust", "ownerFile": "$hwork/owner"}}
JSON
# The installation belongs to the account the application runs as.
printf '65534\n' >"$hwork/owner"
BRANTEL_HELPER_CONFIG="$settings" "$ls_dir/com.brantel.helper" 2>"$hwork/helper.err" &
helper_pid=$!
for _ in $(seq 1 100); do [ -S "$sock" ] && grep -q "listening as" "$hwork/helper.err" && break; sleep 0.05; done
[ -S "$sock" ] || { cat "$hwork/helper.err"; fail "the helper did not start"; }

# The blessing stand-in: a root-owned set-uid program answering as the mode file says (0: the
# helper is in place, as this script started it; 126: the person dismissed the prompt; 1: the
# bless tool refused).
pkexec="$hwork/pkexec"
cat >"$pkexec" <<SH
#!/bin/bash
mode="\$(cat "$hwork/pkexec.mode")"
[ "\$mode" = 1 ] && echo "brantel-bless: com.brantel.helper is not signed by this application's team"
exit "\$mode"
SH
chmod 4755 "$pkexec"
proof() {
  rc=0
  out="$(setpriv --reuid=65534 --regid=65534 --clear-groups env -u DISPLAY BRANTEL_CODESIGN_TRUST_DIR="$trust" \
    BRANTEL_HELPER_SOCKET="$sock" BRANTEL_PKEXEC="$pkexec" "$bundle/Contents/MacOS/brantel" --helper-proof 2>"$hwork/proof.err")" || rc=$?
}
head2="helper-proof: app bundle id com.brantel.app
helper-proof: helper label com.brantel.helper"
blessed="helper-proof: SMJobBless ok — helper installed for label com.brantel.helper"

echo 0 >"$hwork/pkexec.mode"; proof
[ "$rc" = 0 ] && [ "$out" = "$head2
$blessed
helper-proof: probe round-trip ok — protocol 5, bundleVersion 51 (expected 51), registered false" ] || fail "proof: $rc $out $(cat "$hwork/proof.err")"
echo 126 >"$hwork/pkexec.mode"; proof
[ "$rc" = 2 ] && [ "$out" = "$head2
helper-proof: SMJobBless FAILED: approvalNeeded: \"\"" ] || fail "dismissed: $rc $out"
echo 1 >"$hwork/pkexec.mode"; proof
[ "$rc" = 1 ] && [ "$out" = "$head2
helper-proof: SMJobBless FAILED: helperNotBundled: \"brantel-bless: com.brantel.helper is not signed by this application's team\"" ] || fail "refused: $rc $out"
echo "helper proof: proven, dismissed and refused: ok"

# A helper that takes the connection and never answers: the proof ends at its bound.
echo 0 >"$hwork/pkexec.mode"
kill -STOP "$helper_pid"
start=$(date +%s)
proof
elapsed=$(( $(date +%s) - start ))
kill -CONT "$helper_pid"
[ "$rc" = 1 ] && [ "$out" = "$head2
$blessed
helper-proof: probe FAILED: helperUnavailable: \"no probe result\"" ] || fail "silent helper: $rc $out"
[ "$elapsed" -ge 29 ] && [ "$elapsed" -le 60 ] || fail "the silent helper's proof took $elapsed s"
echo "helper proof against a silent helper: ok ($elapsed s)"
echo "79-app-intents: ok"

#!/usr/bin/env bash
# The settings window's About, Appearance and Menu Bar panes and the removal section as a person
# sees them, under Xvfb, light and dark, and once through a mocked desktop portal
# (python3-dbusmock serving org.freedesktop.portal.Settings) with and without an accent. Every
# state is one screenshot in build/screenshots/settings-*.png, each checked: not blank, the
# appearance's background, the texts read back with tesseract, and the accent of the System
# choice.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"
source "$here/lib/app.sh"
if [ -z "${BRANTEL_SETTINGS_PANES_INNER:-}" ]; then
  export BRANTEL_SETTINGS_PANES_INNER=1 BRANTEL_BUILD_DIR
  exec xvfb-run -a -s "-screen 0 1024x900x24" dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
tool="$BRANTEL_BUILD_DIR/app/brantel-settings-shots"
shots="$BRANTEL_BUILD_DIR/screenshots"
mkdir -p "$shots"
work="$(mktemp -d /var/tmp/brantel-settings-panes.XXXXXX)"
mock_pid=""
cleanup_more() { stop_pid "$mock_pid"; }
app_peer_traps "$work"

export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb APP_SNAPSHOT=1 APP_STORE="$work/state"


# shots SUFFIX ARGS...: every state's picture with that suffix.
shots() {
  local suffix="$1"; shift
  "$tool" "$shots" "$suffix" "$@" >"$work/shots-$suffix.out" 2>"$work/shots-$suffix.err" \
    || { cat "$work/shots-$suffix.err"; fail "the pictures ($suffix) were not made"; }
}
file() { echo "$shots/settings-$1.png"; }
# not_blank NAME: many colours, and wider than a sliver.
not_blank() {
  [ -s "$(file "$1")" ] || fail "no picture $1"
  [ "$(identify -format %k "$(file "$1")")" -gt 40 ] || fail "picture $1 is blank"
  [ "$(identify -format %w "$(file "$1")")" -ge 240 ] || fail "picture $1 is too narrow"
  distinct_shot "$(file "$1")"
}
# background NAME light|dark: the window's corner.
background() {
  local hex; hex="$(convert "$(file "$1")" -format '%[hex:p{2,2}]' info:-)"
  local level=$(( 16#${hex:0:2} ))
  if [ "$2" = light ]; then [ "$level" -gt 200 ] || fail "picture $1 is not light (#$hex)"
  else [ "$level" -lt 60 ] || fail "picture $1 is not dark (#$hex)"; fi
}
# reads NAME TEXT...: tesseract reads each text in the picture (dark ones inverted first).
reads() {
  local name="$1"; shift
  local invert=()
  [[ "$name" == *dark* ]] && invert=(-negate)
  # Two readings: pale secondary text needs a threshold, text on buttons reads better without.
  convert "$(file "$name")" -colorspace Gray "${invert[@]}" -resize 400% -threshold 75% "$work/ocr1.png"
  convert "$(file "$name")" -colorspace Gray "${invert[@]}" -resize 300% -level 0%,75% "$work/ocr2.png"
  tesseract "$work/ocr1.png" "$work/ocr1" 2>/dev/null
  tesseract "$work/ocr2.png" "$work/ocr2" 2>/dev/null
  cat "$work/ocr1.txt" "$work/ocr2.txt" | tr '\n' ' ' | tr -s ' ' >"$work/ocr.txt"
  for t in "$@"; do grep -qF -- "$t" "$work/ocr.txt" || { cat "$work/ocr.txt"; echo; fail "picture $name does not read \"$t\""; }; done
}
# has NAME RRGGBB: a pixel of that colour.
has() {
  convert "$(file "$1")" -format %c histogram:info:- >"$work/colours.txt"
  grep -qi "#$2" "$work/colours.txt" || fail "picture $1 has no #$2"
}
states="about-idle about-update-ready about-offer removal-idle removal-confirming removal-unmounting
removal-components removal-login-item removal-quitting removal-incomplete appearance-brass
appearance-system presence-icon presence-readout presence-setup-working presence-setup-failed
window-about"

for look in light dark; do
  shots "$look" --appearance "$look" --accent 7356F5
  for s in $states; do
    not_blank "$s-$look"
    [ "$s" = removal-confirming ] || background "$s-$look" "$look"
  done
  reads "about-idle-$look" "Brantel" "Version" "Time Machine, pointed at storage you own." "Open Brantel at login"
  reads "about-update-ready-$look" "ready to install" "Install Update and Restart" "checked when you ask"
  reads "about-offer-$look" "Update Automatically" "No Thanks"
  reads "removal-idle-$look" "Remove Brantel from this Mac"
  reads "removal-confirming-$look" "Remove Brantel from this Mac?" "Cancel"
  reads "removal-unmounting-$look" "Unmounting the backup destination"
  reads "removal-components-$look" "Removing Brantel's system components"
  reads "removal-login-item-$look" "Removing the login item"
  reads "removal-quitting-$look" "now drag Brantel from Applications to the Trash"
  reads "removal-incomplete-$look" "could not remove everything" "still answers on 127.0.0.1:4280" "Quit"
  reads "appearance-brass-$look" "Brantel brass" "whatever your Mac" "Show a floating status window"
  reads "appearance-system-$look" "System" "Follows the accent"
  reads "presence-icon-$look" "Menu bar item" "Icon with readout"
  reads "presence-readout-$look" "Show the phase word" "Backing up"
  reads "presence-setup-working-$look" "Setup"
  reads "presence-setup-failed-$look" "did not answer"
  # Drawn whole: the line ends of the widest texts are there too.
  reads "window-about-$look" "Appearance" "Menu Bar" "On this Mac" "Remove Brantel from this Mac" \
    "feed is wired"
  has "appearance-brass-$look" E3B563
  has "appearance-system-$look" 7356F5
  echo "pictures ($look): ok"
done

# Through the portal: its accent for System, brass when it serves none.
start_portal '{"color_scheme": 2, "accent": [0.2, 0.4, 0.8]}'
shots portal-accent
stop_portal
not_blank appearance-system-portal-accent
has appearance-system-portal-accent 3366CC
start_portal '{"color_scheme": 2, "accent": null}'
shots portal-none
stop_portal
has appearance-system-portal-none E3B563
echo "pictures through the portal: ok"
echo "settings panes: all checks passed"

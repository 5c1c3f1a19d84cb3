#!/usr/bin/env bash
# The assistant window "Ask Vesk" under Xvfb against the running daemon on loopback, with real
# Time Machine backups indexed (the APFS and HFS+ bundles of the index peer test): "another" in
# the find field lists the file in both snapshots; with the daemon stopped the warning line shows
# the refusal. Screenshots build/screenshots/askvesk-peer-{rows,stopped}{,-dark}.png, each read
# back, the dark ones on a dark ground; the alert that says where a backed-up file is when no Time
# Machine can open it, light and dark.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/app.sh"
under_xvfb "$0" "$@"
# A session bus of the script's own, for the mocked portal whose colour scheme the dark pictures
# switch.
if [ -z "${BRANTEL_UNDER_BUS:-}" ]; then
  export BRANTEL_UNDER_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi

work="$(peer_work_dir brantel-askvesk-window)"
mock_pid=""
cleanup() { stop_portal; stop_daemon || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

root="$work/root"
control_port="$(free_port)"
shots="$BRANTEL_BUILD_DIR/screenshots"
mkdir -p "$shots"
export TZ=UTC LANG=en_US.UTF-8 QT_QPA_PLATFORM=xcb
export BRANTEL_ASKVESK_PEER_PORT="$control_port" BRANTEL_ASKVESK_PEER_TOKEN="$root/control-token"
export BRANTEL_ASKVESK_WINDOW_SHOTS="$shots"

stage() {  # stage NAME: the window's case for that stage
  BRANTEL_ASKVESK_WINDOW_STAGE="$1" "$BRANTEL_BUILD_DIR/app/askvesk_tests" \
    --gtest_filter='AskVeskWindowPeer.*' > "$work/$1.log" 2>&1 || { cat "$work/$1.log"; fail "stage $1"; }
  stage_passed "$work/$1.log" 1 || fail "stage $1 did not run its case"
}
# stage_twice NAME SHOT TEXT...: the stage with the desktop light, then dark; each picture SHOT
# (askvesk-peer-SHOT.png, then askvesk-peer-SHOT-dark.png on a dark ground) reads each TEXT.
stage_twice() {
  local name="$1" file="$shots/askvesk-peer-$2"
  shift 2
  rm -f "$file.png" "$file-dark.png"
  portal_scheme light
  stage "$name"
  reads "$file.png" "$@"
  portal_scheme dark
  stage "$name"
  [ -s "$file-dark.png" ] || fail "no picture $(basename "$file")-dark: the window was not drawn dark"
  dark_ground "$file-dark.png"
  reads "$file-dark.png" "$@"
  portal_scheme light
}

# reads FILE TEXT...: the picture is 460 wide, not blank, and each TEXT is read back from it.
reads() {
  local file="$1"; shift
  [ "$(identify -format '%w' "$file")" = 460 ] || fail "$file is not 460 wide"
  [ "$(identify -format %k "$file")" -gt 20 ] || fail "$file is blank"
  distinct_shot "$file"
  # Read as drawn and once more in black and white, either way round: a word framed closely by
  # a button's edge is often read only from the latter, and light words on the dark appearance's
  # buttons only once turned dark on light.
  convert "$file" -colorspace Gray -resize 300% "$work/ocr.png"
  convert "$file" -colorspace Gray -resize 300% -threshold 60% "$work/ocr-bw.png"
  convert "$work/ocr-bw.png" -negate "$work/ocr-bw-negated.png"
  # Each also read as one block of text: a field's ring beside a button can split the page's
  # layout so that the button's word falls between the blocks found.
  local page mode
  for page in ocr ocr-bw ocr-bw-negated; do
    for mode in 3 6; do tesseract "$work/$page.png" - --psm "$mode" 2>/dev/null; done
  done > "$work/ocr.txt"
  for text in "$@"; do
    grep -qF "$text" "$work/ocr.txt" || { cat "$work/ocr.txt"; fail "$file: \"$text\" not readable"; }
  done
}

# Real backups in the share's folder, indexed by the daemon's command line.
start_daemon "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port"
control_up "$control_port" || fail "the control interface did not come up"
stop_daemon || fail "the first run did not stop cleanly"
machine="$(ls "$root/volumes")"
share="$root/volumes/$machine/$SMB_USER"
out="$(write_backup_bundles "$share" "$work/fixture.log")" || fail "$out"
out="$(env -i PATH="$PATH" HOME="$work" BRANTEL_DATA_ROOT="$root" \
  "$BRANTEL_BUILD_DIR/daemon/brantel-daemon" index build 2>&1)" || fail "index build: $out"
[ "$out" = "indexed 2 snapshots, 6 file entries from 2 bundles" ] || fail "index build said: $out"

start_portal '{"color_scheme": 2}'
start_daemon "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port"
control_up "$control_port" || fail "the control interface did not come up"
stage_twice indexed rows "another" "2024-05-01-120000" "2024-04-01-090000" "Find"
stop_daemon || fail "the daemon did not drain cleanly"

# Nobody listening any more.
stage_twice stopped stopped "reach the engine"
echo "assistant window against the daemon: ok"

# The alert that says where a backed-up file is when no Time Machine can open it, drawn in the
# light appearance and with the desktop dark.
for scheme in light dark; do
  name="askvesk-backup-item-alert"
  [ "$scheme" = light ] || name="$name-dark"
  rm -f "$shots/$name.png"
  portal_scheme "$scheme"
  "$BRANTEL_BUILD_DIR/app/askvesk_tests" --gtest_filter='AskVeskWindowTest.WithoutTimeMachineTheFileIsShownToCopy' \
    --gtest_brief=1 >"$work/alert-$scheme.log" 2>&1 || { cat "$work/alert-$scheme.log"; fail "the backup item alert ($scheme)"; }
  [ -s "$shots/$name.png" ] || fail "no picture $name"
  distinct_shot "$shots/$name.png"
  [ "$scheme" = light ] || dark_ground "$shots/$name.png"
  shot_reads "$shots/$name.png" "$work" "available on this system"
done
echo "screenshots askvesk-backup-item-alert, askvesk-backup-item-alert-dark: ok"

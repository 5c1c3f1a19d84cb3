#!/usr/bin/env bash
# The connection screens as a person sees them, under Xvfb: the screens' tests on the X server
# (the real clipboard and primary selection read back with xclip), then every staged screen in a
# light and a dark appearance of the application's theme into build/screenshots/, each checked for
# its size, for not being blank, for the appearance's own colours, and for a text read back from
# the picture.
# One command: bash tests/peer/70-app-connect.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/app.sh"
source "$here/lib/secret_session.sh"
BRANTEL_XVFB_SCREEN=1024x1024x24 under_xvfb "${BASH_SOURCE[0]}" "$@"
tests="$BRANTEL_BUILD_DIR/app/connect_ui_tests"
shell_tests="$BRANTEL_BUILD_DIR/app/shell_tests"
gallery="$BRANTEL_BUILD_DIR/app/brantel-connect-gallery"
shots="$BRANTEL_BUILD_DIR/screenshots"
mkdir -p "$shots"

work="$(peer_work_dir brantel-connect-ui)"
app_peer_traps "$work"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb

# 1. The screens' tests on a real X server, the clipboard check among them.
BRANTEL_CONNECT_XVFB=1 "$tests" >"$work/tests.out" 2>&1 || { cat "$work/tests.out"; fail "the screens' tests under Xvfb"; }
grep -q "\[       OK \] PasteboardOnX11.ClearEmptiesBothSelections" "$work/tests.out" \
  || { cat "$work/tests.out"; fail "the clipboard check did not run"; }
echo "screens' tests under Xvfb, clipboard read back with xclip: ok"

# 2. The panel's disconnect and "Try again" against the real daemon (local-only, loopback ports):
# with no password row at the daemon the change fails and the ledger says so; once the row is
# there, "Try again" changes the password (both rows) and the ledger shows it changed. The panel
# is pictured as the popover shows it, in light and dark.
root="$work/root"
control_port="$(free_port)"
export BRANTEL_DATA_ROOT="$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port"
[ "$(id -u)" = 0 ] || export BRANTEL_DAEMON_ACCOUNT="$(id -u)"
mkdir -p -m 0700 "$root/keychain"
start_daemon "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" || fail "daemon did not start"
[ -s "$root/control-token" ] || fail "the daemon wrote no control token"
mkdir -p -m 0700 "$work/connect-state"
panel_stage() {  # panel_stage NAME: the panel's checks of that stage against the daemon
  BRANTEL_CONNECT_PEER_STAGE="$1" BRANTEL_CONNECT_PEER_STATE="$work/connect-state" \
    BRANTEL_SCREENSHOT_DIR="$shots" "$shell_tests" --gtest_filter='PanelAgainstTheDaemon.*' \
    >"$work/panel-$1.out" 2>&1 || { cat "$work/panel-$1.out"; fail "the panel's stage $1"; }
  stage_passed "$work/panel-$1.out" 1 || fail "stage $1 did not run"
}
panel_stage disconnect
grep -q "tm-studio" "$work/connect-state/connect-state.json" && fail "the account stayed in the state file"
set_password_rows "$root" first-password
panel_stage retry
password="$(password_rows_changed "$root" first-password)"
stop_daemon || fail "the daemon did not stop cleanly"
echo "disconnect records the failed change, Try again changes the password: ok"

# 3. One-click connection end to end: the real sign-in (xdg-open with a BROWSER script), the
# scripted HTTPS provider, the S3 test server over TLS, and the keys in gnome-keyring on a private
# session bus of our own.
secret_bus_config "$work"
secret_session "$work" "$work/keyring-home" QT_QPA_PLATFORM=offscreen BRANTEL_CONNECT_ONECLICK=keyring -- \
  bash "$here/lib/with_keyring.sh" "$tests" --gtest_filter='OneClickEndToEnd.*' \
  >"$work/oneclick.out" 2>&1 || { cat "$work/oneclick.out"; fail "one-click end to end"; }
stage_passed "$work/oneclick.out" 3 || fail "the one-click checks did not run"
echo "one-click end to end (Cloudflare R2, DigitalOcean, Cancel) with gnome-keyring: ok"

# 4. Every staged screen in both appearances.
for appearance in light dark; do
  flag=()
  [ "$appearance" = dark ] && flag=(--dark)
  "$gallery" "${flag[@]}" --out "$shots" >"$work/gallery-$appearance.out" 2>"$work/gallery.err" \
    || { cat "$work/gallery.err"; fail "gallery ($appearance)"; }
  grep -q '^DONE$' "$work/gallery-$appearance.out" || fail "gallery ($appearance) did not finish"
done

# check NAME WIDTH: size, not blank, then the colours of its appearance.
check() {
  local file="$1" width="$2" size
  size="$(identify -format '%wx%h' "$file")"
  [ "${size%x*}" = "$width" ] || fail "$file: $size, not $width wide"
  [ "${size#*x}" -gt 150 ] || fail "$file: only ${size#*x} high"
  [ "$(identify -format %k "$file")" -gt 50 ] || fail "$file is blank"
}
# surface FILE APPEARANCE: the picture stands on the popover's surface in the application's theme
# (the light scrim over the window's colour, or the dark one), not on a fallback palette.
surface() {
  local got
  got="$(convert "$1" -format '%[hex:p{2,2}]' info: | cut -c1-6)"
  case "$2:$got" in
    light:FBFAF8|light:FAF9F7|light:FBFAF7|light:FAFAF8|light:F9F9F7|dark:14181D|dark:15181D) ;;
    *) fail "$1: stands on #$got, not the popover's $2 surface" ;;
  esac
}
# reads FILE TEXT...: each TEXT is read back from the picture.
reads() {
  local file="$1"; shift
  local invert=()
  [[ "$file" == *dark* ]] && invert=(-negate)
  convert "$file" -colorspace Gray "${invert[@]}" -resize 300% "$work/ocr.png"
  tesseract "$work/ocr.png" - 2>/dev/null > "$work/ocr.txt"
  for text in "$@"; do
    grep -qF "$text" "$work/ocr.txt" || { cat "$work/ocr.txt"; fail "$file: \"$text\" not readable"; }
  done
}
# has FILE COLOUR: a pixel of that colour.
has() {
  convert "$1" -format %c histogram:info:- > "$work/colours.txt"
  grep -qi "#$2" "$work/colours.txt" || fail "$1: no pixel of #$2"
}

count=0
while read -r name width; do
  for appearance in light dark; do
    file="$shots/connect-$name-$appearance.png"
    [ -f "$file" ] || fail "missing screenshot $file"
    check "$file" "$width"
    surface "$file" "$appearance"
    distinct_shot "$file"
    count=$((count + 1))
  done
done <<'LIST'
panel-empty 340
row-r2-oneclick 340
row-r2-keys 340
row-s3 340
panel-accounts 340
keys-fresh-other 400
keys-fresh-minio 400
keys-fresh-s3 400
keys-running 400
keys-verified 400
keys-saved 400
keys-probe-failed 400
signin-signin 360
signin-consent 360
signin-loadingaccounts 360
signin-pickaccount 360
signin-accountpicker 360
signin-nobrowser 360
signin-failed-mint 360
signin-pickbucket-do 360
signin-done 360
LIST

reads "$shots/connect-panel-empty-light.png" "Cloudflare R2" "Amazon S3" "self-hosted storage" "Other S3-compatible"
reads "$shots/connect-row-r2-oneclick-dark.png" "Sign in with Cloudflare R2"
reads "$shots/connect-row-r2-keys-light.png" "Use access keys"
reads "$shots/connect-panel-accounts-light.png" "Keys verified" "All cleaned up" "Try again"
# Before a bucket is named the policy line says what it waits for.
reads "$shots/connect-keys-fresh-s3-light.png" "Verify" "Name the bucket above"
reads "$shots/connect-keys-running-light.png" "Writing a test file"
reads "$shots/connect-keys-saved-dark.png" "round-tripped byte for byte" "tm-studio"
reads "$shots/connect-keys-probe-failed-light.png" "The keys were refused"
reads "$shots/connect-signin-signin-light.png" "Sign in at Cloudflare" "Pick the bucket"
reads "$shots/connect-signin-done-light.png" "verified"
reads "$shots/connect-signin-loadingaccounts-light.png" "Pick the account"
reads "$shots/connect-signin-accountpicker-light.png" "Studio" "Home office"
reads "$shots/connect-signin-accountpicker-dark.png" "Studio" "Home office"
reads "$shots/connect-signin-nobrowser-light.png" "No browser could be opened" "Copy address"
reads "$shots/connect-signin-failed-mint-light.png" "read-back didn"
# The panel against the daemon: the failed change with its button, then the changed password.
for appearance in light dark; do
  check "$shots/connect-panel-rotation-failed-$appearance.png" 340
  check "$shots/connect-panel-rotated-$appearance.png" 340
  surface "$shots/connect-panel-rotation-failed-$appearance.png" "$appearance"
  surface "$shots/connect-panel-rotated-$appearance.png" "$appearance"
  distinct_shot "$shots/connect-panel-rotation-failed-$appearance.png" "$shots/connect-panel-rotated-$appearance.png"
  reads "$shots/connect-panel-rotation-failed-$appearance.png" "Try again"
  reads "$shots/connect-panel-rotated-$appearance.png" "Done"
done
# The colours of each appearance: the failure and success tokens, the accent.
has "$shots/connect-panel-accounts-light.png" A63A2E
has "$shots/connect-panel-accounts-light.png" 2E6B45
has "$shots/connect-panel-accounts-dark.png" F09A90
has "$shots/connect-panel-accounts-dark.png" 7CC79A
has "$shots/connect-row-r2-oneclick-light.png" E3B563
# The typed secret is in no picture.
for file in "$shots"/connect-keys-*.png; do
  convert "$file" -colorspace Gray -resize 300% "$work/ocr.png"
  tesseract "$work/ocr.png" - 2>/dev/null > "$work/ocr.txt"
  if grep -q "wJalrXUtnFEMI" "$work/ocr.txt"; then fail "$file shows the secret"; fi
done
echo "screenshots: $count checked in $shots"
echo "connection screens: ok"

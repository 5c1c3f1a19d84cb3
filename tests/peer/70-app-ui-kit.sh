#!/usr/bin/env bash
# The UI kit as a person sees it, under Xvfb with a mocked desktop portal on a session bus of its
# own (python3-dbusmock serving org.freedesktop.portal.Settings): the kit's tests on the X server,
# with the live re-tint (a themed check box following the portal's accent, the theme and the
# colour scheme), then the kit's gallery window in light, dark and both high-contrast appearances,
# and once through the portal with its accent; the kit's controls (check boxes, radio buttons,
# text fields, read-only ones) on the window, a card and the popover's surface in light and dark,
# with their edges measured; text on the desktop's accents, focus rings and knocked-out symbols,
# measured; the settings window, its popovers and the tray's popover walked with Tab and Shift+Tab
# (the focused widget read back after each press, every stop's ring measured), the popover's edge,
# the strip against the screen, and the last texts on fills at 4.5:1. Screenshots go to
# build/screenshots/, each with pixel checks (the appearance's own
# surface colours and background, the controls' edges at 3:1) and a text check of the open
# confirmation popover. One command: bash tests/peer/70-app-ui-kit.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/app.sh"
# Xvfb and a session bus of the script's own (for the mocked portal).
if [ -z "${BRANTEL_UI_KIT_INNER:-}" ]; then
  export BRANTEL_UI_KIT_INNER=1 BRANTEL_BUILD_DIR
  exec xvfb-run -a -s "-screen 0 900x600x24" dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
tests="$BRANTEL_BUILD_DIR/app/shell_ui_tests"
gallery="$BRANTEL_BUILD_DIR/app/brantel-ui-gallery"
shots="$BRANTEL_BUILD_DIR/screenshots"
mkdir -p "$shots"

work="$(mktemp -d /var/tmp/brantel-ui-kit.XXXXXX)"
mock_pid="" app_pid=""
cleanup_more() { stop_pid "$app_pid"; stop_pid "$mock_pid"; }
app_peer_traps "$work"

export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb


# 1. The kit's tests on a real X server, the live re-tint against the portal among them (light,
#    no accent at start).
start_portal '{"color_scheme": 2}'
BRANTEL_PORTAL_MOCK=1 "$tests" >"$work/kit.out" 2>&1 || { cat "$work/kit.out"; fail "the kit's tests under Xvfb"; }
grep -q "\[       OK \] PortalLive" "$work/kit.out" || { cat "$work/kit.out"; fail "live re-tint did not run"; }
echo "kit tests under Xvfb, live re-tint included: ok"
stop_portal

# gallery NAME ARGS...: the gallery with its confirmation popover open, then a screenshot.
gallery() {
  local name="$1"; shift
  : > "$work/gallery.out"
  "$gallery" --popover "$@" >"$work/gallery.out" 2>"$work/gallery.err" &
  app_pid=$!
  for _ in $(seq 1 100); do grep -q READY "$work/gallery.out" && break; sleep 0.1; done
  grep -q READY "$work/gallery.out" || { cat "$work/gallery.err"; fail "gallery $name did not show"; }
  import -window root "$shots/ui-kit-$name.png"
  distinct_shot "$shots/ui-kit-$name.png"
  stop_pid "$app_pid"; app_pid=""
  convert "$shots/ui-kit-$name.png" -format %c histogram:info:- > "$work/colours.txt"
}
# has NAME COLOUR: the screenshot holds a pixel of COLOUR.
has() { grep -qi "#$2" "$work/colours.txt" || fail "screenshot $1: no pixel of #$2"; }
# background NAME COLOUR: the gallery's window background at its top left corner.
background() {
  local got
  got="$(convert "$shots/ui-kit-$1.png" -format '%[hex:p{4,4}]' info:-)"
  [ "${got:0:6}" = "$2" ] || fail "screenshot $1: background #$got, not #$2"
}
# popover_text NAME: the open confirmation popover reads its question and its two buttons (the
# button row read as one line). The popover sits below the gallery's right edge, which moves with
# the gallery's width, so the crops take the whole strip below the gallery.
popover_text() {
  local invert=()
  [[ "$1" == *dark* ]] && invert=(-negate)
  convert "$shots/ui-kit-$1.png" -crop 700x200+300+420 +repage -colorspace Gray "${invert[@]}" \
    -resize 300% "$work/popover.png"
  convert "$shots/ui-kit-$1.png" -crop 700x40+300+515 +repage -colorspace Gray "${invert[@]}" \
    -normalize -resize 400% "$work/buttons.png"
  { tesseract "$work/popover.png" - 2>/dev/null; tesseract "$work/buttons.png" - --psm 7 2>/dev/null; } \
    > "$work/popover.txt"
  # The buttons are boxes with their titles inside (the destructive one in the failure colour):
  # read again as sparse words at a few thresholds.
  local th
  for th in 60 70 80; do
    convert "$shots/ui-kit-$1.png" -crop 700x200+300+420 +repage -colorspace Gray "${invert[@]}" \
      -resize 300% -threshold "$th%" "$work/popover-$th.png"
    tesseract "$work/popover-$th.png" - --psm 11 2>/dev/null >> "$work/popover.txt"
  done
  # The button row alone, as one block of text: the desktop's black round the popover in the
  # window's colour, and a white margin round it.
  local desk=white
  [[ "$1" == *dark* ]] && desk="#1E1F22"
  for th in 50 55 60; do
    convert "$shots/ui-kit-$1.png" -crop 700x40+300+515 +repage -fill "$desk" -opaque black \
      -colorspace Gray "${invert[@]}" -resize 300% -threshold "$th%" -bordercolor white -border 30 \
      "$work/buttons-$th.png"
    tesseract "$work/buttons-$th.png" - --psm 6 2>/dev/null >> "$work/popover.txt"
  done
  grep -q "Stop using this bucket" "$work/popover.txt" && grep -q "Stop using it" "$work/popover.txt" \
    && grep -q "Cancel" "$work/popover.txt" \
    || { cat "$work/popover.txt"; fail "screenshot $1: the popover's texts are not readable"; }
}
colours() { [ "$(identify -format %k "$shots/ui-kit-$1.png")" -gt 200 ] || fail "screenshot $1 is blank"; }
# measured BINARY FILTER NAME COUNT WHAT: the tests FILTER picks in the application's test binary
# BINARY, on this X server, picturing into $shots; exactly COUNT of them pass. WHAT names them in a
# failure; their output is $work/NAME.out.
measured() {
  BRANTEL_SCREENSHOT_DIR="$shots" "$BRANTEL_BUILD_DIR/app/$1" --gtest_filter="$2" \
    >"$work/$3.out" 2>&1 || { cat "$work/$3.out"; fail "$5 under Xvfb"; }
  stage_passed "$work/$3.out" "$4" || fail "$5: the checks did not run"
}
# pictured PICTURE...: each picture taken in light and in dark ($shots/PICTURE-<appearance>.png),
# none the same as another.
pictured() {
  local appearance picture
  for appearance in light dark; do
    for picture in "$@"; do
      [ -s "$shots/$picture-$appearance.png" ] || fail "no screenshot $picture-$appearance"
      distinct_shot "$shots/$picture-$appearance.png"
    done
  done
}

# 2. Forced appearances: failure and success surfaces of each, the logo's brass, the background.
#    name        failure success background
rows="light       A63A2E  2E6B45  ECECEC
dark        F09A90  7CC79A  1E1F22
hc-light    8A2C22  235536  ECECEC
hc-dark     F6B5AE  9BD9B3  1E1F22"
while read -r name failure success bg; do
  APP_ACCENT=brass gallery "$name" --appearance "$name"
  colours "$name"
  has "$name" "$failure"; has "$name" "$success"; has "$name" E3B563
  background "$name" "$bg"
  popover_text "$name"
  echo "screenshot ui-kit-$name: ok"
done <<<"$rows"

# 3. Through the portal: dark, with an accent, the system theme following it (the check box).
start_portal '{"color_scheme": 1, "accent": [0.2, 0.4, 0.8]}'
APP_ACCENT=system gallery portal-dark-accent
colours portal-dark-accent
has portal-dark-accent 3366CC
background portal-dark-accent 1E1F22
echo "screenshot ui-kit-portal-dark-accent: ok"
stop_portal

# 4. The kit's controls on an X server, light and dark: every edge and state mark measured at
#    3:1 against what surrounds it, the scroll thumb against its track, and a combo box's open
#    list and a button's menu in the window's surfaces and accent, by the application's tests,
#    which picture them.
rm -f "$shots"/ui-kit-controls-*.png "$shots"/ui-kit-scroll-*.png "$shots"/ui-kit-popup-*.png \
  "$shots"/ui-kit-popover-edge-*.png
measured shell_tests 'ControlEdges.*:PopupTheme.*' controls 6 "the controls' edges"
pictured ui-kit-controls ui-kit-fields-focused ui-kit-scroll ui-kit-popup-list ui-kit-popup-menu \
  ui-kit-popover-edge
colours controls-light
colours controls-dark
echo "screenshots ui-kit-controls, -fields-focused, -scroll, -popup-list, -popup-menu and -popover-edge, light and dark: ok (edges at 3:1 on the window, a card, the popover; a focused field's ring at 3:1; the thumb at 3:1 on its track; lists and menus in the theme, with an edge at 3:1 on the window and disabled items drawn once)"

# 5. On an X server, light and dark: text on three of the desktop's accents (the sidebar's
#    selected row, a filled button) at 4.5:1; the focus ring at 3:1 on a popover row, a settings
#    radio button and the sidebar, a welcome and an alert button, apart from the default button,
#    and round the previous-history rows of the popover and the settings window clear of their
#    text;
#    knocked-out symbols (the settings banner's, the connect panel's ledger marks) showing their
#    surface through the cut-out. Each measured on its picture by the application's tests.
rm -f "$shots"/accent-ink-*.png "$shots"/focus-*.png "$shots"/knocked-out-*.png \
  "$shots"/connect-ledger-marks-*.png
measured shell_tests 'AccentInk.*:FocusRing.*:KnockedOutGlyphs.*' reading 8 \
  "accents, focus and symbols"
measured connect_ui_tests 'ConnectPanelTest.LedgerMarksShowTheSurfaceThroughTheirCutOuts' ledger 1 \
  "the ledger's marks"
pictured accent-ink-gnome-blue accent-ink-yellow accent-ink-light-blue focus-popover-row \
  focus-settings-radio focus-settings-sidebar focus-welcome-button focus-alert-button \
  focus-filled-button focus-boxed-button focus-push-button focus-popover-adoption-row \
  focus-settings-history-row knocked-out-banner connect-ledger-marks
echo "screenshots accent-ink-*, focus-*, knocked-out-banner and connect-ledger-marks, light and dark: ok (text on the accent at 4.5:1, focus rings at 3:1, cut-outs showing their surface)"

# 6. On an X server, light and dark: the keyboard alone. Tab and Shift+Tab round every pane of the
#    settings window, its two popovers, the tray's popover on both its screens and the welcome
#    window's steps, the focused widget read back after each press (never stuck, every control
#    reached, in reading order), and every stop's ring measured at 3:1; Return, Enter, Space and
#    Escape on every stop doing what the stop says; the focus where each action leaves it (after
#    a budget, a cancelled question, a confirmed removal, a screen or sheet switched, a failed
#    Activate, Start fresh on the adoption sheet, the engine stopping with nothing focused), its
#    ring at 3:1; the access-key form walked field by field; a held Return pressing once and
#    answering no question it opened; the budget field opening with its value selected; the budget
#    popover growing at the screen's foot kept on the screen and off its row. The tray's popover
#    with its edge over desktops of its own colour, the strip kept inside the screen as its word
#    comes and goes, the tray's menu on a new tray's icon; the Menu Bar pane's preview word with
#    GNOME's nine accents and the connection screen's secondary texts on their fills at 4.5:1. Each
#    measured on its picture by the application's tests.
rm -f "$shots"/keyboard-*.png "$shots"/app-popover-edge-*.png "$shots"/presence-preview-*.png \
  "$shots"/connect-texts-on-fills-*.png
measured settings_tests 'SettingsKeyboard.*:PresencePane.ThePreviewsWordReadsWithEveryAccent' \
  keyboard-settings 14 "the settings window from the keyboard"
measured shell_tests \
  'PopoverKeyboard.*:StatusItem.ThePopoverHasAnEdge:StatusItem.TheStripStays*:StatusItem.TheTrayMenuFollows*' \
  keyboard-popover 17 "the popover from the keyboard"
measured connect_ui_tests 'ConnectPanelTest.SecondaryTextOnAFillReads' texts 1 \
  "the connection screen's texts"
pictured keyboard-settings-destinations keyboard-settings-durability keyboard-settings-appearance \
  keyboard-settings-presence keyboard-settings-about keyboard-settings-popover-budget \
  keyboard-settings-popover-remove keyboard-popover-running keyboard-popover-connect \
  keyboard-popover-connect-open-row keyboard-welcome-0 keyboard-welcome-1 keyboard-welcome-2 \
  keyboard-popover-after-change-storage keyboard-popover-after-activate keyboard-popover-keys-form \
  keyboard-popover-after-keys-form keyboard-popover-adoption-sheet \
  keyboard-popover-after-adoption-sheet keyboard-settings-after-remove-cancel \
  keyboard-settings-after-budget keyboard-settings-after-history keyboard-settings-search-kept \
  keyboard-settings-accent-entered keyboard-settings-budget-field-opened \
  keyboard-popover-running-offer keyboard-popover-after-start-fresh \
  keyboard-settings-after-removal-row-left keyboard-settings-after-removal-none-left \
  keyboard-settings-after-removal-none-left-no-history keyboard-popover-keys-form-walk-empty \
  keyboard-popover-keys-form-walk-filled \
  app-popover-edge presence-preview-blue presence-preview-slate connect-texts-on-fills
echo "screenshots keyboard-*, app-popover-edge, presence-preview-* and connect-texts-on-fills, light and dark: ok (every stop reached and back, in reading order, its ring at 3:1; the popover's edge at 3:1; texts at 4.5:1)"
echo "ui kit: ok"

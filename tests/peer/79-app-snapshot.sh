#!/usr/bin/env bash
# The screenshot harness (APP_SNAPSHOT) under Xvfb, on a private session bus with a mocked desktop
# portal for the increase-contrast setting; no daemon and no network (the offline model's control
# client points at port 1 of 127.0.0.1). A full run into build/screenshots/harness: the half line,
# the 35 names of each variant (24 pages and 11 settings names) with their 34 layout files, every
# PNG decoded at its window's size and not blank, every layout file sorted JSON, the assistant
# pages narrowed to the assistant areas and the connect pages carrying the connection screens'
# probes. Then the partial runs, one-language mode, a language set with increase contrast, the
# high-contrast names, and a capture tool that writes nothing. After every run the user's own
# preferences and state folders are byte for byte as before.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/app.sh"
if [ -z "${BRANTEL_UNDER_DBUS:-}" ]; then
  export BRANTEL_UNDER_DBUS=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
BRANTEL_XVFB_SCREEN=1280x1024x24 under_xvfb "${BASH_SOURCE[0]}" "$@"
brantel="$BRANTEL_BUILD_DIR/app/brantel"
shots="$BRANTEL_BUILD_DIR/screenshots"
harness="$shots/harness"

work="$(mktemp -d /var/tmp/brantel-app-snapshot.XXXXXX)"
mock_pid=""
cleanup_more() { stop_pid "$mock_pid"; }
app_peer_traps "$work"
fail() { echo "FAIL: $*"; [ -f "$work/run.out" ] && tail -n 20 "$work/run.out" "$work/run.err"; exit 1; }

# A temporary folder of the script's own: the runs make their scratch folders there, and another
# copy of these tests makes its own elsewhere.
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"

# The user's own folders, with a preferences file and a first-run marker that must survive.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" \
  XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME/Brantel" "$XDG_DATA_HOME/Brantel" "$XDG_STATE_HOME" "$HOME"
install -d -m 0700 "$XDG_RUNTIME_DIR"
printf '[General]\nsettings.tab=durability\nmenubar.presence=readout\nmenubar.readout=never\n' \
  >"$XDG_CONFIG_HOME/Brantel/Brantel.ini"
: >"$XDG_DATA_HOME/Brantel/welcome-dismissed"
unset APP_STORE APP_SNAPSHOT_PAGES APP_SNAPSHOT_LANG APP_SNAPSHOT_LANG_SET BRANTEL_AX_AUDIT
user_state() { (cd "$work" && find config data -type f -print0 | sort -z | xargs -0 -r sha256sum; \
  find config data | sort); }
user_state >"$work/user.before"
user_untouched() {
  user_state >"$work/user.after"
  diff -u "$work/user.before" "$work/user.after" || fail "$1 changed the user's own folders"
}


# snap FOLDER [VAR=VALUE...]: one harness run into FOLDER; its lines in run.out, exit status 0.
snap() {
  local folder="$1"; shift
  rm -rf "$folder"
  env "$@" APP_SNAPSHOT="$folder" timeout 900 "$brantel" >"$work/run.out" 2>"$work/run.err" ||
    fail "the run ($*) did not exit 0"
  user_untouched "the run ($*)"
}
pngs() { (cd "$1" 2>/dev/null && ls -1 *.png 2>/dev/null | sort) || true; }
layouts() { (cd "$1" 2>/dev/null && ls -1 *-layout.json 2>/dev/null | sort) || true; }
expect_lines() { diff -u <(printf '%s\n' "$@") "$work/run.out" || fail "unexpected lines"; }

pages=(status-running status-connecting status-backing-up status-failed activation-needed
  activation-approval activation-working activation-failed activation-done askvesk-answer
  askvesk-notfound askvesk-fallback connect-keys connect-steps connect-ledger-retry welcome
  menu-update-ready adoption-pending adoption-sheet adoption-linking adoption-failed adoption-done
  status-window-running status-window-failed)
settings=(settings-destinations settings-destinations-adoption settings-durability
  settings-appearance settings-presence settings-daemon-trouble settings-about about-update-ready
  settings-presence-readout-always settings-presence-readout-never settings-presence-activation-wait)

start_portal '{"high_contrast": false}'

# --- The full run.
start=$(date +%s)
snap "$harness"
echo "full run: $(( $(date +%s) - start )) s"
[ "$(head -1 "$work/run.out")" = "SNAPSHOT half=standard workspaceContrast=false partial=false lang=-" ] ||
  fail "half line: $(head -1 "$work/run.out")"
[ "$(tail -1 "$work/run.out")" = "SNAPSHOT done $harness" ] || fail "done line: $(tail -1 "$work/run.out")"
grep -q "CAPTURE-FAILED\|no window titled\|no popover window\|capture would clip\|no rep\|no png" "$work/run.out" &&
  fail "a screen was not captured: $(grep -m3 'CAPTURE-FAILED\|no window\|no popover\|capture would clip\|no rep\|no png' "$work/run.out")"
expected_png=() expected_layout=()
for v in light dark; do
  for p in "${pages[@]}" "${settings[@]}"; do expected_png+=("$p-$v.png"); done
  for p in "${pages[@]}" "${settings[@]}"; do
    [ "$p" = welcome ] || expected_layout+=("$p-$v-layout.json")
  done
done
diff -u <(printf '%s\n' "${expected_png[@]}" | sort) <(pngs "$harness") || fail "the PNG names"
diff -u <(printf '%s\n' "${expected_layout[@]}" | sort) <(layouts "$harness") || fail "the layout names"
[ "${#expected_png[@]}" -eq 70 ] && [ "${#expected_layout[@]}" -eq 68 ] || fail "the expected counts"
# The presence pane was written twice in each variant.
[ "$(grep -c '/settings-presence-light.png$' "$work/run.out")" -eq 2 ] || fail "presence twice"

# Every PNG decodes at its window's size and is not one flat colour. The settings window is as
# wide as the Destinations table needs (the sidebar beside the form).
settings_width=1115
for f in "$harness"/*.png; do
  read -r w h colours < <(identify -format '%w %h %k\n' "$f") || fail "$f does not decode"
  [ "$colours" -gt 8 ] || fail "$f is blank ($colours colours)"
  name="$(basename "$f" .png)"
  layout="$harness/$name-layout.json"
  if [ -f "$layout" ]; then
    read -r lw lh < <(/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(int(d["window"]["width"]), int(d["window"]["height"]))' "$layout")
    [ "$w" -eq "$lw" ] && [ "$h" -eq "$lh" ] || fail "$name: PNG ${w}x$h, layout ${lw}x$lh"
  fi
  distinct_shot "$f"
  case "$name" in
    settings-*|about-update-ready-*) [ "$w" -eq "$settings_width" ] || fail "$name is $w wide" ;;
    askvesk-*) [ "$w" -eq 460 ] && [ "$h" -eq 520 ] || fail "$name is ${w}x$h" ;;
  esac
done

# Every layout file: sorted keys; the assistant pages hold only the assistant areas; the connect
# pages hold the connection screens' probes.
/usr/bin/python3 - "$harness" <<'PY' || fail "layout files"
import json, os, sys
folder = sys.argv[1]
assistant = {"askvesk", "conversation", "fallback"}
for name in sorted(os.listdir(folder)):
    if not name.endswith("-layout.json"):
        continue
    text = open(os.path.join(folder, name)).read()
    doc = json.loads(text)
    if text.strip() != json.dumps(doc, indent=2, sort_keys=True).strip() and \
            list(doc) != sorted(doc):
        sys.exit(f"{name}: keys not sorted")
    def sorted_keys(o):
        if isinstance(o, dict):
            return list(o) == sorted(o) and all(sorted_keys(v) for v in o.values())
        if isinstance(o, list):
            return all(sorted_keys(v) for v in o)
        return True
    if not sorted_keys(doc):
        sys.exit(f"{name}: keys not sorted")
    probes = doc["probes"]
    areas = {p["area"] for p in probes}
    if name.startswith("askvesk-"):
        if not probes or not areas <= assistant:
            sys.exit(f"{name}: areas {sorted(areas)}")
    if name.startswith("connect-"):
        if not any(p["name"].startswith(("connect-panel", "branch-steps-sheet", "guided-keys-sheet",
                                         "provider-row")) for p in probes):
            sys.exit(f"{name}: no connection screens' probes in {sorted(p['name'] for p in probes)}")
print("layout files: ok")
PY

# Every probe of every dark page is readable (tests/peer/lib/dark_contrast.py: the colour
# farthest from a probe's background reaches 4.5:1 against it).
/usr/bin/python3 "$here/lib/dark_contrast.py" "$harness" || fail "dark contrast"

# A few screens read back: the ready update in the menu, the assistant's answer.
if command -v tesseract >/dev/null; then
  convert "$harness/menu-update-ready-light.png" -resize 200% "$work/menu.png"
  tesseract "$work/menu.png" - 2>/dev/null | grep -qi "update and restart" || fail "no update in the menu"
  convert "$harness/askvesk-answer-light.png" -resize 200% "$work/ask.png"
  tesseract "$work/ask.png" - 2>/dev/null | grep -q "Invoice.pdf" || fail "no cited file in the answer"
else
  skip_part "the screens read back" "tesseract is not installed"
fi

# --- Partial runs.
p="$work/partial"
snap "$p" APP_SNAPSHOT_PAGES=status-running
diff -u <(printf '%s\n' status-running-dark.png status-running-light.png) <(pngs "$p") || fail "status-running only"
grep -q "settings\|about" "$work/run.out" && fail "status-running ran settings"

snap "$p" APP_SNAPSHOT_PAGES=settings
for v in light dark; do
  [ "$(grep -c "^SNAPSHOT $p/.*-$v.png$" "$work/run.out")" -eq 12 ] || fail "12 settings captures ($v)"
  [ "$(pngs "$p" | grep -c -- "-$v.png$")" -eq 11 ] || fail "11 settings names ($v)"
done

for filter in "," "" " status-running" "Status-Running"; do
  snap "$p" APP_SNAPSHOT_PAGES="$filter"
  expect_lines "SNAPSHOT half=standard workspaceContrast=false partial=true lang=-" "SNAPSHOT done $p"
  [ -z "$(pngs "$p")" ] || fail "filter \"$filter\" captured something"
done

snap "$p" APP_SNAPSHOT_PAGES=status-window-running,status-running
diff -u <(printf '%s\n' "$p/status-running-light.png" "$p/status-window-running-light.png" \
  "$p/status-running-dark.png" "$p/status-window-running-dark.png") \
  <(grep "^SNAPSHOT /" "$work/run.out" | cut -c10-) || fail "the popover page comes first"

snap "$p" APP_SNAPSHOT_PAGES=welcome
diff -u <(printf '%s\n' welcome-dark.png welcome-light.png) <(pngs "$p") || fail "welcome"
[ -z "$(layouts "$p")" ] || fail "welcome has a layout file"
[ -e "$XDG_DATA_HOME/Brantel/welcome-dismissed" ] || fail "the user's first-run marker went"

snap "$p" APP_SNAPSHOT_PAGES=askvesk-fallback
/usr/bin/python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
assert d["probes"] and {p["area"] for p in d["probes"]} <= {"askvesk", "conversation", "fallback"}, d
' "$p/askvesk-fallback-dark-layout.json" || fail "askvesk-fallback layout"

# --- One language, a language set, increase contrast.
snap "$p" APP_SNAPSHOT_LANG=de
diff -u <(printf '%s\n' de-settings.png de-status-running.png) <(pngs "$p") || fail "de screens"
diff -u <(printf '%s\n' de-settings-layout.json de-status-running-layout.json) <(layouts "$p") || fail "de layouts"
grep -q "half=" "$work/run.out" && fail "one-language mode printed a half line"

stop_portal
start_portal '{"high_contrast": true}'
snap "$p" APP_SNAPSHOT_LANG= APP_SNAPSHOT_LANG_SET=fr APP_SNAPSHOT_PAGES=status-running,settings
[ "$(head -1 "$work/run.out")" = "SNAPSHOT half=standard workspaceContrast=true partial=true lang=fr" ] ||
  fail "fr half line: $(head -1 "$work/run.out")"
pngs "$p" | grep -v '^fr-' && fail "a name without the fr- prefix"
for v in light dark; do
  [ -f "$p/fr-notify-voices-$v.png" ] || fail "no notify-voices page ($v)"
  [ -f "$p/fr-status-running-$v.png" ] || fail "no fr status page ($v)"
done
[ -f "$p/fr-notify-voices-light-layout.json" ] && fail "the notification page has a layout file"

snap "$p" APP_SNAPSHOT_PAGES=status-running
diff -u <(printf '%s\n' status-running-dark-high-contrast.png status-running-light-high-contrast.png) \
  <(pngs "$p") || fail "high-contrast names"
stop_portal

# --- A capture tool that writes nothing: three attempts, the failure line, the run goes on.
snap "$p" APP_SNAPSHOT_PAGES=status-window-failed BRANTEL_SNAPSHOT_CAPTURE_TOOL=/bin/true
grep -qx "SNAPSHOT status-window-failed-light CAPTURE-FAILED screencapture wrote nothing after retries: exit 0, no file written" \
  "$work/run.out" || fail "no CAPTURE-FAILED line"
[ "$(tail -1 "$work/run.out")" = "SNAPSHOT done $p" ] || fail "the failed run did not finish"
[ -z "$(pngs "$p")" ] || fail "a PNG from a tool that writes nothing"

# Nothing of the runs is left in the temporary folder.
ls -d "$TMPDIR"/brantel-snapshot-* 2>/dev/null && fail "a scratch folder was left behind"

echo "screenshots of the full run (open e.g. status-running-light, status-backing-up-dark,"
echo "activation-approval-light, askvesk-answer-dark, askvesk-fallback-light, connect-steps-light,"
echo "adoption-sheet-dark, settings-destinations-light, settings-daemon-trouble-dark):"
ls -1 "$harness"/*.png | sed 's/^/  /'
echo "app snapshot: ok"

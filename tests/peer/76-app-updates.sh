#!/usr/bin/env bash
# Software updates as a person meets them, under Xvfb with a tray host and a private session bus
# that serves python3-dbusmock's notification daemon. The build's bundle is copied into a scratch
# "Applications" folder and started from there. A second bundle (the same build's bundle with a
# higher version and build number in its information list) is packed as a compressed tar, signed
# with the test's Ed25519 key and served on a scripted HTTPS feed (127.0.0.1, a CA of the test).
# A check started through the application's link finds it, downloads and verifies it and reports
# it ready (the About pane, one notice, the popover menu's install row); "Install and Restart" in
# the install question (reached from the notice's action) swaps the bundle, the new bundle's
# process starts with the new build (the About pane, `brantel --version`), the old bundle is
# removed, and the next check offers nothing. A tampered archive, one with a link out of the
# bundle, one signed by another team and one with a lower build are refused with the running
# bundle unchanged; a copy started from the build folder, and one in a folder other accounts can
# write, find the update but cannot install it.
# Screenshots go to build/screenshots/updates-*.png, light and dark (through a mocked desktop
# portal), each paired with a check.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/app.sh"
BRANTEL_XVFB_SCREEN=1280x800x24 under_xvfb "${BASH_SOURCE[0]}" "$@"
if [ -z "${BRANTEL_UNDER_BUS:-}" ]; then
  export BRANTEL_UNDER_BUS=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
build_brantel="$BRANTEL_BUILD_DIR/app/brantel"
codesign="$BRANTEL_BUILD_DIR/platform/brantel-codesign"
built_bundle="$BRANTEL_BUILD_DIR/bundle/Brantel.app"
shots="$BRANTEL_BUILD_DIR/screenshots"
mkdir -p "$shots"
rm -f "$shots"/updates-*.png

work="$(mktemp -d /var/tmp/brantel-app-updates.XXXXXX)"
pids=()
cleanup() {
  set +e
  # A relaunched application is not our child: the instance's quit link ends it.
  [ -S "$APP_STORE/instance.sock" ] && timeout 5 "$build_brantel" brantel://quit >/dev/null 2>&1
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
fail() { echo "FAIL: $*"; [ -f "$work/app.out" ] && cat "$work/app.out" "$work/app.err"; exit 1; }

export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME/Brantel" "$XDG_DATA_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
export APP_STORE="$work/store" BRANTEL_CONTROL_ADDR="127.0.0.1:$(free_port)" LANG=en_US.UTF-8
# The application on the X display (not an offscreen platform the caller may have set).
export QT_QPA_PLATFORM=xcb
unset BRANTEL_DEBUG
# The settings window opens on its About pane.
printf '[General]\nsettings.tab=about\n' >"$XDG_CONFIG_HOME/Brantel/Brantel.ini"

/usr/bin/python3 -m dbusmock --template notification_daemon >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner \
    string:org.freedesktop.Notifications >/dev/null 2>&1 && break
  sleep 0.1
done
# notify_count: how many notices were posted to the notification service (each application run
# posts one new notice, so the latest notice's id is this count).
notify_count() {
  /usr/bin/python3 -c '
import dbus
mock = dbus.Interface(dbus.SessionBus().get_object("org.freedesktop.Notifications",
    "/org/freedesktop/Notifications"), "org.freedesktop.DBus.Mock")
print(sum(1 for c in mock.GetCalls() if c[1] == "Notify"))'
}
# invoke_action ID ACTION: the person chose ACTION on notice ID.
invoke_action() {
  /usr/bin/python3 -c '
import dbus, sys
mock = dbus.Interface(dbus.SessionBus().get_object("org.freedesktop.Notifications",
    "/org/freedesktop/Notifications"), "org.freedesktop.DBus.Mock")
mock.EmitSignal("org.freedesktop.Notifications", "ActionInvoked", "us",
                [dbus.UInt32(int(sys.argv[1])), sys.argv[2]])' "$1" "$2"
}

# The desktop portal's appearance (light at first; the screenshots switch it to dark and back).
start_portal '{"color_scheme": 2}'
pids+=($mock_pid)

trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
  --transparent false --tint 0xdddddd --expand true >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do xdotool search --class trayer >/dev/null 2>&1 && break; sleep 0.1; done

# ---- The bundles ---------------------------------------------------------------------------------

[ -f "$built_bundle/Contents/Info.plist" ] || fail "the build staged no bundle information list"
team="$("$codesign" -dv "$built_bundle/Contents/MacOS/brantel" 2>&1 | sed -n 's/^TeamIdentifier=//p')"
[ -n "$team" ] || fail "the staged application is not signed"
# The code-signing trust of this account: the build's team, and a stranger team that is trusted
# too (so that its archive is refused for its team, not for an unknown key).
"$codesign" --generate-team-key STRANGER01 "$work/stranger-team" >/dev/null
install -d -m 0700 "$work/trust"
cp "$BRANTEL_BUILD_DIR/dev-signing/$team.pub" "$work/stranger-team/STRANGER01.pub" "$work/trust/"
export BRANTEL_CODESIGN_TRUST_DIR="$work/trust"

# info BUNDLE KEY: a text entry of BUNDLE's information list.
info() {
  /usr/bin/python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb")).get(sys.argv[2], ""))' \
    "$1/Contents/Info.plist" "$2"
}
# set_info BUNDLE VERSION BUILD: the information list with another version and build number.
set_info() {
  /usr/bin/python3 -c '
import plistlib, sys
path = sys.argv[1] + "/Contents/Info.plist"
info = plistlib.load(open(path, "rb"))
info["CFBundleShortVersionString"], info["CFBundleVersion"] = sys.argv[2], sys.argv[3]
plistlib.dump(info, open(path, "wb"))' "$1" "$2" "$3"
}
# tree_sum DIR: every path under DIR with its kind, mode and size, and every file's digest.
tree_sum() {
  (cd "$1" && find . -printf '%y %m %s %p\n' | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum)
}

old_version="$(info "$built_bundle" CFBundleShortVersionString)"
old_build="$(info "$built_bundle" CFBundleVersion)"
new_version="$old_version.1"
new_build="$((old_build + 1))"
apps="$work/Applications"
mkdir -p "$apps"
cp -a "$built_bundle" "$apps/Brantel.app"
app_exe="$apps/Brantel.app/Contents/MacOS/brantel"
bundle_before="$(tree_sum "$apps/Brantel.app")"
[ "$("$app_exe" --version)" = "brantel $old_version" ] || fail "the copied bundle's --version: $("$app_exe" --version)"

feed="$work/feed"
mkdir -p "$feed"
sh "$here/lib/test_ca.sh" "$feed"
/usr/bin/python3 "$here/lib/feed_server.py" "$feed/server.pem" "$feed/server.key" "$feed" >"$feed/port" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 50); do [ -s "$feed/port" ] && break; sleep 0.1; done
port="$(cat "$feed/port")"
openssl genpkey -algorithm ed25519 -out "$work/signing.pem" 2>/dev/null
key="$(openssl pkey -in "$work/signing.pem" -pubout -outform DER | tail -c 32 | base64)"
sign() { openssl pkeyutl -sign -inkey "$work/signing.pem" -rawin -in "$1" | base64 -w0; }

# stage NAME VERSION BUILD: a copy of the build's bundle with that version and build number (for
# "link" with a link out of the bundle, for "stranger" signed by the stranger team), packed as
# $feed/NAME.body.
stage() {
  local dir="$work/stage/$1"
  mkdir -p "$dir"
  cp -a "$built_bundle" "$dir/Brantel.app"
  set_info "$dir/Brantel.app" "$2" "$3"
  case "$1" in
    link) ln -s /etc "$dir/Brantel.app/Contents/Resources/escape" ;;
    stranger)
      # Every executable signed again, as itself, by the stranger team.
      find "$dir/Brantel.app" -type f -perm -u+x | while read -r f; do
        id="$("$codesign" -dv "$f" 2>&1 | sed -n 's/^Identifier=//p')"
        "$codesign" --sign "$work/stranger-team/STRANGER01.key" --identifier "$id" --team STRANGER01 "$f"
      done ;;
  esac
  tar -C "$dir" -czf "$feed/$1.body" Brantel.app
}
# feed_for NAME VERSION: the feed /NAME-feed/appcast.xml offers VERSION (build $new_build, as the
# feed says) with the archive /NAME/Brantel-VERSION.tar.gz, signed by the test's key.
feed_for() {
  printf '<updates><release><version>%s</version><build>%s</build><title>Brantel %s</title><archive url="https://127.0.0.1:%s/%s/Brantel-%s.tar.gz" length="%s" signature="%s"/></release></updates>' \
    "$2" "$new_build" "$2" "$port" "$1" "$2" "$(stat -c %s "$feed/$1.body")" "${3:-$(sign "$feed/$1.body")}" \
    >"$feed/$1-feed.body"
}
stage good "$new_version" "$new_build"
stage link "$new_version" "$new_build"
stage stranger "$new_version" "$new_build"
stage lower "0.9" 0
# The good archive with one byte changed, offered with the good archive's signature.
/usr/bin/python3 -c '
import sys
data = bytearray(open(sys.argv[1], "rb").read()); data[len(data) // 2] ^= 0x55
open(sys.argv[2], "wb").write(data)' "$feed/good.body" "$feed/tampered.body"
feed_for good "$new_version"
feed_for link "$new_version"
feed_for stranger "$new_version"
feed_for lower "0.9"
feed_for tampered "$new_version" "$(sign "$feed/good.body")"
echo "bundles: running $old_version ($old_build), update $new_version ($new_build), team $team: ok"

# ---- The application -----------------------------------------------------------------------------

count() { grep -c -- "$1" "$work/app.out" 2>/dev/null || true; }
wait_count() {
  for _ in $(seq 1 200); do [ "$(count "$1")" -ge "$2" ] && return 0; sleep 0.1; done
  fail "the application did not report \"$1\" ($2 times)"
}
# run_app EXECUTABLE NAME: the application with its update feed at /NAME-feed/appcast.xml.
run_app() {
  printf '{"updateFeed":"https://127.0.0.1:%s/%s-feed/appcast.xml","updateKey":"%s","caFile":"%s"}\n' \
    "$port" "$2" "$key" "$feed/ca.pem" >"$work/override.json"
  : >"$work/app.out"
  : >"$work/app.err"
  BRANTEL_RELEASE_OVERRIDE="$work/override.json" BRANTEL_DEBUG=1 "$1" >>"$work/app.out" 2>>"$work/app.err" &
  app_pid=$!
  pids+=($app_pid)
  wait_count "TRAY" 1
}
quit_app() { "$build_brantel" brantel://quit; wait "$app_pid" 2>/dev/null || true; }
# ready_update: a check started through the link reaches "ready" with one more notice.
ready_update() {
  local notices; notices="$(notify_count)"
  "$build_brantel" brantel://check-updates || fail "the check link did not reach the instance"
  wait_count "UPDATE ready $1 | ABOUT Version $1 is ready to install." 1
  for _ in $(seq 1 50); do [ "$(notify_count)" -gt "$notices" ] && break; sleep 0.1; done
  [ "$(notify_count)" -eq "$((notices + 1))" ] || fail "expected one more notice, saw $(notify_count)"
}
# window_of PID TITLE: the visible window of PID with that title, wider than 120 (not a tray icon).
window_of() {
  local w g found=""
  for _ in $(seq 1 80); do
    for w in $(xdotool search --onlyvisible --pid "$1" --name "^$2\$" 2>/dev/null); do
      g="$(xdotool getwindowgeometry "$w" 2>/dev/null | sed -n 's/.*Geometry: //p')"
      [ "${g%%x*}" -gt 120 ] 2>/dev/null && found="$w"
    done
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.1
  done
  return 1
}
# brightness PNG: the picture's mean brightness in percent.
brightness() { convert "$1" -colorspace Gray -format '%[fx:int(100*mean)]' info:-; }
# shot_window WINDOW NAME TEXT...: the window's picture in the light appearance and in the dark
# one (NAME-light.png, NAME-dark.png), each checked for its background and for each TEXT read
# back (the dark one read from its negative).
shot_window() {
  local w="$1" name="$2"
  shift 2
  sleep 0.5
  import -window "$w" "$shots/$name-light.png"
  distinct_shot "$shots/$name-light.png"
  [ "$(brightness "$shots/$name-light.png")" -gt 60 ] || fail "screenshot $name-light is not light"
  shot_reads "$shots/$name-light.png" "$work" "$@"
  portal_scheme dark
  sleep 1
  import -window "$w" "$shots/$name-dark.png"
  distinct_shot "$shots/$name-dark.png"
  portal_scheme light
  [ "$(brightness "$shots/$name-dark.png")" -lt 40 ] || fail "screenshot $name-dark is not dark"
  dark_reads "$shots/$name-dark.png" "$@"
  sleep 0.5
  echo "screenshots $name (light, dark): ok ($*)"
}
# dark_reads PNG TEXT...: each TEXT read back from the dark picture PNG, through its negative.
dark_reads() {
  local png="$1" negative
  shift
  negative="$work/$(basename "$png" .png)-negative.png"
  convert "$png" -negate "$negative"
  shot_reads "$negative" "$work" "$@"
}
# install_from_notice PID: the latest notice's "Install and Restart", then the question's own.
install_from_notice() {
  invoke_action "$(notify_count)" brantel.install-update
  alert="$(window_of "$1" Brantel)" || fail "no install question"
  if [ -n "${2:-}" ]; then
    # The question in the light appearance, and again once the desktop has turned dark.
    local appearance name
    for appearance in light dark; do
      name="$2"
      [ "$appearance" = light ] || name="$name-dark"
      portal_scheme "$appearance"
      sleep 0.7
      import -window "$alert" "$shots/$name.png"
      distinct_shot "$shots/$name.png"
      [ "$appearance" = light ] || dark_ground "$shots/$name.png"
      shot_reads "$shots/$name.png" "$work" "Install update and restart?" "Install and Restart" "Not Now"
      echo "screenshot $name: ok (Install update and restart? Install and Restart Not Now)"
    done
    portal_scheme light
  fi
  sleep 0.3
  xdotool windowfocus --sync "$alert" 2>/dev/null || true
  xdotool key Return
}
# the_process_of EXECUTABLE: the id of the process running that executable ("" when none).
the_process_of() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$1" ] && { echo "${p#/proc/}"; return 0; }
  done
  return 0
}
# expect_unchanged WHAT: the running bundle as it was, alone in its folder, no install recorded.
expect_unchanged() {
  [ "$(tree_sum "$apps/Brantel.app")" = "$bundle_before" ] || fail "$1: the running bundle changed"
  [ "$(ls -A "$apps")" = "Brantel.app" ] || fail "$1: left beside the bundle: $(ls -A "$apps")"
  [ ! -e "$APP_STORE/updates/installed" ] || fail "$1: an install was recorded"
  [ "$(count 'OFFER offered')" -eq 0 ] || fail "$1: an install was reported"
}
updates="$APP_STORE/updates"

# 1. A tampered archive: refused at download, never ready.
run_app "$app_exe" tampered
"$build_brantel" brantel://check-updates || fail "the check link did not reach the instance"
wait_count "UPDATE downloading $new_version" 1
wait_count "UPDATE idle | ABOUT $" 1
sleep 0.5
[ "$(count 'UPDATE ready')" -eq 0 ] || fail "a tampered archive was reported ready"
[ "$(notify_count)" -eq 0 ] || fail "a notice was posted for a tampered archive"
[ -z "$(ls -A "$updates" 2>/dev/null)" ] || fail "the tampered archive was kept: $(ls -A "$updates")"
grep -q "brantel: update: The update's signature does not match this build's key." "$work/app.err" \
  || fail "the tampered archive's refusal was not told"
expect_unchanged "tampered archive"
quit_app
echo "tampered archive: refused at download, nothing kept, bundle unchanged: ok"

# 2. Archives that verify but must not be installed: found, downloaded, ready; "Install and
#    Restart" refuses them and the application goes on, its bundle unchanged.
refused() { # NAME VERSION SENTENCE [keep: leave the application running]
  run_app "$app_exe" "$1"
  ready_update "$2"
  install_from_notice "$app_pid"
  wait_count "UPDATE installing" 1
  told() { grep '^brantel: update: ' "$work/app.err" | grep -qF -- "$1"; }
  for _ in $(seq 1 100); do told "$3" && break; sleep 0.1; done
  told "$3" || fail "$1: no refusal \"$3\""
  wait_count "UPDATE idle | ABOUT $" 1
  kill -0 "$app_pid" 2>/dev/null || fail "$1: the application ended"
  expect_unchanged "$1"
  echo "$1: refused (\"$3\"), bundle unchanged: ok"
  [ -n "${4:-}" ] || quit_app
}
refused link "$new_version" \
  "The update holds an entry that is not a plain file or folder: Brantel.app/Contents/Resources/escape."
refused stranger "$new_version" "does not carry a valid signature of this build's team ($team)."
refused lower "0.9" "The update's build 0 is not newer than this build ($old_build)." keep
# The About pane after a refusal: the running version, nothing waiting.
"$build_brantel" brantel://settings
settings="$(window_of "$app_pid" 'Brantel Settings')" || fail "no settings window"
shot_window "$settings" updates-about-refused "Version $old_version ($old_build)" "Check for updates automatically"
grep -qi "ready to install" "$work/updates-about-refused-light.txt" && fail "the About pane still offers a refused update"
quit_app

# cannot_update WHAT EXECUTABLE SENTENCE: the copy at EXECUTABLE finds and verifies the update;
# "Install and Restart" tells SENTENCE, the application goes on and nothing is replaced.
cannot_update() {
  run_app "$2" good
  ready_update "$new_version"
  install_from_notice "$app_pid"
  wait_count "UPDATE installing" 1
  wait_count "UPDATE idle | ABOUT $" 1
  grep -qF "brantel: update: This copy of Brantel can't update itself: $3" "$work/app.err" \
    || fail "the $1 did not say it cannot update itself"
  kill -0 "$app_pid" 2>/dev/null || fail "the $1 ended"
  expect_unchanged "$1"
  quit_app
}

# 3. A copy started from the build folder finds and verifies the update but cannot install it.
sum_of_build="$(sha256sum "$build_brantel")"
cannot_update "build folder's copy" "$build_brantel" \
  "it is not running from an application bundle ($(readlink -f "$build_brantel"))."
[ "$(sha256sum "$build_brantel")" = "$sum_of_build" ] || fail "the build folder's executable changed"
echo "a copy in the build folder: found, verified, cannot update itself, nothing replaced: ok"

# 3b. Nor can a bundle in a folder other accounts can write (sticky, as /tmp): another account
#     could take the bundle's name between the renames of a swap.
shared="$work/shared"
install -d -m 1777 "$shared"
cp -a "$built_bundle" "$shared/Brantel.app"
shared_before="$(tree_sum "$shared/Brantel.app")"
cannot_update "shared folder's copy" "$shared/Brantel.app/Contents/MacOS/brantel" \
  "other accounts can write the folder $(readlink -f "$shared")."
[ "$(tree_sum "$shared/Brantel.app")" = "$shared_before" ] || fail "the shared folder's bundle changed"
[ "$(ls -A "$shared")" = "Brantel.app" ] || fail "left beside the shared bundle: $(ls -A "$shared")"
rm -rf "$shared"
echo "a copy in a folder other accounts can write: found, verified, cannot update itself, nothing replaced: ok"

# 4. The signed update, from the bundle in the scratch folder: checking, found, downloading,
#    ready; one notice; the About pane.
run_app "$app_exe" good
ready_update "$new_version"
grep -q "UPDATE checking" "$work/app.out" || fail "the check did not show checking"
grep -q "UPDATE found $new_version" "$work/app.out" || fail "the check did not show found"
grep -q "UPDATE downloading $new_version" "$work/app.out" || fail "the check did not show downloading"
[ "$(stat -c %a "$updates")" = 700 ] || fail "the updates folder is not private"
cmp -s "$updates/Brantel-$new_version.tar.gz" "$feed/good.body" || fail "the verified archive was not kept"
"$build_brantel" brantel://settings
settings="$(window_of "$app_pid" 'Brantel Settings')" || fail "no settings window"
shot_window "$settings" updates-about-ready "Version $old_version ($old_build)" "Version $new_version is ready to install"
echo "signed update found, downloaded, verified, ready, one notice: ok"

# The popover menu while the update is ready (its picture, on this display), and again once the
# desktop has turned dark; its install row read back from each.
menu_shot() {
  BRANTEL_SCREENSHOTS="$shots" QT_QPA_PLATFORM=xcb "$BRANTEL_BUILD_DIR/app/shell_tests" \
    --gtest_filter='UpdateMenuShown.*' --gtest_brief=1 >"$work/menu.out" 2>&1 || { cat "$work/menu.out"; fail "menu"; }
  [ -s "$shots/$1.png" ] || fail "no picture $1 of the popover menu"
  distinct_shot "$shots/$1.png"
}
menu_shot updates-popover-menu
shot_reads "$shots/updates-popover-menu.png" "$work" "Install Update and Restart"
echo "screenshot updates-popover-menu: ok (Install Update and Restart is the first row)"
portal_scheme dark
menu_shot updates-popover-menu-dark
portal_scheme light
dark_ground "$shots/updates-popover-menu-dark.png"
dark_reads "$shots/updates-popover-menu-dark.png" "Install Update and Restart"
echo "screenshot updates-popover-menu-dark: ok (on a dark ground, Install Update and Restart read back)"

# 5. "Install and Restart": the bundle is swapped, this process ends, the new bundle's starts.
install_from_notice "$app_pid" updates-install-alert
wait_count "UPDATE installing" 1
wait "$app_pid" 2>/dev/null || true
new_pid=""
for _ in $(seq 1 100); do new_pid="$(the_process_of "$app_exe")"; [ -n "$new_pid" ] && break; sleep 0.1; done
[ -n "$new_pid" ] || fail "no process runs $app_exe"
wait_count "OFFER offered" 1
for _ in $(seq 1 50); do [ "$(ls -A "$apps")" = "Brantel.app" ] && break; sleep 0.1; done
[ "$(ls -A "$apps")" = "Brantel.app" ] || fail "the old bundle was not removed: $(ls -A "$apps")"
[ "$(info "$apps/Brantel.app" CFBundleVersion)" = "$new_build" ] || fail "the bundle in place is not the update"
[ "$("$app_exe" --version)" = "brantel $new_version" ] || fail "--version: $("$app_exe" --version)"
[ ! -e "$updates/installed" ] || fail "the install record was not taken up"
grep -q "brantel: update:" "$work/app.err" && fail "the install reported a failure: $(grep 'brantel: update:' "$work/app.err")"
echo "install and restart: the new bundle runs (process $new_pid), reported the install, old bundle gone: ok"
"$build_brantel" brantel://settings
settings="$(window_of "$new_pid" 'Brantel Settings')" || fail "no settings window of the new process"
shot_window "$settings" updates-about-installed "Version $new_version ($new_build)" "Keep Brantel updated automatically"

# 6. The next check offers the installed release no more.
checks="$(count 'UPDATE checking')"
idles="$(count 'UPDATE idle')"
"$build_brantel" brantel://check-updates
wait_count "UPDATE checking" "$((checks + 1))"
wait_count "UPDATE idle | ABOUT $" "$((idles + 1))"
sleep 0.5
[ "$(count "UPDATE found $new_version")" -eq 1 ] || fail "the installed release was offered again"
echo "the next check: no offer of the installed release: ok"
"$build_brantel" brantel://quit
for _ in $(seq 1 50); do [ -S "$APP_STORE/instance.sock" ] || break; sleep 0.1; done
echo "software updates under Xvfb: ok"

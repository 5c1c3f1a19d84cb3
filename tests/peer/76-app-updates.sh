#!/usr/bin/env bash
# Software updates as a person meets them, under Xvfb with a tray host and a private session bus
# that serves python3-dbusmock's notification daemon: a check started through the application's
# link finds an update signed with the test's key on a scripted HTTPS feed (127.0.0.1, a CA of
# the test), downloads it, and reports it ready (the About line, one notice, the popover menu's
# install row); "Install and Restart" in the install question (reached from the notice's action)
# ends the application, the same executable starts again and reports the install (the offer).
# A tampered archive, and one signed with another key, end the cycle idle with nothing kept.
# Screenshots go to build/screenshots/, each paired with a check.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/app.sh"
BRANTEL_XVFB_SCREEN=1024x600x24 under_xvfb "${BASH_SOURCE[0]}" "$@"
if [ -z "${BRANTEL_UNDER_BUS:-}" ]; then
  export BRANTEL_UNDER_BUS=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
brantel="$BRANTEL_BUILD_DIR/app/brantel"
shots="$BRANTEL_BUILD_DIR/screenshots"
mkdir -p "$shots"

work="$(mktemp -d /var/tmp/brantel-app-updates.XXXXXX)"
pids=()
cleanup() {
  set +e
  # The relaunched application is not our child: the instance's quit link ends it.
  [ -S "$APP_STORE/instance.sock" ] && timeout 5 "$brantel" brantel://quit >/dev/null 2>&1
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
fail() { echo "FAIL: $*"; [ -f "$work/app.out" ] && cat "$work/app.out" "$work/app.err"; exit 1; }

export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$HOME" && install -d -m 0700 "$XDG_RUNTIME_DIR"
export APP_STORE="$work/store" BRANTEL_CONTROL_ADDR="127.0.0.1:$(free_port)"
unset BRANTEL_DEBUG

/usr/bin/python3 -m dbusmock --template notification_daemon >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner \
    string:org.freedesktop.Notifications >/dev/null 2>&1 && break
  sleep 0.1
done
# notify_count: how many notices were posted to the notification service.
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

trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
  --transparent false --tint 0xdddddd --expand true >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do xdotool search --class trayer >/dev/null 2>&1 && break; sleep 0.1; done

# The scripted HTTPS server, a signing key of the test, the archives and the feeds.
feed="$work/feed"
mkdir -p "$feed"
sh "$here/lib/test_ca.sh" "$feed"
/usr/bin/python3 "$here/lib/feed_server.py" "$feed/server.pem" "$feed/server.key" "$feed" >"$feed/port" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 50); do [ -s "$feed/port" ] && break; sleep 0.1; done
port="$(cat "$feed/port")"
openssl genpkey -algorithm ed25519 -out "$work/signing.pem" 2>/dev/null
openssl genpkey -algorithm ed25519 -out "$work/stranger.pem" 2>/dev/null
key="$(openssl pkey -in "$work/signing.pem" -pubout -outform DER | tail -c 32 | base64)"
printf 'Brantel 99.0 archive (never executed)\n' >"$feed/good.body"
cp "$feed/good.body" "$feed/stranger.body"
printf 'Brantel 99.0 archive (never executed)!\n' >"$feed/tampered.body"
sign() { openssl pkeyutl -sign -inkey "$1" -rawin -in "$2" | base64 -w0; }
good_sig="$(sign "$work/signing.pem" "$feed/good.body")"
# feed_for NAME SIGNATURE: the feed /NAME-feed/appcast.xml offers 99.0 with archive /NAME/...
feed_for() {
  local length; length="$(stat -c %s "$feed/$1.body")"
  printf '<updates><release><version>99.0</version><build>999999</build><title>Brantel 99.0</title><archive url="https://127.0.0.1:%s/%s/Brantel-99.0.tar" length="%s" signature="%s"/></release></updates>' \
    "$port" "$1" "$((length))" "$2" >"$feed/$1-feed.body"
}
feed_for good "$good_sig"
feed_for tampered "$good_sig"
feed_for stranger "$(sign "$work/stranger.pem" "$feed/stranger.body")"

count() { grep -c -- "$1" "$work/app.out" 2>/dev/null || true; }
wait_count() {
  for _ in $(seq 1 150); do [ "$(count "$1")" -ge "$2" ] && return 0; sleep 0.1; done
  fail "the application did not report \"$1\" ($2 times)"
}
shot() {
  sleep 0.4; import -window root "$shots/$1.png"; distinct_shot "$shots/$1.png"
  echo "screenshot $1: ok ($2)"
}
# run_app NAME: brantel with its update feed at /NAME-feed/appcast.xml.
run_app() {
  printf '{"updateFeed":"https://127.0.0.1:%s/%s-feed/appcast.xml","updateKey":"%s","caFile":"%s"}\n' \
    "$port" "$1" "$key" "$feed/ca.pem" >"$work/override.json"
  : >"$work/app.out"
  BRANTEL_RELEASE_OVERRIDE="$work/override.json" BRANTEL_DEBUG=1 "$brantel" >>"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
  pids+=($app_pid)
  wait_count "TRAY" 1
}
updates="$APP_STORE/updates"

# A tampered archive, then one signed with another key: the cycle ends idle, nothing is kept.
for bad in tampered stranger; do
  run_app "$bad"
  "$brantel" brantel://check-updates || fail "the check link did not reach the instance"
  wait_count "UPDATE downloading 99.0" 1
  wait_count "UPDATE idle | ABOUT $" 1
  sleep 0.5
  [ "$(count 'UPDATE ready')" -eq 0 ] || fail "a $bad archive was reported ready"
  [ "$(notify_count)" -eq 0 ] || fail "a notice was posted for a $bad archive"
  [ -z "$(ls -A "$updates" 2>/dev/null)" ] || fail "the $bad archive was kept: $(ls -A "$updates")"
  "$brantel" brantel://quit; wait "$app_pid" 2>/dev/null || true
  echo "$bad archive: idle, no notice, nothing kept: ok"
done

# The signed update: checking, found, downloading, ready; one notice; the About line.
run_app good
"$brantel" brantel://check-updates
wait_count "UPDATE ready 99.0 | ABOUT Version 99.0 is ready to install." 1
grep -q "UPDATE checking" "$work/app.out" || fail "the check did not show checking"
for _ in $(seq 1 50); do [ "$(notify_count)" -ge 1 ] && break; sleep 0.1; done
[ "$(notify_count)" -eq 1 ] || fail "expected one notice, saw $(notify_count)"
[ "$(stat -c %a "$updates")" = 700 ] || fail "the updates folder is not private"
cmp -s "$updates/Brantel-99.0.tar" "$feed/good.body" || fail "the verified archive was not kept"
echo "signed update ready, one notice, About line: ok"

# The popover menu while the update is ready (its picture, on this display).
BRANTEL_SCREENSHOTS="$shots" QT_QPA_PLATFORM=xcb "$BRANTEL_BUILD_DIR/app/shell_tests" \
  --gtest_filter='UpdateMenuShown.*' --gtest_brief=1 >"$work/menu.out" 2>&1 || { cat "$work/menu.out"; fail "menu"; }
[ -s "$shots/updates-popover-menu.png" ] || fail "no picture of the popover menu"
echo "screenshot updates-popover-menu: ok (Install Update and Restart is the first row)"

# The notice's "Install and Restart": the install question; its own "Install and Restart".
invoke_action 1 brantel.install-update
alert=""
for _ in $(seq 1 50); do
  for w in $(xdotool search --onlyvisible --pid "$app_pid" --name '^Brantel$' 2>/dev/null); do
    g="$(xdotool getwindowgeometry "$w" 2>/dev/null | sed -n 's/.*Geometry: //p')"
    [ "${g%%x*}" -gt 120 ] 2>/dev/null && alert="$w"
  done
  [ -n "$alert" ] && break
  sleep 0.1
done
[ -n "$alert" ] || fail "no install question"
shot updates-install-alert "the install question: Install and Restart, Not Now"
if command -v tesseract >/dev/null 2>&1; then
  import -window "$alert" "$work/alert.png"
  convert "$work/alert.png" -resize 300% "$work/alert-large.png"
  tesseract "$work/alert-large.png" - 2>/dev/null | tr '\n' ' ' >"$work/alert.txt"
  grep -qi "install update and restart" "$work/alert.txt" || fail "the install question is not on screen: $(cat "$work/alert.txt")"
fi
sleep 0.3
xdotool key Return
wait_count "UPDATE installing" 1
wait "$app_pid" 2>/dev/null || true
# The same executable starts again, becomes the instance and reports the install once.
wait_count "OFFER offered" 1
for _ in $(seq 1 50); do [ -S "$APP_STORE/instance.sock" ] && break; sleep 0.1; done
[ ! -e "$updates/installed" ] || fail "the install record was not taken up"
echo "install and restart: the new process reported the install (the offer): ok"
"$brantel" brantel://quit
for _ in $(seq 1 50); do [ -S "$APP_STORE/instance.sock" ] || break; sleep 0.1; done
echo "software updates under Xvfb: ok"

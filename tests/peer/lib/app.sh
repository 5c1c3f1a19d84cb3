# Helpers for the desktop application's peer tests. Source after daemon.sh and s3rver.sh.

# under_xvfb SCRIPT ARGS...: runs the calling script again inside its own Xvfb server (once),
# with the server options BRANTEL_XVFB_OPTIONS (none by default).
under_xvfb() {
  if [ -z "${BRANTEL_UNDER_XVFB:-}" ]; then
    export BRANTEL_UNDER_XVFB=1
    exec xvfb-run -a -s "${BRANTEL_XVFB_OPTIONS:-} -screen 0 ${BRANTEL_XVFB_SCREEN:-800x480x24}" bash "$@"
  fi
}

# app_stage WORK NAME: the model's checks of that stage against the running daemon.
app_stage() {
  BRANTEL_APP_PEER_STAGE="$2" "$BRANTEL_BUILD_DIR/app/shell_tests" --gtest_filter='AppPeer.*' \
    --gtest_brief=1 >"$1/$2.out" 2>&1 || { cat "$1/$2.out"; echo "model checks of stage $2 failed"; return 1; }
  stage_passed "$1/$2.out" 1 || { echo "stage $2 ran no check"; return 1; }
  echo "stage $2: ok"
}

# use_s3rver WORK: the S3 test server's bucket as the application's destination (exported for the
# model's stages); sets what start_s3rver sets.
use_s3rver() {
  start_s3rver "$1/s3" || return 1
  export BRANTEL_APP_PEER_BUCKET=brantel-test BRANTEL_APP_PEER_ACCESS="$S3RVER_ACCESS_KEY"
  export BRANTEL_APP_PEER_SECRET="$S3RVER_SECRET_KEY" BRANTEL_APP_PEER_ENDPOINT="http://127.0.0.1:$S3PORT"
}

# app_peer_traps WORK: on any exit, the script's own `cleanup_more` (when it defines one), then the
# daemon, the S3 test server (S3PID) and WORK go; an interrupt exits through the same path.
app_peer_traps() {
  APP_PEER_WORK="$1"
  trap _app_peer_cleanup EXIT
  trap "exit 1" INT TERM
}
_app_peer_cleanup() {
  set +e
  declare -F cleanup_more >/dev/null && cleanup_more
  stop_daemon
  stop_pid "${S3PID:-}"
  rm -rf "$APP_PEER_WORK"
}

# serial_build FOLDER: a stand-in build folder whose daemon runs the real one in a user and mount
# namespace of its own whose /sys/class holds the DMI serial BRANTEL_TEST_SERIAL (the daemon links
# an earlier backup history only on a machine whose platform serial it can read).
serial_build() {
  mkdir -p "$1/daemon"
  ln -s "$BRANTEL_BUILD_DIR/platform" "$1/platform"
  cat > "$1/daemon/brantel-daemon" <<WRAP
#!/bin/sh
exec /usr/bin/unshare -Umc /bin/sh -c 'mount -t tmpfs none /sys/class && mkdir -p /sys/class/dmi/id && printf "%s\\n" "\$BRANTEL_TEST_SERIAL" > /sys/class/dmi/id/product_serial && exec "\$0" "\$@"' "$BRANTEL_BUILD_DIR/daemon/brantel-daemon" "\$@"
WRAP
  chmod +x "$1/daemon/brantel-daemon"
}

# shot_reads PNG WORK TEXT...: the screenshot is not blank and its text, read back (into WORK),
# holds each TEXT. The text is read three times: as a page of blocks; as scattered words, since a
# column beside a wide table can make the page reading run the two into one another; and in
# black and white, since a button's box can run into its title.
shot_reads() {
  local png="$1" work="$2" name
  shift 2
  name="$(basename "$png" .png)"
  [ "$(identify -format %k "$png")" -gt 50 ] || fail "screenshot $name is blank"
  convert "$png" -resize 300% "$work/$name-big.png"
  tesseract "$work/$name-big.png" "$work/$name" >/dev/null 2>&1 || fail "screenshot $name: no text read"
  tesseract "$work/$name-big.png" "$work/$name-sparse" --psm 11 >/dev/null 2>&1 \
    || fail "screenshot $name: no text read"
  cat "$work/$name-sparse.txt" >>"$work/$name.txt"
  convert "$work/$name-big.png" -colorspace Gray -threshold 60% "$work/$name-bw.png"
  tesseract "$work/$name-bw.png" "$work/$name-bw" >/dev/null 2>&1 || fail "screenshot $name: no text read"
  cat "$work/$name-bw.txt" >>"$work/$name.txt"
  local t
  for t in "$@"; do
    grep -qiF "$t" "$work/$name.txt" || { cat "$work/$name.txt"; fail "screenshot $name: \"$t\" not read"; }
  done
}

fail() { echo "FAIL: $*"; exit 1; }

# start_portal PARAMS: the mocked desktop portal (python3-dbusmock serving
# org.freedesktop.portal.Settings with PARAMS, see portal_settings_mock.py) on the session bus,
# ready once it answers; sets mock_pid, logs to $work/portal.log. stop_portal ends it.
start_portal() {
  /usr/bin/python3 -m dbusmock --session --template "$(dirname "${BASH_SOURCE[0]}")/portal_settings_mock.py" \
    -p "$1" >"$work/portal.log" 2>&1 &
  mock_pid=$!
  for _ in $(seq 1 100); do
    gdbus introspect --session -d org.freedesktop.portal.Desktop -o /org/freedesktop/portal/desktop \
      >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  cat "$work/portal.log"; fail "the mocked portal did not start"
}
stop_portal() { stop_pid "$mock_pid"; mock_pid=""; }
# portal_scheme light|dark: the mocked portal's colour scheme, which the application follows.
portal_scheme() {
  dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
    com.brantel.PortalMock.SetColorScheme "uint32:$([ "$1" = dark ] && echo 1 || echo 2)" >/dev/null
}
# popover_window: the popover's window on screen, among those of the application $app_pid
# (printed).
popover_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "${app_pid:?}" 2>/dev/null || true); do
    # 340 points, and a scroll bar beside them when the screen is too short for the content.
    if xdotool getwindowgeometry "$w" | grep -Eq 'Geometry: 3[45][0-9]x'; then echo "$w"; return 0; fi
  done
  fail "no popover window on screen" >&2
}
source "$(dirname "${BASH_SOURCE[0]}")/shots.sh"

# Helpers for the desktop application's peer tests. Source after daemon.sh.

# under_xvfb SCRIPT ARGS...: runs the calling script again inside its own Xvfb server (once).
under_xvfb() {
  if [ -z "${BRANTEL_UNDER_XVFB:-}" ]; then
    export BRANTEL_UNDER_XVFB=1
    exec xvfb-run -a -s "-screen 0 ${BRANTEL_XVFB_SCREEN:-800x480x24}" bash "$@"
  fi
}

# start_s3 WORK BUCKET ACCESS SECRET: the S3 test server with one bucket; sets S3_PID and
# S3_ENDPOINT (http://127.0.0.1:PORT).
start_s3() {
  local work="$1" bucket="$2"
  S3RVER_ACCESS_KEY="$3" S3RVER_SECRET_KEY="$4" \
    bash "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/s3rver-start" --bucket "$bucket" \
    --dir "$work/s3" >"$work/s3.port" 2>"$work/s3.err" &
  S3_PID=$!
  for _ in $(seq 1 100); do [ -s "$work/s3.port" ] && break; sleep 0.1; done
  [ -s "$work/s3.port" ] || { cat "$work/s3.err"; echo "the S3 server did not start"; return 1; }
  S3_ENDPOINT="http://127.0.0.1:$(cat "$work/s3.port")"
}

stop_s3() {
  [ -n "${S3_PID:-}" ] || return 0
  kill "$S3_PID" 2>/dev/null
  wait "$S3_PID" 2>/dev/null || true
  S3_PID=""
}

# app_stage WORK NAME: the model's checks of that stage against the running daemon.
app_stage() {
  BRANTEL_APP_PEER_STAGE="$2" "$BRANTEL_BUILD_DIR/app/shell_tests" --gtest_filter='AppPeer.*' \
    --gtest_brief=1 >"$1/$2.out" 2>&1 || { cat "$1/$2.out"; echo "model checks of stage $2 failed"; return 1; }
  echo "stage $2: ok"
}

# stop_pid PID: ends one process the script started (nothing for an empty PID) and waits for it.
stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null || true
}

# app_peer_traps WORK: on any exit, the script's own `cleanup_more` (when it defines one), then the
# daemon, the S3 server and WORK go; an interrupt exits through the same path.
app_peer_traps() {
  APP_PEER_WORK="$1"
  trap _app_peer_cleanup EXIT
  trap "exit 1" INT TERM
}
_app_peer_cleanup() {
  set +e
  declare -F cleanup_more >/dev/null && cleanup_more
  stop_daemon
  stop_s3
  rm -rf "$APP_PEER_WORK"
}

fail() { echo "FAIL: $*"; exit 1; }

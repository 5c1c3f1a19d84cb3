#!/usr/bin/env bash
# Disconnect and the daemon password rotation client against the real daemon: the client sees a
# serving daemon and has it change the SMB password (both stored rows); a one-click account is
# taken apart end to end with the scripted provider, once with the file-backed secret store and
# once with gnome-keyring in a private session; without the SMB password row a disconnect records
# the failed change; without a token the daemon answers 403 and counts as not serving; stopped,
# it counts as not serving at once; and a stand-in on the control port under another account
# never receives the token.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/secret_session.sh"
connect_tests="$BRANTEL_BUILD_DIR/app/connect_tests"

work="$(peer_work_dir brantel-disconnect-peer)"
chmod 0755 "$work"
stand_in_pid=""
cleanup() {
  stop_daemon || true
  if [ -n "$stand_in_pid" ]; then kill "$stand_in_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

root="$work/root"
control_port="$(free_port)"
export BRANTEL_DATA_ROOT="$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port"
# The daemon runs as this account here; installed, it runs as root (the default).
[ "$(id -u)" = 0 ] || export BRANTEL_DAEMON_ACCOUNT="$(id -u)"

kc() { daemon_keychain "$root" "$@"; }
set_password_rows "$root" first-password

stage() {  # stage NAME [VAR=VALUE...]: the client's checks of that stage
  local name="$1"; shift
  env "$@" BRANTEL_DISCONNECT_PEER_STAGE="$name" "$connect_tests" \
    --gtest_filter='TeardownTest.AgainstTheDaemon' >"$work/$name.out" 2>&1 ||
    { cat "$work/$name.out"; fail "client checks of stage $name"; }
  stage_passed "$work/$name.out" 1 || fail "stage $name did not run"
}

start_daemon "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" || fail "daemon did not start"
[ -s "$root/control-token" ] || fail "the daemon wrote no control token"

stage serving
password="$(password_rows_changed "$root" first-password)"

stage teardown
password="$(password_rows_changed "$root" "$password")"

# The same with the Secret Service: gnome-keyring on a private session bus of our own.
secret_bus_config "$work"
secret_session "$work" "$work/home" BRANTEL_DATA_ROOT="$root" BRANTEL_CONTROL_ADDR="$BRANTEL_CONTROL_ADDR" \
  ${BRANTEL_DAEMON_ACCOUNT:+BRANTEL_DAEMON_ACCOUNT="$BRANTEL_DAEMON_ACCOUNT"} -- \
  bash "$here/lib/with_keyring.sh" env BRANTEL_DISCONNECT_PEER_STAGE=keyring "$connect_tests" \
  --gtest_filter='TeardownTest.AgainstTheDaemon' >"$work/keyring.log" 2>&1 ||
  { cat "$work/keyring.log"; fail "the teardown with gnome-keyring"; }
stage_passed "$work/keyring.log" 1 || fail "the keyring stage did not run"
password="$(password_rows_changed "$root" "$password")"

# No token: a data root without one, and a token file of blanks and a line feed.
mkdir -p "$work/no-token" "$work/blank-token"
printf '   \n' >"$work/blank-token/control-token"
stage no-token BRANTEL_DATA_ROOT="$work/no-token"
stage no-token BRANTEL_DATA_ROOT="$work/blank-token"
grep -q "without the loopback token" "$root"/logs/brantel.log.* || fail "the daemon logged no refused request"

# No SMB password row: the change fails and the disconnect records it.
kc delete-generic-password -a timemachine -s com.brantel.daemon >/dev/null
stage no-row

stop_daemon || fail "the daemon did not stop cleanly"
stage stopped

# A program of another account on the control port while the daemon is down.
if [ "$(id -u)" = 0 ]; then
  cat >"$work/stand-in.py" <<'PY'
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def handle_one(self):
        with open(sys.argv[2], "a") as f:
            f.write(json.dumps({"path": self.path, "headers": dict(self.headers)}) + "\n")
        self.send_response(204 if self.path == "/health" else 200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_GET = do_POST = handle_one
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
  mkdir -m 0777 "$work/stand-in"
  /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \
    /usr/bin/python3 "$work/stand-in.py" "$control_port" "$work/stand-in/requests" &
  stand_in_pid=$!
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$control_port") 2>/dev/null && break
    sleep 0.05
  done
  stage not-the-daemon
  grep -q '"/health"' "$work/stand-in/requests" || fail "the stand-in was not asked at all"
  if grep -qi 'x-brantel-token\|/status\|/rotate-password' "$work/stand-in/requests"; then
    fail "the token went to a listener of another account"
  fi
else
  skip_part "a listener of another account" "needs root to run it as another account"
fi

echo "disconnect and the daemon rotation client against the daemon: ok"

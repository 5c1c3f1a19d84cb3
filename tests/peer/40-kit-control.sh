#!/usr/bin/env bash
# The application's control client kit against the real daemon: a local-only daemon first, then
# the application saves its destination (spec and keys), the daemon stops itself to take it up at
# its next start, and after that start the client reads the saved destination, changes its budget
# and deletes it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
kit_tests="$BRANTEL_BUILD_DIR/app/kit_tests"

work="$(peer_work_dir brantel-kit-peer)"
trap 'stop_daemon || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

root="$work/root"
control_port="$(free_port)"
export BRANTEL_DATA_ROOT="$root" BRANTEL_KIT_DAEMON_PORT="$control_port"

# The daemon's own keychain row, so that rotate-password has a row to rotate.
mkdir -p -m 0700 "$root/keychain"
printf 'add-generic-password -U -a timemachine -s com.brantel.daemon -w first-password\n' |
  BRANTEL_KEYCHAIN_DIR="$root/keychain" "$BRANTEL_BUILD_DIR/platform/brantel-security" -i >/dev/null

stage() {  # stage NAME: runs the client's checks for that stage against the running daemon
  BRANTEL_KIT_PEER_STAGE="$1" BRANTEL_KIT_SMB_PORT="$SMB_PORT" \
    "$kit_tests" --gtest_filter='DaemonPeer.*' --gtest_brief=1 >"$work/$1.out" 2>&1 ||
    { cat "$work/$1.out"; fail "client checks of stage $1"; }
  stage_passed "$work/$1.out" 1 || fail "stage $1 ran no check"
}

start_daemon "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" || fail "daemon did not start"
stage local

# The application's destination. Saving it does not reach the bucket (this daemon mounts object
# storage only from its environment), so the endpoint is a loopback address nobody serves.
export BRANTEL_KIT_BUCKET=kit-peer BRANTEL_KIT_BUCKET_ENDPOINT="http://127.0.0.1:$(free_port)"
export BRANTEL_KIT_ACCESS_KEY=KITPEERACCESS BRANTEL_KIT_SECRET_KEY=kit-peer-secret-key
stage save

# The daemon stops itself to take up the destination at its next start; the service manager's
# part of starting it again is played here.
for _ in $(seq 1 100); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$DAEMON_PID" 2>/dev/null && fail "the daemon did not stop to take up the destination"
wait "$DAEMON_PID" || true
DAEMON_PID=""
start_daemon "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" || fail "daemon did not start again"
stage restarted
if grep -rqF kit-peer-secret-key "$root/logs"; then fail "the secret key appears in the log"; fi

stop_daemon || fail "the daemon did not stop cleanly"
echo "kit control client against the daemon: ok"

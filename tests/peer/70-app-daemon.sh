#!/usr/bin/env bash
# The desktop application's model against the real daemon (supervised, local-only, on loopback
# ports): fresh readings, the daemon stopped and started again, a bucket on the S3 test server
# stored through the kit, a backup put over SMB, and the bucket unreachable.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
source "$here/lib/daemon.sh"
shell_tests="$BRANTEL_BUILD_DIR/app/shell_tests"

work="$(mktemp -d /var/tmp/brantel-app-peer.XXXXXX)"
s3_pid="" relay_pid=""
cleanup() {
  set +e
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  stop_daemon || true
  [ -n "$s3_pid" ] && kill "$s3_pid" 2>/dev/null && wait "$s3_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
fail() { echo "FAIL: $*"; exit 1; }

root="$work/root"
control_port="$(free_port)"
export BRANTEL_DATA_ROOT="$root" BRANTEL_APP_PEER_PORT="$control_port"
export BRANTEL_APP_PEER_STOP="touch '$root/.hold'; kill \$(cat '$root/.daemon-pid'); while kill -0 \$(cat '$root/.daemon-pid') 2>/dev/null; do sleep 0.1; done"
export BRANTEL_APP_PEER_START="rm -f '$root/.hold'"

stage() {  # stage NAME: the model's checks for that stage against the running daemon
  BRANTEL_APP_PEER_STAGE="$1" "$shell_tests" --gtest_filter='AppPeer.*' --gtest_brief=1 \
    >"$work/$1.out" 2>&1 || { cat "$work/$1.out"; fail "model checks of stage $1"; }
  echo "stage $1: ok"
}

start_daemon_supervised "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" || fail "daemon did not start"
stage local

# A counting relay between the application and the daemon.
/usr/bin/python3 "$here/lib/counting_relay.py" "$control_port" "$work/relay.log" >"$work/relay.port" &
relay_pid=$!
for _ in $(seq 1 50); do [ -s "$work/relay.port" ] && break; sleep 0.1; done
export BRANTEL_APP_PEER_RELAY_PORT="$(cat "$work/relay.port")" BRANTEL_APP_PEER_RELAY_LOG="$work/relay.log"
stage relay
kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true; relay_pid=""

# A bucket on the S3 test server, stored through the kit; the supervisor restarts the daemon.
export BRANTEL_APP_PEER_BUCKET=app-peer BRANTEL_APP_PEER_ACCESS=APPPEERACCESS BRANTEL_APP_PEER_SECRET=app-peer-secret
S3RVER_ACCESS_KEY="$BRANTEL_APP_PEER_ACCESS" S3RVER_SECRET_KEY="$BRANTEL_APP_PEER_SECRET" \
  bash "$top/scripts/s3rver-start" --bucket "$BRANTEL_APP_PEER_BUCKET" --dir "$work/s3" >"$work/s3.port" 2>"$work/s3.err" &
s3_pid=$!
for _ in $(seq 1 100); do [ -s "$work/s3.port" ] && break; sleep 0.1; done
[ -s "$work/s3.port" ] || { cat "$work/s3.err"; fail "the S3 server did not start"; }
export BRANTEL_APP_PEER_ENDPOINT="http://127.0.0.1:$(cat "$work/s3.port")"
printf 'first backup file\n' > "$work/put.txt"
export BRANTEL_APP_PEER_PUT="cd '$work' && /usr/bin/smbclient //127.0.0.1/BrantelTM -p $SMB_PORT -m SMB3_11 --option='client min protocol=SMB3_11' --option='client signing=required' -U '$SMB_USER%$SMB_PASSWORD' -c 'put put.txt backup.txt' >/dev/null 2>&1"
stage bucket

# The S3 server stopped before the daemon starts: the connection is unreachable.
kill "$s3_pid"; wait "$s3_pid" 2>/dev/null || true; s3_pid=""
bash -c "$BRANTEL_APP_PEER_STOP"
bash -c "$BRANTEL_APP_PEER_START"
stage unreachable

stop_daemon || true
echo "application model against the daemon: ok"

#!/usr/bin/env bash
# The application's destination actions against the real daemon (supervised, on loopback ports)
# and a bucket on the S3 test server: a connected bucket handed over (spec, keys, read-back), the
# daemon restarting itself to mount it, the durability check, storage budgets through a counting
# relay (and across a restart), the check with the bucket away, and removal with the daemon
# stopped and running. The secret key must appear in no log, output, command line or preferences.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"
source "$here/lib/app.sh"
source "$here/lib/root_scratch.sh"

work="$(peer_work_dir brantel-dest-peer)"
relay_pid=""
watch_pid=""
sink_dir=""
cleanup_more() { stop_pid "$relay_pid"; stop_pid "$watch_pid"; [ -z "$sink_dir" ] || rm -rf "$sink_dir"; }
app_peer_traps "$work"

dest_stage() {
  BRANTEL_DEST_PEER_STAGE="$2" HOME="$1/home" XDG_CONFIG_HOME="$1/home/.config" \
    "$BRANTEL_BUILD_DIR/app/shell_tests" --gtest_filter='DestinationPeer.*' \
    --gtest_brief=1 >"$1/$2.out" 2>&1 || { cat "$1/$2.out"; echo "checks of stage $2 failed"; return 1; }
  stage_passed "$1/$2.out" 1 || { echo "stage $2 ran no check"; return 1; }
  echo "stage $2: ok"
}

root="$work/root"
mkdir -p "$work/home"
control_port="$(free_port)"
supervised_daemon_commands "$root"
export BRANTEL_DATA_ROOT="$root" BRANTEL_DEST_PEER_PORT="$control_port"
export BRANTEL_DEST_PEER_STOP="$DAEMON_STOP_COMMAND" BRANTEL_DEST_PEER_START="$DAEMON_START_COMMAND"

use_s3rver "$work" || fail "the S3 server did not start"
export BRANTEL_DEST_PEER_BUCKET="$BRANTEL_APP_PEER_BUCKET" BRANTEL_DEST_PEER_ENDPOINT="$BRANTEL_APP_PEER_ENDPOINT"
export BRANTEL_DEST_PEER_ACCESS="$BRANTEL_APP_PEER_ACCESS" BRANTEL_DEST_PEER_SECRET="$BRANTEL_APP_PEER_SECRET"
secret="$BRANTEL_DEST_PEER_SECRET"
# The pattern is read from a file so that the watch itself never names the secret on a command line.
( umask 077; mkdir -p "$work/watch"; printf '%s\n' "$secret" > "$work/watch/secret.pattern" )

# Every process's command line, read again and again during the run, must not hold the secret.
( while :; do
    for f in /proc/[0-9]*/cmdline; do
      { tr '\0' ' ' < "$f"; } 2>/dev/null | grep -qFf "$work/watch/secret.pattern" && echo "$f" >> "$work/watch/cmdline-hits"
    done
    sleep 0.2
  done ) &
watch_pid=$!

start_daemon_supervised "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" BRANTEL_QUOTA_BYTES=5368709120 >"$work/daemon.log" 2>&1 \
  || fail "daemon did not start"
dest_stage "$work" adopt || fail "stage adopt"

start_counting_relay "$control_port" "$work" || fail "the relay did not start"
relay_pid="$RELAY_PID"
export BRANTEL_DEST_PEER_RELAY_PORT="$RELAY_PORT" BRANTEL_DEST_PEER_RELAY_LOG="$work/relay.log"
dest_stage "$work" budget || fail "stage budget"
stop_pid "$relay_pid"; relay_pid=""

stop_pid "$S3PID"; S3PID=""
dest_stage "$work" unreachable || fail "stage unreachable"
start_s3rver "$work/s3" "$S3PORT" || fail "the S3 server did not start again"

dest_stage "$work" remove || fail "stage remove"

# The daemon stopped and a program of another account on its control port (as root only). The
# listener runs from a scratch folder of root's that the account can reach (the work tree may lie
# where it cannot) and logs into a folder of its own there.
if [ "$(id -u)" != 0 ]; then
  skip_part "stage foreign" "needs root for another account"
else
  sink_dir="$(root_scratch brantel-peer-sink)" || fail "no scratch folder for another account"
  install -m 0644 "$here/lib/byte_sink.py" "$sink_dir/byte_sink.py"
  install -d -o nobody -m 0700 "$sink_dir/out"
  bash -c "$DAEMON_STOP_COMMAND"
  runuser -u nobody -- /usr/bin/python3 "$sink_dir/byte_sink.py" "$control_port" "$sink_dir/out/sink.log" \
    2>"$work/sink.err" &
  sink_pid=$!
  for _ in $(seq 1 50); do [ -e "$sink_dir/out/sink.log" ] && break; sleep 0.1; done
  [ -e "$sink_dir/out/sink.log" ] || { cat "$work/sink.err"; fail "the listener of another account did not start"; }
  dest_stage "$work" foreign || { kill "$sink_pid"; fail "stage foreign"; }
  kill "$sink_pid" 2>/dev/null; wait "$sink_pid" 2>/dev/null || true
  [ ! -s "$sink_dir/out/sink.log" ] || fail "the foreign listener received $(wc -c < "$sink_dir/out/sink.log") bytes"
  rm -rf "$sink_dir"; sink_dir=""
  bash -c "$DAEMON_START_COMMAND"
fi

stop_pid "$watch_pid"; watch_pid=""
[ ! -s "$work/watch/cmdline-hits" ] || fail "the secret key was on a command line: $(sort -u "$work/watch/cmdline-hits")"
# Not in the daemon's log, the application's output, the preferences or the data root.
if grep -rqFf "$work/watch/secret.pattern" "$work/daemon.log" "$work"/*.out "$work/home" "$root"; then
  fail "the secret key was written in the clear: $(grep -rlFf "$work/watch/secret.pattern" "$work/daemon.log" "$work"/*.out "$work/home" "$root")"
fi
stop_daemon || true
echo "destination actions against the daemon: ok"

#!/usr/bin/env bash
# The desktop application's model against the real daemon (supervised, local-only, on loopback
# ports): fresh readings, the daemon stopped and started again, no periodic reads while the popover
# is closed (a counting relay in between), a bucket on the S3 test server stored through the kit, a
# backup put over SMB, and the bucket unreachable.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"
source "$here/lib/app.sh"

work="$(peer_work_dir brantel-app-peer)"
relay_pid=""
cleanup_more() { stop_pid "$relay_pid"; }
app_peer_traps "$work"

root="$work/root"
control_port="$(free_port)"
supervised_daemon_commands "$root"
export BRANTEL_DATA_ROOT="$root" BRANTEL_APP_PEER_PORT="$control_port"
export BRANTEL_APP_PEER_STOP="$DAEMON_STOP_COMMAND" BRANTEL_APP_PEER_START="$DAEMON_START_COMMAND"

start_daemon_supervised "$root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" || fail "daemon did not start"
app_stage "$work" local || fail "stage local"

# A counting relay between the application and the daemon.
start_counting_relay "$control_port" "$work" || fail "the relay did not start"
relay_pid="$RELAY_PID"
export BRANTEL_APP_PEER_RELAY_PORT="$RELAY_PORT" BRANTEL_APP_PEER_RELAY_LOG="$work/relay.log"
app_stage "$work" relay || fail "stage relay"
stop_pid "$relay_pid"; relay_pid=""

# A bucket on the S3 test server, stored through the kit; the supervisor restarts the daemon.
use_s3rver "$work" || fail "the S3 server did not start"
printf 'first backup file\n' > "$work/put.txt"
export BRANTEL_APP_PEER_PUT="cd '$work' && /usr/bin/smbclient //127.0.0.1/BrantelTM -p $SMB_PORT -m SMB3_11 --option='client min protocol=SMB3_11' --option='client signing=required' -U '$SMB_USER%$SMB_PASSWORD' -c 'put put.txt backup.txt' >/dev/null 2>&1"
app_stage "$work" bucket || fail "stage bucket"

# The S3 server stopped before the daemon starts: the connection is unreachable.
stop_pid "$S3PID"; S3PID=""
bash -c "$DAEMON_STOP_COMMAND"
bash -c "$DAEMON_START_COMMAND"
app_stage "$work" unreachable || fail "stage unreachable"

stop_daemon || true
echo "application model against the daemon: ok"

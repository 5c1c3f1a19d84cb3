# Helpers for peer tests with a bucket: the S3 test server (scripts/s3rver-start) on 127.0.0.1.
# Source this file after daemon.sh; it defines start_s3rver and aws_ (awscli against the server).

# Keys of this run, in the environment where scripts/s3rver-start reads them.
export S3RVER_ACCESS_KEY="AKTEST$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
export S3RVER_SECRET_KEY="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"

# s3rver_said_port FILE PID: the server printed its port into FILE, or its process PID ended.
s3rver_said_port() { [ -s "$1" ] || ! kill -0 "$2" 2>/dev/null; }

# start_s3rver FOLDER [PORT] [BUCKET]: serves BUCKET (brantel-test by default) from FOLDER (kept
# when the server stops, so a server started again on it serves what was stored), on PORT or a
# free port; sets S3PID and S3PORT. Returns 1 when the server did not start (it ended, or printed
# no port within PEER_WAIT_SECONDS).
start_s3rver() {
  local dir="$1" port="${2:-0}" bucket="${3:-brantel-test}"
  mkdir -p "$dir"
  rm -f "$dir.port"
  "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/scripts/s3rver-start" --bucket "$bucket" \
    --dir "$dir" --port "$port" > "$dir.port" &
  S3PID=$!
  wait_for "$PEER_WAIT_SECONDS" s3rver_said_port "$dir.port" "$S3PID" || true
  S3PORT="$(cat "$dir.port")"
  [ -n "$S3PORT" ]
}

# begin_bucket_peers: the start of a peer test with a bucket: its $work, the S3 server on a free
# port, and the EXIT trap that ends them (stop_bucket_peers).
begin_bucket_peers() {
  work="$(peer_work_dir brantel-peer)"
  S3PID=""
  trap stop_bucket_peers EXIT
  start_s3rver "$work/s3" || { echo "FAIL: the S3 server did not start"; exit 1; }
}

# stop_bucket_peers: the end of a peer test with a bucket (its EXIT trap): stops the daemon, the
# relay of start_counting_relay and the S3 server (resumed first, should a step have left it
# stopped) and removes the test's $work.
stop_bucket_peers() {
  stop_daemon || true
  [ -z "${RELAY_PID:-}" ] || kill "$RELAY_PID" 2>/dev/null || true
  [ -n "${S3PID:-}" ] && kill -CONT "$S3PID" 2>/dev/null && kill "$S3PID" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}

# aws_ ARGS...: awscli against the server; each answer is waited for up to PEER_WAIT_SECONDS, not
# awscli's own 60 s.
aws_() {
  AWS_ACCESS_KEY_ID="$S3RVER_ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$S3RVER_SECRET_KEY" AWS_DEFAULT_REGION=auto \
    /usr/bin/aws --endpoint-url "http://127.0.0.1:$S3PORT" --cli-read-timeout "${PEER_WAIT_SECONDS:-180}" "$@"
}

# start_bucket_daemon DATA_ROOT [VAR=VALUE...]: the daemon with the bucket of the S3 server that
# start_s3rver started, --require-r2, and its control interface on CONTROL_PORT (picked once when
# unset, so a daemon started again on the same root keeps it); sets what start_daemon sets, and
# SHARE (the share's folder on disk) and PREFIX (the bucket key prefix).
start_bucket_daemon() {
  local root="$1"; shift
  : "${CONTROL_PORT:=$(free_port)}"
  start_daemon "$root" BRANTEL_R2_ENDPOINT="http://127.0.0.1:$S3PORT" BRANTEL_R2_BUCKET=brantel-test \
    BRANTEL_R2_ACCESS_KEY="$S3RVER_ACCESS_KEY" BRANTEL_R2_SECRET_KEY="$S3RVER_SECRET_KEY" \
    BRANTEL_CONTROL_ADDR="127.0.0.1:$CONTROL_PORT" "$@" -- --require-r2 || return 1
  local machine
  machine="$(ls "$root/volumes")"
  PREFIX="tm/$machine"
  SHARE="$root/volumes/$machine/$SMB_USER"
}

# bucket_steps STEP: runs STEP of lib/bucket_steps.py against the daemon start_bucket_daemon started.
bucket_steps() {
  PYTHONPATH="$(dirname "${BASH_SOURCE[0]}")" /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/bucket_steps.py" \
    "$1" "$SMB_PORT" "$SMB_USER" "$SMB_PASSWORD" "$S3PORT" "$S3RVER_ACCESS_KEY" "$S3RVER_SECRET_KEY" \
    brantel-test "$PREFIX" "$SHARE" "$CONTROL_PORT" "$(cat "$DAEMON_ROOT/control-token")" "${S3PID:-0}"
}

# Helpers for peer tests with a bucket: the S3 test server (scripts/s3rver-start) on 127.0.0.1.
# Source this file after daemon.sh; it defines start_s3rver and aws_ (awscli against the server).

# Keys of this run, in the environment where scripts/s3rver-start reads them.
export S3RVER_ACCESS_KEY="AKTEST$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
export S3RVER_SECRET_KEY="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"

# start_s3rver FOLDER [PORT] [BUCKET]: serves BUCKET (brantel-test by default) from FOLDER (kept
# when the server stops, so a server started again on it serves what was stored), on PORT or a
# free port; sets S3PID and S3PORT. Returns 1 when the server did not start.
start_s3rver() {
  local dir="$1" port="${2:-0}" bucket="${3:-brantel-test}"
  mkdir -p "$dir"
  rm -f "$dir.port"
  "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/scripts/s3rver-start" --bucket "$bucket" \
    --dir "$dir" --port "$port" > "$dir.port" &
  S3PID=$!
  for _ in $(seq 1 100); do [ -s "$dir.port" ] && break; sleep 0.1; done
  S3PORT="$(cat "$dir.port")"
  [ -n "$S3PORT" ]
}

aws_() {
  AWS_ACCESS_KEY_ID="$S3RVER_ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$S3RVER_SECRET_KEY" AWS_DEFAULT_REGION=auto \
    /usr/bin/aws --endpoint-url "http://127.0.0.1:$S3PORT" "$@"
}

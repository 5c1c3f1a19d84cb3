#!/usr/bin/env bash
# The share backed by a bucket (the S3 test server on 127.0.0.1): a 20 MiB put goes up as
# multipart parts, awscli reads the object back byte-identical, the local copy is emptied yet the
# share reports and returns the true bytes, the acknowledgement figures reach GET /status, and
# --require-r2 serves with complete settings.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"

work="$(peer_work_dir brantel-peer)"
S3PID=""
trap stop_bucket_peers EXIT
fail() { echo "FAIL: $*"; exit 1; }

start_s3rver "$work/s3" || fail "the S3 server did not start"
s3port="$S3PORT"

start_daemon "$work/root" BRANTEL_R2_ENDPOINT="http://127.0.0.1:$s3port" BRANTEL_R2_BUCKET=brantel-test \
  BRANTEL_R2_ACCESS_KEY="$S3RVER_ACCESS_KEY" BRANTEL_R2_SECRET_KEY="$S3RVER_SECRET_KEY" BRANTEL_CONTROL_ADDR=127.0.0.1:0 \
  -- --require-r2
machine="$(ls "$work/root/volumes")"
share="$work/root/volumes/$machine/$SMB_USER"
prefix="tm/$machine"

head -c $((20 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
cd "$work"
smb -c 'mkdir b.sparsebundle; cd b.sparsebundle; put big.bin bands0' >/dev/null 2>&1 || fail "smbclient put"
aws_ s3 cp "s3://brantel-test/$prefix/b.sparsebundle/bands0" "$work/from-bucket" >/dev/null || fail "awscli get"
cmp -s big.bin from-bucket || fail "the object in the bucket differs"

# The local copy no longer holds the data, yet the share reports and returns the true bytes.
blocks="$(stat -c %b "$share/b.sparsebundle/bands0")"
[ "$blocks" -lt 1024 ] || fail "the local copy still holds $blocks blocks"
out="$(smb -c 'cd b.sparsebundle; ls; get bands0 back.bin' 2>&1)" || fail "smbclient get: $out"
# The listing's own line ("  bands0  A  20971520  <date>"); the get line names the size too.
echo "$out" | grep -Eq '^ +bands0 +[A-Z]* +20971520 ' || fail "the listing does not report the true size: $out"
cmp -s big.bin back.bin || fail "get returned other bytes"

# Renaming a committed file moves its object.
smb -c 'cd b.sparsebundle; rename bands0 bands1' >/dev/null 2>&1 || fail "rename"
aws_ s3 ls "s3://brantel-test/$prefix/b.sparsebundle/" > "$work/listing"
grep -q " bands1$" "$work/listing" || fail "renamed object missing: $(cat "$work/listing")"
if grep -q " bands0$" "$work/listing"; then fail "the old key is left behind"; fi

# GET /status shows the acknowledged bytes of the writes.
log="$(ls "$work/root/logs/"brantel.log.* | head -1)"
grep -q "brantel: R2 bands active: bucket brantel-test, prefix $prefix, connected to object storage$" "$log" \
  || fail "no active line: $(grep 'R2 bands' "$log" || true)"
addr="$(grep -o 'control API on [0-9.:]*' "$log" | head -1 | awk '{print $4}')"
# The daemon takes in the acknowledgement figures about once a second.
acked() {
  status="$(curl -s -H "X-Brantel-Token: $(cat "$work/root/control-token")" "http://$addr/status")"
  echo "$status" | grep -Eq '"acked_bytes":[1-9]'
}
wait_for 30 acked || true
echo "$status" | grep -q '"r2_backing":true' || fail "status: $status"
echo "$status" | grep -Eq '"acked_bytes":[1-9]' || fail "no acknowledged bytes in status: $status"

# The control interface against the running daemon.
token="$(cat "$work/root/control-token")"
code() { curl -s -o "$work/body" -w '%{http_code}' "$@"; }
[ "$(code "http://$addr/health")" = 204 ] || fail "health"
[ "$(code "http://$addr/status")" = 403 ] || fail "status without a token"
[ "$(code -H "X-Brantel-Token: ${token:0:${#token}-1}" "http://$addr/status")" = 403 ] || fail "a token prefix was accepted"
[ "$(code -H "X-Brantel-Token: ${token}x" "http://$addr/status")" = 403 ] || fail "a longer token was accepted"
[ "$(code -H "X-Brantel-Token: $token" "http://$addr/nowhere")" = 404 ] || fail "unknown route"
[ "$(code -H "X-Brantel-Token: $token" "http://$addr/destinations")" = 200 ] || fail "destinations"
id="$(sed -E 's/.*"id":"([^"]*)".*/\1/' "$work/body")"
[ "$(code -X PUT -H "X-Brantel-Token: $token" -H 'Content-Type: application/json' -d '{"quota_bytes":1073741824}' \
      "http://$addr/destinations/$id")" = 200 ] || fail "budget PUT: $(cat "$work/body")"
[ "$(code -X POST -H "X-Brantel-Token: $token" "http://$addr/destinations/$id/verify")" = 200 ] || fail "verify: $(cat "$work/body")"
grep -q '"ok":true' "$work/body" && grep -q '"rtt_ms":' "$work/body" || fail "verify answer: $(cat "$work/body")"

stop_daemon || fail "the daemon did not drain cleanly"
echo "bucket durability: ok"

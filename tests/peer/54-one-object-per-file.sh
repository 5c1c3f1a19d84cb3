#!/usr/bin/env bash
# One file is one object in the bucket, under the name it has on disk, whatever name or handle
# reaches it, with the share backed by the S3 test server and impacket on two connections; after
# each step the share's files, the bucket's objects and the usage counter agree:
# - a write through another spelling of a file's name, a rename onto another spelling of an
#   existing name, a move into a folder named in another spelling;
# - a folder renamed through a handle on one of its streams;
# - a file whose delete flag is set refuses new opens until the flag is cleared, and goes at its
#   last CLOSE;
# - files deleted with the S3 server stopped (SIGSTOP) while another session makes 40 new files,
#   some of which the host gives a deleted file's inode number: every CREATE is answered, and once
#   the server resumes every new file is in the bucket and none is left waiting;
# - no name a client makes is the usage counter's object (created as a file or folder, or renamed
#   to), while another spelling that makes a name of its own is taken; after a restart whose
#   counter's object was spoilt (not a count), the bucket counts as connected and the counter as
#   its objects, and the counter's object holds that count again;
# - a file whose delete is pending, closed last with the S3 server gone: the CLOSE succeeds, the
#   file does not open again, and its object goes once the server is back, across a restart of
#   the daemon meanwhile.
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
start_bucket_daemon "$work/root"
run_steps() { bucket_steps "$@"; }

failed=()
run_steps spellings || failed+=("other spellings of a name")
run_steps stream-rename || failed+=("a folder renamed through its stream")
run_steps disposition || failed+=("the delete flag")
ROUNDS=3 run_steps reused-numbers || failed+=("new files beside deleted ones")

if run_steps kept-names; then
  stop_daemon || fail "the daemon did not drain cleanly"
  # What lies under the counter's key is no count when the daemon starts again.
  PYTHONPATH="$here/lib" /usr/bin/python3 -c '
import sys
from share_bucket import Bucket
b = Bucket(int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], bucket="brantel-test")
b.client.put_object(Bucket=b.bucket, Key=b.prefix + "/_usage", Body=b"not a counter")' \
    "$S3PORT" "$S3RVER_ACCESS_KEY" "$S3RVER_SECRET_KEY" "$PREFIX" || fail "the counter's object could not be spoilt"
  start_bucket_daemon "$work/root"
  run_steps kept-names-after || failed+=("a restart beside the counter's names")
else
  failed+=("the counter's names")
fi

run_steps pending-delete || fail "a pending delete with the bucket gone"
{ wait "$S3PID"; } 2>/dev/null || true
S3PID=""
# The daemon restarts while the bucket is still away: the delete is kept on disk.
stop_daemon || fail "the daemon did not stop cleanly with the bucket away"
[ -n "$(ls "$work/root/r2/intents")" ] || fail "the pending delete was not written down"
start_bucket_daemon "$work/root"
start_s3rver "$work/s3" "$s3port" || fail "the S3 server did not start again"
kept() { [ -z "$(ls "$work/root/r2/intents")" ]; }
wait_for 60 kept || fail "the delete was not carried out once the bucket came back: $(tail -5 "$work/root/logs/"brantel.log.*)"
run_steps agree || fail "after the bucket came back"

stop_daemon || fail "the daemon did not drain cleanly"
[ ${#failed[@]} -eq 0 ] || fail "$(printf '%s; ' "${failed[@]}")"
echo "one object per file: ok"

#!/usr/bin/env bash
# Reads of a share backed by a bucket (the S3 test server) while the bucket does not answer,
# through impacket on hundreds of connections: with the S3 server stopped (SIGSTOP) while 300
# sessions each read an emptied file (committed, its local copy punched out), reads of files whose
# bytes are all local (written and held open) and a listing of the share are answered within
# seconds; once the server goes on, every emptied file reads back whole and the share's files, the
# bucket's objects and the usage counter agree.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"

fail() { echo "FAIL: $*"; exit 1; }
begin_bucket_peers
start_bucket_daemon "$work/root"
SESSIONS="${SESSIONS:-300}" bucket_steps reads-beside-restages || fail "reads beside restages waiting for the bucket"
stop_daemon || fail "the daemon did not drain cleanly"
echo "reads beside restages: ok"

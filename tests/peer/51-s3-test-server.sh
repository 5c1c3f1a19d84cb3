#!/usr/bin/env bash
# The S3 test server itself (scripts/s3rver-start), read by botocore: a ranged read of an empty
# object is refused as S3 refuses it (416 InvalidRange) while a whole read answers 200 with no
# bytes, and a churn of copies into and deletes out of shared folders, many at once, is answered
# without a server error and leaves every remaining copy whole.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"

begin_bucket_peers
/usr/bin/python3 "$here/lib/s3_server_check.py" "$S3PORT" "$S3RVER_ACCESS_KEY" "$S3RVER_SECRET_KEY" \
  || { echo "FAIL: the S3 test server"; exit 1; }

"""The S3 test server (scripts/s3rver-start) answering as a bucket does, checked with botocore, a
client of its own: a ranged read of an empty object is refused as S3 refuses it (416
InvalidRange) while a whole read answers 200 with no bytes, and a churn of copies into and
deletes out of one folder, many at once, is answered without a server error and loses no copy.
Run with /usr/bin/python3: s3_server_check.py PORT ACCESS SECRET [BUCKET]."""
import sys
from concurrent.futures import ThreadPoolExecutor

import botocore.session
from botocore.config import Config
from botocore.exceptions import ClientError

from share_bucket import check, failures

port, access, secret = int(sys.argv[1]), sys.argv[2], sys.argv[3]
bucket = sys.argv[4] if len(sys.argv) > 4 else "brantel-test"
WORKERS = 16
ROUNDS = 20


def client():
    # No retries: a server error must show, not be hidden by a second attempt. The read time-out
    # only turns a server that never answers into a failure.
    return botocore.session.get_session().create_client(
        "s3", endpoint_url="http://127.0.0.1:%d" % port, region_name="auto",
        aws_access_key_id=access, aws_secret_access_key=secret,
        config=Config(s3={"addressing_style": "path"}, retries={"total_max_attempts": 1},
                      read_timeout=600, connect_timeout=60, max_pool_connections=WORKERS))


s3 = client()


def refused(call):
    """(status, code) of a call the server refused, the error of one cut short, or None when it
    succeeded."""
    try:
        call()
    except ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    except Exception as e:  # an answer cut short, a connection refused
        return repr(e)
    return None


# An empty object: a whole read gives 200 and no bytes; every range is refused with 416.
s3.put_object(Bucket=bucket, Key="empty/_usage", Body=b"")
whole = s3.get_object(Bucket=bucket, Key="empty/_usage")
check(whole["ResponseMetadata"]["HTTPStatusCode"] == 200, "a whole read of an empty object: %r" % whole)
check(whole["Body"].read() == b"", "a whole read of an empty object sent bytes")
for rng in ("bytes=0-63", "bytes=0-0", "bytes=0-"):
    got = refused(lambda: s3.get_object(Bucket=bucket, Key="empty/_usage", Range=rng)["Body"].read())
    check(got == (416, "InvalidRange"), "%s of an empty object answered %r" % (rng, got))
# A range that starts past the end of a non-empty object is refused the same way; one that only
# ends past it gives the bytes there are, and bytes=0-0 gives the first byte alone.
s3.put_object(Bucket=bucket, Key="empty/three", Body=b"abc")
got = refused(lambda: s3.get_object(Bucket=bucket, Key="empty/three", Range="bytes=3-9")["Body"].read())
check(got == (416, "InvalidRange"), "bytes=3-9 of a 3-byte object answered %r" % (got,))
for rng, want in (("bytes=1-9", b"bc"), ("bytes=0-0", b"a")):
    part = s3.get_object(Bucket=bucket, Key="empty/three", Range=rng)
    body = part["Body"].read()
    check(part["ResponseMetadata"]["HTTPStatusCode"] == 206 and body == want,
          "%s of a 3-byte object: %r" % (rng, body))

# The churn: each worker copies its source into a folder it shares with one other worker, under
# a name of its own, and deletes the copy again, so the folder empties (and goes) and fills (and
# comes back) all the time. Every answer must be a success, and every copy left at the end must
# be whole.
source = bytes(range(256)) * 64  # 16 KiB
for w in range(WORKERS):
    s3.put_object(Bucket=bucket, Key="src%d/data" % w, Body=source)


def churn(w):
    c = client()
    errors = []
    for r in range(ROUNDS):
        key = "churn/%d/c%d-%d" % (w // 2, w, r)
        for what, call in (
                ("copy", lambda: c.copy_object(Bucket=bucket, Key=key,
                                               CopySource={"Bucket": bucket, "Key": "src%d/data" % w})),
                ("delete", lambda: c.delete_object(Bucket=bucket, Key=key))):
            got = refused(call)
            if got is not None:
                errors.append("%s %s: %r" % (what, key, got))
    # The last copy stays: it must read back whole.
    key = "churn/%d/kept%d" % (w // 2, w)
    got = refused(lambda: c.copy_object(Bucket=bucket, Key=key,
                                        CopySource={"Bucket": bucket, "Key": "src%d/data" % w}))
    if got is not None:
        errors.append("copy %s: %r" % (key, got))
    return errors


with ThreadPoolExecutor(WORKERS) as pool:
    for errors in pool.map(churn, range(WORKERS)):
        for e in errors[:5]:
            check(False, e)
        if len(errors) > 5:
            check(False, "and %d more" % (len(errors) - 5))
for w in range(WORKERS):
    key = "churn/%d/kept%d" % (w // 2, w)
    got = []
    failed = refused(lambda: got.append(s3.get_object(Bucket=bucket, Key=key)["Body"].read()))
    check(got == [source], "the copy %s reads back %r, not the source" % (key, failed or len(got[0])))
listed = s3.list_objects_v2(Bucket=bucket, Prefix="churn/").get("Contents", [])
check(sorted(o["Key"] for o in listed) == sorted("churn/%d/kept%d" % (w // 2, w) for w in range(WORKERS)),
      "the folder lists %r" % [o["Key"] for o in listed])

if failures:
    sys.exit(1)
print("s3 test server: ok")

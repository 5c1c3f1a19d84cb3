#!/usr/bin/env bash
# The running daemon and a bucket that goes away: a file is written through SMB (impacket), the
# S3 test server is killed before the file's CLOSE, which fails; GET /status counts the file as
# waiting; the server starts again on the same port and folder, and without a restart of the
# daemon the file reaches the bucket, which awscli reads back byte-identical; the status's last
# backup names it, also after a restart of the daemon.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"

work="$(mktemp -d /var/tmp/brantel-peer.XXXXXX)"
S3PID=""
cleanup() { stop_daemon || true; [ -n "$S3PID" ] && kill "$S3PID" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

start_s3rver "$work/s3" || fail "the S3 server did not start"
s3port="$S3PORT"

control_port="$(free_port)"
start_daemon "$work/root" BRANTEL_R2_ENDPOINT="http://127.0.0.1:$s3port" BRANTEL_R2_BUCKET=brantel-test \
  BRANTEL_R2_ACCESS_KEY="$S3RVER_ACCESS_KEY" BRANTEL_R2_SECRET_KEY="$S3RVER_SECRET_KEY" \
  BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" -- --require-r2
machine="$(ls "$work/root/volumes")"
prefix="tm/$machine"
token="$(cat "$work/root/control-token")"
status() { curl -s -H "X-Brantel-Token: $token" "http://127.0.0.1:$control_port/status"; }

head -c $((3 * 1024 * 1024 + 4321)) /dev/urandom > "$work/band.bin"
# Write the whole file, kill the S3 server, then CLOSE: the CLOSE must fail.
PYTHONPATH="$here/lib" /usr/bin/python3 - "$SMB_PORT" "$SMB_USER" "$SMB_PASSWORD" "$work/band.bin" "$S3PID" \
  > "$work/smb.log" 2>&1 <<'PY' || fail "the SMB client: $(cat "$work/smb.log")"
import os, signal, sys, time
from impacket.smbconnection import SessionError
from smb_session import logged_on
port, user, password, path, s3pid = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
conn = logged_on(port, user, password)
tid = conn.connectTree("BrantelTM")
fid = conn.createFile(tid, "band.bin")
data = open(path, "rb").read()
for at in range(0, len(data), 1 << 20):
    conn.writeFile(tid, fid, data[at:at + (1 << 20)], at)
os.kill(s3pid, signal.SIGKILL)
time.sleep(0.5)
try:
    conn.closeFile(tid, fid)
except SessionError as e:
    print("close refused:", e)
else:
    sys.exit("the CLOSE succeeded with the bucket away")
PY
{ wait "$S3PID"; } 2>/dev/null || true
s="$(status)"
echo "$s" | grep -q '"waiting_files":1,' || fail "the status does not count the waiting file: $s"
echo "$s" | grep -q "\"waiting_bytes\":$((3 * 1024 * 1024 + 4321))" || fail "waiting bytes: $s"

# The bucket comes back; the daemon commits the file by itself within a bounded time.
start_s3rver "$work/s3" "$s3port" || fail "the S3 server did not start again"
for _ in $(seq 1 120); do
  status | grep -q '"waiting_files":0,' && break
  sleep 1
done
s="$(status)"
echo "$s" | grep -q '"waiting_files":0,"waiting_bytes":0' || fail "the file still waits: $s"
aws_ s3 cp "s3://brantel-test/$prefix/band.bin" "$work/from-bucket" >/dev/null || fail "awscli get"
cmp -s "$work/band.bin" "$work/from-bucket" || fail "the object in the bucket differs"
log="$(ls "$work/root/logs/"brantel.log.* | head -1)"
grep -q "after an earlier failure" "$log" || fail "the retry's commit was not logged"

# The last backup is that file, and a restart of the daemon still reports it.
sleep 1.5
last="$(status | grep -o '"last_backup":{[^}]*}')" || fail "no last backup: $(status)"
echo "$last" | grep -q "\"bytes\":$((3 * 1024 * 1024 + 4321))" || fail "last backup: $last"
stop_daemon || fail "the daemon did not drain cleanly"
control_port="$(free_port)"
start_daemon "$work/root" BRANTEL_R2_ENDPOINT="http://127.0.0.1:$s3port" BRANTEL_R2_BUCKET=brantel-test \
  BRANTEL_R2_ACCESS_KEY="$S3RVER_ACCESS_KEY" BRANTEL_R2_SECRET_KEY="$S3RVER_SECRET_KEY" \
  BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" -- --require-r2
for _ in $(seq 1 50); do status | grep -q '"version"' && break; sleep 0.1; done
[ "$(status | grep -o '"last_backup":{[^}]*}')" = "$last" ] || fail "after a restart: $(status)"

stop_daemon || fail "the daemon did not drain cleanly"
echo "commit retry: ok"

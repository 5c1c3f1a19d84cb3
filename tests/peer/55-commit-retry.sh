#!/usr/bin/env bash
# The running daemon and a bucket that goes away: a file is written through SMB (impacket), the
# S3 test server is killed before the file's CLOSE, which fails; GET /status counts the file as
# waiting; the server starts again on the same port and folder, and without a restart of the
# daemon the file reaches the bucket, which awscli reads back byte-identical; the status's last
# backup names it, also after a restart of the daemon. Throughout, the status's "connection" and
# the destination's "connected" follow the bucket: connected once the start has reached it,
# unreachable once the CLOSE failed, connected once the retry committed; a daemon started with the bucket away says unreachable until a
# commit or the durability check reaches the bucket, and a failed check says unreachable again;
# with the bucket stopped or frozen before a new file, the file's first write finds it away; eight
# puts cut off by the bucket's death leave the usage counter equal to what the bucket holds once
# the retry committed them.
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

control_port="$(free_port)"
start_daemon "$work/root" BRANTEL_R2_ENDPOINT="http://127.0.0.1:$s3port" BRANTEL_R2_BUCKET=brantel-test \
  BRANTEL_R2_ACCESS_KEY="$S3RVER_ACCESS_KEY" BRANTEL_R2_SECRET_KEY="$S3RVER_SECRET_KEY" \
  BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" -- --require-r2
machine="$(ls "$work/root/volumes")"
prefix="tm/$machine"
token="$(cat "$work/root/control-token")"
status() { curl -s -H "X-Brantel-Token: $token" "http://127.0.0.1:$control_port/status"; }
destinations() { curl -s -H "X-Brantel-Token: $token" "http://127.0.0.1:$control_port/destinations"; }
verify() { curl -s -X POST -H "X-Brantel-Token: $token" "http://127.0.0.1:$control_port/destinations/brantel-test-tm/verify"; }
# bucket_state WORD: the status says "connection":WORD and the destination's "connected" agrees.
bucket_state() {
  local want=false s d
  [ "$1" = connected ] && want=true
  s="$(status)"; d="$(destinations)"
  echo "$s" | grep -q "\"connection\":\"$1\"" || fail "$2: the status does not say $1: $s"
  echo "$d" | grep -q "\"connected\":$want" || fail "$2: the destination does not say connected $want: $d"
}
# state_is WORD: the status says "connection":WORD and the destination's "connected" agrees.
state_is() {
  local want=false
  [ "$1" = connected ] && want=true
  status | grep -q "\"connection\":\"$1\"" && destinations | grep -q "\"connected\":$want"
}
# await_state WORD WHAT: waits until both reports say WORD; a start, a retry or a bucket call that
# has not answered yet takes its time on a busy machine, so only a state that never comes fails.
await_state() {
  wait_for "$PEER_WAIT_SECONDS" state_is "$1" \
    || fail "$2: the state did not come to say $1 within $PEER_WAIT_SECONDS s: $(status) $(destinations)"
}
status_answers() { status | grep -q '"version"'; }
# The bucket's part of the start runs behind the listener: connected once it has answered.
await_state connected "at start with the bucket up"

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
# Gone (or a zombie, its sockets closed) before the CLOSE begins.
def ended():
    try:
        return open("/proc/%d/stat" % s3pid).read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True
while not ended():
    time.sleep(0.05)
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
bucket_state unreachable "after the CLOSE failed"

# The bucket comes back; the daemon commits the file by itself.
start_s3rver "$work/s3" "$s3port" || fail "the S3 server did not start again"
none_waits() { status | grep -q '"waiting_files":0,'; }
wait_for "$PEER_WAIT_SECONDS" none_waits || true
s="$(status)"
echo "$s" | grep -q '"waiting_files":0,"waiting_bytes":0' || fail "the file still waits: $s"
aws_ s3 cp "s3://brantel-test/$prefix/band.bin" "$work/from-bucket" >/dev/null || fail "awscli get"
cmp -s "$work/band.bin" "$work/from-bucket" || fail "the object in the bucket differs"
log="$(ls "$work/root/logs/"brantel.log.* | head -1)"
grep -q "after an earlier failure" "$log" || fail "the retry's commit was not logged"
await_state connected "after the retry committed"

# The last backup is that file, and a restart of the daemon still reports it.
last_backup_is_the_file() {
  status | grep -o '"last_backup":{[^}]*}' | grep -q "\"bytes\":$((3 * 1024 * 1024 + 4321))"
}
wait_for "$PEER_WAIT_SECONDS" last_backup_is_the_file || true
last="$(status | grep -o '"last_backup":{[^}]*}')" || fail "no last backup: $(status)"
echo "$last" | grep -q "\"bytes\":$((3 * 1024 * 1024 + 4321))" || fail "last backup: $last"
stop_daemon || fail "the daemon did not drain cleanly"
control_port="$(free_port)"
start_daemon "$work/root" BRANTEL_R2_ENDPOINT="http://127.0.0.1:$s3port" BRANTEL_R2_BUCKET=brantel-test \
  BRANTEL_R2_ACCESS_KEY="$S3RVER_ACCESS_KEY" BRANTEL_R2_SECRET_KEY="$S3RVER_SECRET_KEY" \
  BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" -- --require-r2
wait_for "$PEER_WAIT_SECONDS" status_answers || fail "the control interface did not answer after a restart"
[ "$(status | grep -o '"last_backup":{[^}]*}')" = "$last" ] || fail "after a restart: $(status)"

stop_daemon || fail "the daemon did not drain cleanly"

# Started with the bucket away: unreachable, until a commit reaches it again.
kill "$S3PID"; { wait "$S3PID"; } 2>/dev/null || true
control_port="$(free_port)"
start_daemon "$work/root" BRANTEL_R2_ENDPOINT="http://127.0.0.1:$s3port" BRANTEL_R2_BUCKET=brantel-test \
  BRANTEL_R2_ACCESS_KEY="$S3RVER_ACCESS_KEY" BRANTEL_R2_SECRET_KEY="$S3RVER_SECRET_KEY" \
  BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" -- --require-r2
await_state unreachable "started with the bucket away"
start_s3rver "$work/s3" "$s3port" || fail "the S3 server did not start again"
head -c 100000 /dev/urandom > "$work/small.bin"
out="$(cd "$work" && smb -c 'put small.bin small.bin' 2>&1)" || fail "smbclient put: $out"
await_state connected "after a commit with the bucket back"
# The durability check says so too, both ways.
kill "$S3PID"; { wait "$S3PID"; } 2>/dev/null || true
v="$(verify)"
echo "$v" | grep -q '"error"' || fail "the check passed with the bucket away: $v"
bucket_state unreachable "after a failed durability check"
start_s3rver "$work/s3" "$s3port" || fail "the S3 server did not start again"
v="$(verify)"
echo "$v" | grep -q '"ok":true' || fail "the check failed with the bucket back: $v"
await_state connected "after a passed durability check"

# A new file with the bucket away: it is written locally, and its commit's multipart start is the
# first bucket call. Stopped (connections refused) and frozen (connections taken, never
# answered): the state comes to say unreachable and the log says why; once the bucket is back,
# the file's commit says connected again.
# put_back NAME: puts small.bin as NAME, and awscli reads it back from the bucket byte-identical.
put_back() {
  local out
  out="$(cd "$work" && smb -c "put small.bin $1" 2>&1)" || fail "smbclient put $1: $out"
  aws_ s3 cp "s3://brantel-test/$prefix/$1" "$work/$1.back" >/dev/null || fail "awscli get $1"
  cmp -s "$work/small.bin" "$work/$1.back" || fail "the object $1 differs"
}
logged() { cat "$work/root/logs/"brantel.log.* | grep -c -F -- "$1" || true; }
calls_before="$(logged "bucket call failed")"
away_before="$(logged "brantel: the bucket stopped answering")"

kill "$S3PID"; { wait "$S3PID"; } 2>/dev/null || true
out="$(cd "$work" && smb -c 'put small.bin stopped.bin' 2>&1)" && fail "a put with the bucket stopped succeeded: $out"
echo "$out" | grep -q NT_STATUS_IO_DEVICE_ERROR || fail "a put with the bucket stopped: $out"
await_state unreachable "a new file with the bucket stopped"
grep -q "bucket call failed call=CreateMultipartUpload key=$prefix/stopped.bin error=" "$work/root/logs/"brantel.log.* \
  || fail "the failed multipart start was not logged: $(grep -F "bucket call" "$work/root/logs/"brantel.log.*)"
start_s3rver "$work/s3" "$s3port" || fail "the S3 server did not start again"
put_back stopped.bin
await_state connected "after the new file committed with the bucket back"

kill -STOP "$S3PID"
(cd "$work" && smb -c 'put small.bin frozen.bin' > "$work/frozen.out" 2>&1) &
frozen_put=$!
await_state unreachable "a new file with the bucket frozen"
away_logged() { [ "$(logged "brantel: the bucket stopped answering")" -gt "$away_before" ]; }
wait_for "$PEER_WAIT_SECONDS" away_logged \
  || fail "the frozen bucket was not logged: $(tail -5 "$work/root/logs/"brantel.log.*)"
kill -CONT "$S3PID"
wait "$frozen_put" || true
put_back frozen.bin
await_state connected "after the new file committed with the bucket thawed"
[ "$(logged "bucket call failed")" -gt "$calls_before" ] || fail "no bucket call failure was logged"

# Eight puts at once, the bucket killed once each is under way (its first MiB in the share) and
# back 6 s later: the clients are cut off, the retry commits what each file holds, and once
# nothing waits the usage counter holds every byte the bucket holds, however it got there.
used_bytes() { destinations | grep -o '"used_bytes":[0-9]*' | cut -d: -f2; }
bucket_bytes() {
  aws_ s3api list-objects-v2 --bucket brantel-test --prefix "$prefix/" --query 'Contents[].[Key,Size]' \
    --output text | awk -v usage="$prefix/_usage" '$1 != usage { sum += $2 } END { print sum + 0 }'
}
for i in $(seq 8); do head -c $((16 << 20)) /dev/urandom > "$work/u$i"; done
puts=()
for i in $(seq 8); do
  (cd "$work" && smb -c "put u$i u$i" > "$work/u$i.out" 2>&1) &
  puts+=($!)
done
share="$work/root/volumes/$machine/$SMB_USER"
under_way() {
  for i in $(seq 8); do [ "$(stat -c %s "$share/u$i" 2>/dev/null || echo 0)" -ge $((1 << 20)) ] || return 1; done
}
wait_for "$PEER_WAIT_SECONDS" under_way || fail "the puts did not start: $(cat "$work"/u*.out)"
kill -9 "$S3PID"; { wait "$S3PID"; } 2>/dev/null || true
sleep 6
start_s3rver "$work/s3" "$s3port" || fail "the S3 server did not start again"
for p in "${puts[@]}"; do wait "$p" || true; done
nothing_waits() { status | grep -q '"waiting_files":0,"waiting_bytes":0'; }
wait_for 180 nothing_waits || fail "files still wait: $(status)"
used="$(used_bytes)"; held="$(bucket_bytes)"
[ "$used" = "$held" ] || fail "the usage counter says $used bytes, the bucket holds $held: $(cat "$work"/u*.out | sort | uniq -c)"

stop_daemon || fail "the daemon did not drain cleanly"
echo "commit retry: ok"

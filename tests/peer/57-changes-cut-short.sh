#!/usr/bin/env bash
# Changes of names cut short by a kill, with the share backed by a bucket (the S3 test server),
# through impacket. A change is finished exactly once the bucket answers, never dropped, never
# written over newer bytes, and one the bucket refuses keeps no other waiting:
# - a rename waits for the stopped bucket, the daemon is killed, starts with the bucket away, and
#   clients make the old name again (two sessions, two spellings): that waits with the rename's
#   names, and once the bucket is back the renamed file reads its bytes in either spelling and its
#   object has moved;
# - a folder of 120 files is renamed, the daemon killed as the new name appears and started with
#   the bucket away; as the bucket comes back three files of the folder are deleted and made anew
#   at once: they keep their new bytes, in the share and in the bucket;
# - a delete the bucket refuses for good (a name the test server cannot hold) stays written down,
#   while a delete and a failed commit made with the bucket away are carried out once it is back.
# After each, the share's files, the bucket's objects and the usage counter agree.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"

begin_bucket_peers
s3port="$S3PORT"
fail() { echo "FAIL: $*"; exit 1; }
start() { start_bucket_daemon "$work/root" BRANTEL_NAME_WAIT_MS=3000; }
intents() { ls "$work/root/r2/intents" 2>/dev/null | wc -l; }
none_left() { [ "$(intents)" -eq 0 ]; }
# kill_daemon: SIGKILL, as a crash ends it.
kill_daemon() {
  kill -9 "$DAEMON_PID"
  wait "$DAEMON_PID" 2>/dev/null || true
  DAEMON_PID=""
}
# bucket_away: the S3 server ends (its folder kept).
bucket_away() {
  kill -CONT "$S3PID" 2>/dev/null || true
  kill -9 "$S3PID" 2>/dev/null || true
  { wait "$S3PID"; } 2>/dev/null || true
}
bucket_back() { start_s3rver "$work/s3" "$s3port" || fail "the S3 server did not start again"; }
log_tail() { tail -5 "$work/root/logs/"brantel.log.* 2>/dev/null; }

start
parts="${*:-rename folder refuse}"
part() { case " $parts " in *" $1 "*) return 0 ;; esac; return 1; }

# A rename cut short, and its old name made again before the bucket follows.
if part rename; then
  bucket_steps sk-put || fail "the first file"
  kill -STOP "$S3PID"
  bucket_steps sk-rename > "$work/sk.out" 2>&1 &
  renaming=$!
  moved() { [ -e "$SHARE/sk_y" ] && [ "$(intents)" -eq 1 ]; }
  wait_for 20 moved || fail "the rename did not begin: $(cat "$work/sk.out")"
  kill_daemon
  wait "$renaming" 2>/dev/null || true
  bucket_away
  start
  [ "$(intents)" -eq 1 ] || fail "the rename was not kept for the bucket: $(intents) left"
  bucket_steps sk-again || fail "the old name made again while the rename waits"
  bucket_back
  wait_for 120 none_left || fail "the rename was not finished once the bucket came back: $(log_tail)"
  bucket_steps sk-after || fail "after the rename finished"
fi

# A folder rename cut short, and files of the new folder made anew as the bucket comes back.
if part folder; then
  bucket_steps fold-put || fail "the folder"
  bucket_steps fold-rename > "$work/fold.out" 2>&1 &
  renaming=$!
  appeared() { [ -d "$SHARE/E" ]; }
  wait_for 20 appeared || fail "the folder was not renamed: $(cat "$work/fold.out")"
  kill_daemon
  wait "$renaming" 2>/dev/null || true
  echo "folder objects copied at the kill: $(aws_ s3 ls "s3://brantel-test/$PREFIX/E/" 2>/dev/null | wc -l) of 120"
  bucket_away
  start
  # Long enough away for the retries' pause to have grown.
  sleep 15
  bucket_back
  bucket_steps fold-renew || fail "making files of the moved folder anew"
  wait_for 120 none_left || fail "the folder rename was not finished: $(log_tail)"
  bucket_steps fold-after || fail "after the folder rename finished"
fi

# A change the bucket refuses holds back no other.
if part refuse; then
  bucket_steps refuse || fail "the refused change"
  { wait "$S3PID"; } 2>/dev/null || true
  sleep 3
  bucket_back
  token="$(cat "$work/root/control-token")"
  carried_out() {
    [ "$(intents)" -eq 1 ] &&
      curl -s -H "X-Brantel-Token: $token" "http://127.0.0.1:$CONTROL_PORT/status" | grep -q '"waiting_files":0,'
  }
  wait_for 120 carried_out || fail "the changes beside a refused one waited: $(intents) left, $(log_tail)"
  bucket_steps refuse-after || fail "beside the refused change"
  grep -q "refuses a change of names" "$work/root/logs/"brantel.log.* || fail "the refused change is not named in the log"
fi

stop_daemon || fail "the daemon did not drain cleanly"
echo "changes cut short: ok"

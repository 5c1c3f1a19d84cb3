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
# - the daemon killed with files left open and a rename waiting, and started with the bucket
#   stopped (it takes connections and never answers): it listens, logs on, lists and reads and
#   writes local bytes at once; once the bucket answers, the files left open are committed (one
#   written again meanwhile, with its new bytes) and the rename is finished;
# - the usage counter left wrong by a crash (its file, or its file and object, off either way) is
#   counted again at the next start.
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
recounts() { cat "$work/root/logs/"brantel.log.* 2>/dev/null | grep -c "usage counter was counted again" || true; }

start
parts="${*:-rename folder refuse stalled counter}"
part() { case " $parts " in *" $1 "*) return 0 ;; esac; return 1; }

# A rename cut short, and its old name made again before the bucket follows.
if part rename; then
  bucket_steps sk-put || fail "the first file"
  kill -STOP "$S3PID"
  bucket_steps sk-rename > "$work/sk.out" 2>&1 &
  renaming=$!
  moved() { [ -e "$SHARE/sk_y" ] && [ "$(intents)" -eq 1 ]; }
  wait_for "$PEER_WAIT_SECONDS" moved || fail "the rename did not begin: $(cat "$work/sk.out")"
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
  wait_for "$PEER_WAIT_SECONDS" appeared || fail "the folder was not renamed: $(cat "$work/fold.out")"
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
  # The refused file's 1000 bytes were written locally (a new file waits for no bucket): they stay
  # counted until its refused removal is carried out, in this part and the next ones.
  export REFUSED_BYTES=1000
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

# A start with the bucket stopped: the share serves at once, the bucket's part follows it.
if part stalled; then
  # A change the bucket refuses for good (the part above) stays written down.
  had="$(intents)"
  bucket_steps ss-put || fail "the files of a stalled start"
  bucket_steps ss-leave > "$work/ss-leave.out" 2>&1 &
  leaving=$!
  left() { grep -q "left open" "$work/ss-leave.out"; }
  wait_for "$PEER_WAIT_SECONDS" left || fail "the files were not left open: $(cat "$work/ss-leave.out")"
  kill -STOP "$S3PID"
  bucket_steps ss-rename > "$work/ss-rename.out" 2>&1 &
  renaming=$!
  moved() { [ -e "$SHARE/ss_y" ] && [ "$(intents)" -eq $((had + 1)) ]; }
  wait_for "$PEER_WAIT_SECONDS" moved || fail "the rename did not begin: $(cat "$work/ss-rename.out")"
  kill_daemon
  kill "$leaving" "$renaming" 2>/dev/null || true
  wait "$leaving" "$renaming" 2>/dev/null || true
  # Started while the bucket stays stopped: start_daemon waits for the listener (10 s at most).
  before="$(recounts)"
  start || fail "the daemon did not listen with the bucket stopped"
  # The step resumes the bucket once it has read and written.
  bucket_steps ss-stalled || fail "serving with the bucket stopped"
  token="$(cat "$work/root/control-token")"
  settled() {
    [ "$(intents)" -eq "$had" ] && [ "$(recounts)" -gt "$before" ] &&
      curl -s -H "X-Brantel-Token: $token" "http://127.0.0.1:$CONTROL_PORT/status" | grep -q '"waiting_files":0,'
  }
  wait_for 240 settled || fail "the bucket's part of the start did not finish: $(intents) left, $(log_tail)"
  bucket_steps ss-after || fail "after the bucket's part of the start"
fi

# The counter left wrong by a crash is counted again at the next start.
if part counter; then
  usage="$work/root/r2/usage.txt"
  counted() { sed -n 's/^used_bytes=//p' "$usage"; }
  for off in 94208 -4096; do
    bucket_steps agree || fail "before the crash"
    kill_daemon
    right="$(counted)"
    wrong=$((right + off))
    echo "used_bytes=$wrong" > "$usage"
    # Below the truth, the bucket's own copy is made as wrong, so neither raises the other.
    if [ "$off" -lt 0 ]; then
      printf 'used_bytes=%s\n' "$wrong" > "$work/usage-object"
      aws_ s3 cp "$work/usage-object" "s3://brantel-test/$PREFIX/_usage" >/dev/null || fail "the usage object"
    fi
    before="$(recounts)"
    start
    recounted() { [ "$(recounts)" -gt "$before" ]; }
    wait_for "$PEER_WAIT_SECONDS" recounted || fail "the counter was not counted again after a crash: $(log_tail)"
    bucket_steps agree || fail "the counter after a crash left it off by $off"
  done
fi

stop_daemon || fail "the daemon did not drain cleanly"
echo "changes cut short: ok"

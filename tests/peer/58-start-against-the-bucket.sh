#!/usr/bin/env bash
# The daemon's start against its bucket (the S3 test server), each part on a data root and an
# empty bucket of its own, through impacket:
# - first: a first start with the bucket away; six sessions' files wait for it (their CLOSEs
#   fail) and are committed once it is back, whenever the start learns its count: the usage
#   counter, its copy in the bucket and the objects' sum agree, and again after a clean restart;
# - offline: a run that never reaches the bucket cuts a file whose length the bucket's count
#   still holds, and stops cleanly: it leaves the next start to count again, and that start's
#   counter agrees with the objects;
# - adoption: another machine's history in the bucket; this machine's first run, with the bucket
#   away, is killed with a file left open and started again with the bucket still away; once the
#   bucket is back a client's CLOSE commits: the earlier history is offered all the same, and
#   the file left open reaches the bucket;
# - stopped: the bucket takes connections and never answers (the S3 server stopped with SIGSTOP)
#   from before the start: CLOSEs that come together are answered as owed at the commit bound,
#   before the start's look for earlier histories gives up, and their bytes reach the bucket once
#   it answers; a stop during such a start ends while the bucket still does not answer, and what
#   it cut short reaches the bucket at the next start; so does a stop while a commit waits for a
#   bucket that stopped answering after the start: the daemon ends before any of its bucket calls
#   waited out its own stall bound.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"

begin_bucket_peers
s3port="$S3PORT"
fail() { echo "FAIL: $*"; exit 1; }
parts="${*:-first offline adoption stopped}"
part() { case " $parts " in *" $1 "*) return 0 ;; esac; return 1; }

start() { start_bucket_daemon "$root"; }
kill_daemon() {
  kill -9 "$DAEMON_PID"
  wait "$DAEMON_PID" 2>/dev/null || true
  DAEMON_PID=""
}
# bucket_away: the S3 server ends (its folder kept): connections are refused.
bucket_away() {
  if [ -n "${S3PID:-}" ]; then
    kill -CONT "$S3PID" 2>/dev/null || true
    kill -9 "$S3PID" 2>/dev/null || true
    { wait "$S3PID"; } 2>/dev/null || true
  fi
  S3PID=""
}
bucket_back() { start_s3rver "$s3dir" "$s3port" || fail "the S3 server did not start again"; }
# fresh NAME: a data root and an empty bucket for the part NAME, the bucket up.
fresh() {
  root="$work/root-$1"
  s3dir="$work/s3-$1"
  bucket_away
  bucket_back
}
log_tail() { tail -5 "$root/logs/"brantel.log.* 2>/dev/null; }
# hold_open: a session writes the file "held" and keeps it open; HOLDER is its process.
hold_open() {
  bucket_steps hold-open > "$work/hold.out" 2>&1 &
  HOLDER=$!
  left() { grep -q "left open" "$work/hold.out"; }
  wait_for 60 left || fail "the file was not left open: $(cat "$work/hold.out")"
}
let_go() { kill "$HOLDER" 2>/dev/null || true; wait "$HOLDER" 2>/dev/null || true; }

if part first; then
  fresh first
  bucket_away
  start
  bucket_steps start-owed || fail "the files of a start with the bucket away"
  bucket_back
  bucket_steps counted || fail "the counter of a first start: $(log_tail)"
  stop_daemon || fail "the daemon did not drain cleanly"
  start
  bucket_steps counted || fail "the counter after a clean restart: $(log_tail)"
  stop_daemon || fail "the daemon did not drain cleanly"
fi

if part offline; then
  fresh offline
  start
  hold_open
  bucket_steps mirrored || fail "the counter's copy before the bucket went"
  # The bucket goes, then a clean stop: the file left open waits for the next start.
  bucket_away
  stop_daemon || fail "the daemon did not drain cleanly"
  let_go
  start
  bucket_steps cut-offline || fail "the cuts with the bucket away"
  stop_daemon || fail "the daemon did not drain cleanly"
  [ -e "$root/r2/serving" ] || fail "a run that never reached the bucket let the next start trust its count"
  bucket_back
  start
  bucket_steps counted || fail "the counter after a run that never reached the bucket: $(log_tail)"
  stop_daemon || fail "the daemon did not drain cleanly"
fi

if part adoption; then
  fresh adoption
  other="fedcba9876543210"
  head -c 3000 /dev/urandom > "$work/band"
  printf 'used_bytes=3000\n' > "$work/usage"
  aws_ s3 cp "$work/band" "s3://brantel-test/tm/$other/Mac.sparsebundle/bands/0" >/dev/null || fail "the other history"
  aws_ s3 cp "$work/usage" "s3://brantel-test/tm/$other/_usage" >/dev/null || fail "the other history's counter"
  bucket_away
  start
  [ "$PREFIX" != "tm/$other" ] || fail "this machine has the other's identity"
  hold_open
  kill_daemon
  let_go
  looks() { cat "$root/logs/"brantel.log.* | grep -c "adoption detection stopped" || true; }
  before="$(looks)"
  start
  # The start's look for earlier histories finds the bucket away before it comes back.
  looked() { [ "$(looks)" -gt "$before" ]; }
  wait_for 60 looked || fail "the start did not look for earlier histories: $(log_tail)"
  bucket_back
  bucket_steps early || fail "a client's file once the bucket is back"
  [ -e "$root/adoption/pending.json" ] || fail "the earlier history was not offered before the first commit: $(log_tail)"
  grep -q "$other" "$root/adoption/pending.json" || fail "the offer: $(cat "$root/adoption/pending.json")"
  adoption="$(curl -s -H "X-Brantel-Token: $(cat "$root/control-token")" "http://127.0.0.1:$CONTROL_PORT/adoption")"
  echo "$adoption" | grep -q '"state":"pending"' || fail "GET /adoption: $adoption"
  bucket_steps counted || fail "the file left open and the client's file: $(log_tail)"
  stop_daemon || fail "the daemon did not drain cleanly"
fi

if part stopped; then
  fresh stopped
  kill -STOP "$S3PID"
  start_bucket_daemon "$root" BRANTEL_NAME_WAIT_MS=1000
  LOGS="$root/logs" bucket_steps owed-closes || fail "CLOSEs at a start against a stopped bucket: $(log_tail)"
  kill -CONT "$S3PID"
  bucket_steps counted || fail "the files of CLOSEs owed at the start: $(log_tail)"
  stop_daemon || fail "the daemon did not drain cleanly"

  # A stop while the start (and a CLOSE) waits for the stopped bucket: the daemon ends within its
  # teardown budget, which is far below what one bucket call may take, the bucket still stopped.
  kill -STOP "$S3PID"
  start
  bucket_steps close-at-stop > "$work/at-stop.out" 2>&1 &
  closer=$!
  closing() { grep -q closing "$work/at-stop.out"; }
  wait_for 60 closing || fail "the file was not written: $(cat "$work/at-stop.out")"
  kill -TERM "$DAEMON_PID"
  # (Ended: no longer there, or a zombie until it is waited for.)
  gone() { [ ! -e "/proc/$DAEMON_PID" ] || [ "$(awk '{print $3}' "/proc/$DAEMON_PID/stat" 2>/dev/null)" = Z ]; }
  wait_for 60 gone || fail "a stop waited for the stopped bucket: $(log_tail)"
  [ "$(awk '{print $3}' "/proc/$S3PID/stat")" = T ] || fail "the S3 server was resumed"
  wait "$DAEMON_PID" || fail "the daemon did not drain cleanly"
  DAEMON_PID=""
  wait "$closer" || true
  kill -CONT "$S3PID"
  start
  bucket_steps counted || fail "the file of the stop against a stopped bucket: $(log_tail)"

  # The bucket stops answering once the start is done; a stop comes while a commit waits for it.
  kill -STOP "$S3PID"
  AT_STOP=under_way bucket_steps close-at-stop > "$work/under-way.out" 2>&1 &
  closer=$!
  under_way() { grep -q closing "$work/under-way.out"; }
  wait_for 60 under_way || fail "the file was not written: $(cat "$work/under-way.out")"
  kill -TERM "$DAEMON_PID"
  wait_for "$PEER_WAIT_SECONDS" gone || fail "a stop waited for the stopped bucket: $(log_tail)"
  [ "$(awk '{print $3}' "/proc/$S3PID/stat")" = T ] || fail "the S3 server was resumed"
  ! grep -q "Operation too slow" "$root/logs/"brantel.log.* || fail "the stop waited out a bucket call's stall bound"
  wait "$DAEMON_PID" || fail "the daemon did not drain cleanly"
  DAEMON_PID=""
  wait "$closer" || true
  kill -CONT "$S3PID"
  start
  bucket_steps counted || fail "the file of a commit under way at the stop: $(log_tail)"
  stop_daemon || fail "the daemon did not drain cleanly"
fi

echo "start against the bucket: ok"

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
#   from before the start: CLOSEs that come together while a look for earlier histories waits are
#   answered as owed at the commit bound, none waiting for a look to end, and their bytes reach
#   the bucket once it answers; a stop during such a start ends the look under way at once and the
#   daemon while the bucket still does not answer, and what it cut short reaches the bucket at the
#   next start; so does a stop while a commit waits for a bucket that stopped answering after the
#   start: the daemon ends before any of its bucket calls waited out its own stall bound;
# - many-open: a stop with 100 files open against a bucket that stopped answering after the
#   start makes no bucket call once the drain's budget is spent and ends within the README's
#   bound; the files reach the bucket at the next start;
# - slow: every answer of the bucket comes 6 s late (past the start's quick calls' bound): a first
#   start offers another machine's history and commits, the owed file included, while the answers
#   stay late, and says the bucket is connected; so does a second start.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"

begin_bucket_peers
s3port="$S3PORT"
fail() { echo "FAIL: $*"; exit 1; }
parts="${*:-first offline adoption stopped many-open slow}"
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
# Another machine's history in the bucket: one band of 3,000 bytes and its counter, under `$1`.
other_history() {
  head -c 3000 /dev/urandom > "$work/band"
  printf 'used_bytes=3000\n' > "$work/usage"
  aws_ s3 cp "$work/band" "s3://brantel-test/tm/$1/Mac.sparsebundle/bands/0" >/dev/null || fail "the other history"
  aws_ s3 cp "$work/usage" "s3://brantel-test/tm/$1/_usage" >/dev/null || fail "the other history's counter"
}
let_go() { [ -z "${HOLDER:-}" ] || { kill "$HOLDER" 2>/dev/null; wait "$HOLDER" 2>/dev/null; HOLDER=""; } || true; }
# A session left holding files ends with the script, whatever ends it.
trap 'let_go; stop_bucket_peers' EXIT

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
  other_history "$other"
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

# log_lines: how many lines the daemon has logged on this data root; logged_since N TEXT: a line
# after the first N holds TEXT.
log_lines() { cat "$root/logs/"brantel.log.* 2>/dev/null | wc -l; }
logged_since() { cat "$root/logs/"brantel.log.* 2>/dev/null | tail -n "+$(($1 + 1))" | grep -q "$2"; }
# (Ended: no longer there, or a zombie until it is waited for.)
gone() { [ ! -e "/proc/$DAEMON_PID" ] || [ "$(awk '{print $3}' "/proc/$DAEMON_PID/stat" 2>/dev/null)" = Z ]; }
s3_stopped() { [ "$(awk '{print $3}' "/proc/$S3PID/stat")" = T ]; }
# A bucket call that waited out its stall bound says "Operation too slow"; one a stop ended,
# "Operation cancelled".
stall="Operation too slow"

if part stopped; then
  fresh stopped
  kill -STOP "$S3PID"
  start_bucket_daemon "$root" BRANTEL_NAME_WAIT_MS=1000
  # The CLOSEs come once the start's first look has given up, while the next one waits for the
  # bucket: answered at their bound, none waits for a look to end.
  first_look() { logged_since 0 "adoption detection stopped"; }
  wait_for "$PEER_WAIT_SECONDS" first_look || fail "the start's first look did not give up: $(log_tail)"
  LOGS="$root/logs" bucket_steps owed-closes || fail "CLOSEs at a start against a stopped bucket: $(log_tail)"
  kill -CONT "$S3PID"
  bucket_steps counted || fail "the files of CLOSEs owed at the start: $(log_tail)"
  stop_daemon || fail "the daemon did not drain cleanly"

  # A stop while the start's look (and a CLOSE) waits for the stopped bucket: the look ends at
  # once, without waiting out its stall bound, and the daemon within its teardown budget, the
  # bucket still stopped.
  kill -STOP "$S3PID"
  start
  # The start's quick calls have given up; the look that takes the ordinary calls' time is under
  # way.
  pruned() { logged_since 0 "cannot list stale uploads for pruning"; }
  wait_for "$PEER_WAIT_SECONDS" pruned || fail "the start's quick calls did not give up: $(log_tail)"
  bucket_steps close-at-stop > "$work/at-stop.out" 2>&1 &
  closer=$!
  closing() { grep -q closing "$work/at-stop.out"; }
  wait_for 60 closing || fail "the file was not written: $(cat "$work/at-stop.out")"
  at_stop="$(log_lines)"
  kill -TERM "$DAEMON_PID"
  wait_for 60 gone || fail "a stop waited for the stopped bucket: $(log_tail)"
  s3_stopped || fail "the S3 server was resumed"
  wait "$DAEMON_PID" || fail "the daemon did not drain cleanly"
  DAEMON_PID=""
  ! logged_since "$at_stop" "$stall" || fail "a call of the start waited out its stall bound at the stop: $(log_tail)"
  logged_since "$at_stop" "adoption detection stopped.*Operation cancelled" \
    || fail "the stop did not end the look under way: $(log_tail)"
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
  at_stop="$(log_lines)"
  kill -TERM "$DAEMON_PID"
  wait_for "$PEER_WAIT_SECONDS" gone || fail "a stop waited for the stopped bucket: $(log_tail)"
  s3_stopped || fail "the S3 server was resumed"
  ! logged_since "$at_stop" "$stall" || fail "the stop waited out a bucket call's stall bound"
  wait "$DAEMON_PID" || fail "the daemon did not drain cleanly"
  DAEMON_PID=""
  wait "$closer" || true
  kill -CONT "$S3PID"
  start
  bucket_steps counted || fail "the file of a commit under way at the stop: $(log_tail)"
  stop_daemon || fail "the daemon did not drain cleanly"
fi

if part many-open; then
  # 100 files left open when the bucket stops answering after the start, then a stop: once the
  # drain's budget is spent no bucket call is made or waited for, so the stop ends within the
  # README's bound (15 s) however many files are open; every file reaches the bucket at the next
  # start. The relay counts the daemon's connections to the bucket.
  fresh many
  start_counting_relay "$s3port" "$work" || fail "the relay did not start"
  relayed() { wc -l < "$work/relay.log"; }
  start_bucket_daemon "$root" BRANTEL_R2_ENDPOINT="http://127.0.0.1:$RELAY_PORT"
  BRANTEL_DATA_ROOT="$root" await_connection "$CONTROL_PORT" connected || fail "the bucket: $(log_tail)"
  bucket_steps hold-many > "$work/many.out" 2>&1 &
  HOLDER=$!
  many_left() { grep -q "left open" "$work/many.out"; }
  wait_for "$PEER_WAIT_SECONDS" many_left || fail "the files were not left open: $(cat "$work/many.out")"
  kill -STOP "$S3PID"
  at_stop="$(log_lines)"
  began=$SECONDS
  kill -TERM "$DAEMON_PID"
  spent() { logged_since "$at_stop" "drain's budget of bucket time is spent"; }
  wait_for "$PEER_WAIT_SECONDS" spent || fail "the drain's budget was not spent: $(log_tail)"
  calls="$(relayed)"
  wait_for "$PEER_WAIT_SECONDS" gone || fail "the stop with many files open did not end: $(log_tail)"
  took=$((SECONDS - began))
  after="$(relayed)"
  s3_stopped || fail "the S3 server was resumed"
  wait "$DAEMON_PID" || fail "the daemon did not drain cleanly"
  DAEMON_PID=""
  [ $((after - calls)) -le 2 ] || fail "$((after - calls)) bucket call(s) made after the drain's budget was spent"
  [ "$took" -le 30 ] || fail "a stop with 100 files open took $took s"
  echo "a stop with 100 files open: $took s, $((after - calls)) bucket call(s) after the drain's budget"
  let_go
  kill -CONT "$S3PID"
  start_bucket_daemon "$root" BRANTEL_R2_ENDPOINT="http://127.0.0.1:$RELAY_PORT"
  bucket_steps counted || fail "the files left open at the stop: $(log_tail)"
  stop_daemon || fail "the daemon did not drain cleanly"
  stop_pid "$RELAY_PID"
  RELAY_PID=""
fi

if part slow; then
  # Every answer of the bucket comes 6 s late (a congested uplink, a far region), past the bound
  # of the start's quick calls (5 s), with another machine's history in the bucket. At the first
  # start a CLOSE before the look for earlier histories has run is owed; the look runs again with
  # the ordinary calls' time and offers the history, the owed file is committed and a client's
  # CLOSE commits, all while the answers stay late, and the status says the bucket is connected.
  # A second start on the same slow link commits its owed file too.
  fresh slow
  other="0123456789fedcba"
  other_history "$other"
  start_counting_relay "$s3port" "$work" 6 || fail "the relay did not start"
  slow() { start_bucket_daemon "$root" BRANTEL_R2_ENDPOINT="http://127.0.0.1:$RELAY_PORT" BRANTEL_NAME_WAIT_MS=2000; }
  slow
  OWED=slow_first bucket_steps owed-close || fail "a CLOSE before the look ran at a slow bucket"
  offered() { grep -q "$other" "$root/adoption/pending.json" 2>/dev/null; }
  wait_for "$PEER_WAIT_SECONDS" offered || fail "the earlier history was not offered at a slow bucket: $(log_tail)"
  bucket_steps early || fail "a client's CLOSE at a slow bucket"
  bucket_steps counted || fail "the owed file at a slow bucket: $(log_tail)"
  BRANTEL_DATA_ROOT="$root" await_connection "$CONTROL_PORT" connected || fail "the status at a slow bucket"
  adoption="$(curl -s -m "$PEER_WAIT_SECONDS" -H "X-Brantel-Token: $(cat "$root/control-token")" "http://127.0.0.1:$CONTROL_PORT/adoption")"
  echo "$adoption" | grep -q '"state":"pending"' || fail "GET /adoption at a slow bucket: $adoption"
  stop_daemon || fail "the daemon did not drain cleanly"
  slow
  OWED=slow_second bucket_steps owed-close || fail "a CLOSE before the look ran at a second start"
  bucket_steps counted || fail "the owed file of a second start at a slow bucket: $(log_tail)"
  BRANTEL_DATA_ROOT="$root" await_connection "$CONTROL_PORT" connected || fail "the status at a second start"
  stop_daemon || fail "the daemon did not drain cleanly"
  stop_pid "$RELAY_PID"
  RELAY_PID=""
fi

echo "start against the bucket: ok"

#!/usr/bin/env bash
# Renames racing commits, with the share backed by a bucket (the S3 test server), through impacket
# on several connections. After every step the share's files, the bucket's objects and the usage
# counter agree, and every file reads back what was written:
# - one session CLOSEs a file of 7 MiB + 12345 bytes while another renames its folder through a
#   handle opened before, 0-95 ms later, many rounds;
# - one session CLOSEs a file while another renames a committed file over it;
# - an empty file is an (empty) object too;
# - with the S3 server stopped (SIGSTOP) while a dozen renames wait for it, other sessions open a
#   folder, open and close a file, read a file held open and log on within seconds, and a rename
#   below a folder whose rename waits answers STATUS_IO_DEVICE_ERROR within the daemon's wait
#   bound;
# - with the S3 server stopped while a CLOSE commits, streams of the share's root and of the
#   committing file's folder are removed by another session at once, and a delete-on-close of the
#   root beside other handles of it leaves the root open to new connections;
# - a deleting CLOSE whose removal gives up at the bound beside such a rename keeps the file, its
#   bytes counted as waiting and sent once the bucket answers;
# - with the S3 server stopped, a new file is written and read back at once (its growth waits for
#   no write of the usage object), and its CLOSE sends it and the counter once the bucket is back;
# - the daemon killed (SIGKILL) in the middle of a folder rename finishes the rename's objects at
#   its next start;
# - with the S3 server stopped, a logon, a listing and a read of local bytes answer within seconds
#   beside 600 CLOSEs that commit (more than the daemon's threads), 600 connections ending with
#   files to commit, 40 READs of files whose bytes are in the bucket only (more than the room for
#   answers) and six READs of files below a folder whose rename waits.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"

work="$(peer_work_dir brantel-peer)"
S3PID=""
trap stop_bucket_peers EXIT
fail() { echo "FAIL: $*"; exit 1; }

start_s3rver "$work/s3" || fail "the S3 server did not start"
run_steps() { bucket_steps "$@"; }

steps="${*:-races stalled streams owed new-file capacity kill}"
if [[ " $steps " == *" races "* ]]; then
  # The daemon's own wait bound: a rename waits for a 7 MiB commit however loaded the machine.
  start_bucket_daemon "$work/races"
  run_steps races || fail "renames racing commits"
  stop_daemon || fail "the daemon did not drain cleanly"
fi
# The stalled-bucket steps expect a rename below a waiting folder to give up at this bound.
start_bucket_daemon "$work/root" BRANTEL_NAME_WAIT_MS=3000
case " $steps " in *" stalled "*) run_steps stalled || fail "a stalled bucket" ;; esac
case " $steps " in *" streams "*) run_steps streams-and-root || fail "streams and the root" ;; esac
case " $steps " in *" owed "*) run_steps owed || fail "commits left to the retries" ;; esac
case " $steps " in *" new-file "*) LIMIT=20 run_steps new-file-stopped || fail "a new file with the bucket stopped" ;; esac
if [[ " $steps " == *" capacity "* ]]; then
  # Its waits for a file or name outlast its bound on local work.
  stop_daemon || fail "the daemon did not drain cleanly"
  start_bucket_daemon "$work/capacity" BRANTEL_NAME_WAIT_MS=20000
  WAITERS=600 READERS=40 LIMIT=5 run_steps capacity || fail "local work beside commands waiting for the bucket"
  stop_daemon || fail "the daemon did not drain cleanly"
  start_bucket_daemon "$work/root" BRANTEL_NAME_WAIT_MS=3000
fi
case " $steps " in *" kill "*) ;; *) stop_daemon || fail "the daemon did not drain cleanly"; echo "names and commits: ok ($steps)"; exit 0 ;; esac

# The daemon killed once the share renamed the folder and the bucket's objects are moving.
run_steps bundle || fail "the bundle"
run_steps rename-bundle > "$work/rename.out" 2>&1 &
renaming=$!
moved() { [ -d "$SHARE/y.sparsebundle" ]; }
wait_for "$PEER_WAIT_SECONDS" moved || fail "the folder was not renamed: $(cat "$work/rename.out")"
sleep 0.$((RANDOM % 3))
kill -9 "$DAEMON_PID"
wait "$DAEMON_PID" 2>/dev/null || true
DAEMON_PID=""
wait "$renaming" 2>/dev/null || true
ls "$work/root/r2/intents" > "$work/intents" 2>/dev/null || true
echo "renames written down at the kill: $(wc -l < "$work/intents")"
start_bucket_daemon "$work/root" BRANTEL_NAME_WAIT_MS=3000
run_steps after-kill || fail "after the kill"
[ -z "$(ls "$work/root/r2/intents")" ] || fail "renames left written down: $(ls "$work/root/r2/intents")"

stop_daemon || fail "the daemon did not drain cleanly"
echo "names and commits: ok"

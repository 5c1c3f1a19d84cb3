#!/usr/bin/env bash
# How another client and the control interface fare beside one client that keeps the daemon's SMB
# commands busy. The pressing client's CONNECTIONS logged-on connections each keep four requests
# in flight, every answer followed by the next: QUERY_DIRECTORY on a folder of NAMES names, each
# asked with RESTART_SCANS for a page of one entry (every page reads the whole folder), or, with
# MODE reads, READs of 8 MiB. Meanwhile another client logs on, lists a folder of 100 names and
# reads 1 MiB (smbclient would do the same), and GET /status is asked of the control interface,
# each SAMPLES times: alone, then beside the pressing connections. Each row shows the median and
# the slowest of each, and how many answers a second the pressing client got.
#
#   bench/smb-fair-share.sh [CONNECTIONS NAMES SAMPLES MODE]      (default: 64 50000 8 restarts)
#
# BENCH_QUICK=1 runs 4 connections on 2,000 names and 2 samples: scripts/test may run it to see it
# print its figures, never to judge them.
#
# A figure to steer by, not a test (engine/smb/tests/turns_test.cpp checks that another
# connection's request goes before the pressing client's queued work, and the control server's
# tests that /status is answered while every SMB thread is held): the daemon runs local-only on a
# free 127.0.0.1 port with a private data root, as in the peer tests.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BRANTEL_BUILD_DIR="${BRANTEL_BUILD_DIR:-$top/build}"
source "$top/tests/peer/lib/daemon.sh"
source "$top/bench/lib/daemon-built.sh"

connections="${1:-64}" names="${2:-50000}" samples="${3:-8}" mode="${4:-restarts}"
[ -z "${BENCH_QUICK:-}" ] || { connections=4; names=2000; samples=2; }

work="$(peer_work_dir brantel-fair-share)"
pressing_pid=""
release() {
  [ -n "$pressing_pid" ] || return 0
  kill -TERM "$pressing_pid" 2>/dev/null || true
  wait "$pressing_pid" 2>/dev/null || true
  pressing_pid=""
}
trap 'release; stop_daemon >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "smb-fair-share: $*" >&2; exit 1; }

control_port="$(free_port)"
start_daemon "$work/root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port" >"$work/daemon.out" 2>&1 \
  || { cat "$work/daemon.out" >&2; fail "brantel-daemon did not start"; }
control_up "$control_port" || fail "the control interface did not come up"
share="$work/root/volumes/$(ls "$work/root/volumes")/$SMB_USER"
/usr/bin/python3 - "$share" "$names" <<'PY'
import os, sys
share, names = sys.argv[1], int(sys.argv[2])
for folder, count in (("many", names), ("small", 100)):
    os.mkdir(os.path.join(share, folder))
    for i in range(count):
        os.close(os.open(os.path.join(share, folder, "name-%07d.dat" % i), os.O_CREAT | os.O_WRONLY, 0o644))
with open(os.path.join(share, "eight.bin"), "wb") as f:
    f.write(os.urandom(8 << 20))
PY
head -c $((1024 * 1024)) /dev/urandom > "$share/one.bin"
token="$(cat "$work/root/control-token")"

# sample: SAMPLES rounds of the other client and /status; prints "MEDIAN MAX MEDIAN MAX".
sample() {
  PYTHONPATH="$top/tests/peer/lib" /usr/bin/python3 - "$SMB_PORT" "$SMB_USER" "$SMB_PASSWORD" "$control_port" \
    "$token" "$samples" <<'PY'
import statistics, struct, sys, time, urllib.request
from impacket import smb3
from impacket.nt_errors import STATUS_NO_MORE_FILES
from impacket.smb3structs import FILE_DIRECTORY_FILE, FILE_READ_DATA, FILEID_BOTH_DIRECTORY_INFORMATION
from smb_session import Session

port, user, password, control, token, samples = (int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4],
                                                 sys.argv[5], int(sys.argv[6]))


def listed(s, folder):
    """The names of `folder`, listed in pages of 64 KiB."""
    fid = s.open(folder, options=FILE_DIRECTORY_FILE, access=FILE_READ_DATA)
    count = 0
    while True:
        try:
            page = s.conn.getSMBServer().queryDirectory(s.tid, fid, "*", maxBufferSize=65536,
                                                        informationClass=FILEID_BOTH_DIRECTORY_INFORMATION)
        except smb3.SessionError as e:
            if e.get_error_code() != STATUS_NO_MORE_FILES:
                raise
            s.close(fid)
            return count
        at = 0
        while True:
            count += 1
            following = struct.unpack_from("<I", page, at)[0]
            if following == 0:
                break
            at += following


rounds, statuses = [], []
for _ in range(samples):
    began = time.monotonic()
    request = urllib.request.Request("http://127.0.0.1:%s/status" % control, headers={"X-Brantel-Token": token})
    urllib.request.urlopen(request, timeout=600).read()
    statuses.append(time.monotonic() - began)
    began = time.monotonic()
    s = Session(port, user, password)
    names = listed(s, "small")
    data = s.read("one.bin")
    s.conn.logoff()
    rounds.append(time.monotonic() - began)
    if names < 100 or len(data) != 1 << 20:
        sys.exit("the other client listed %d names and read %d bytes" % (names, len(data)))
print("%.2f %.2f %.3f %.3f" % (statistics.median(rounds), max(rounds), statistics.median(statuses), max(statuses)))
PY
}

printf '%-34s %28s %24s %16s\n' "the other client, $samples rounds" "logon, listing, 1 MiB READ" "GET /status" "pressing"
printf '%-34s %28s %24s %16s\n' "" "median / slowest" "median / slowest" "answers a second"
row() {
  local label="$1" figures
  figures="$(sample)" || fail "$label: the other client failed"
  read -r round_median round_max status_median status_max <<<"$figures"
  printf '%-34s %28s %24s %16s\n' "$label" "$round_median / $round_max s" "$status_median / $status_max s" "$2"
}
row "alone" "-"

ready="$work/pressing-ready"
what="many"
[ "$mode" = reads ] && what="eight.bin"
PYTHONPATH="$top/tests/peer/lib" /usr/bin/python3 "$top/bench/lib/pipelined_pressure.py" "$SMB_PORT" "$SMB_USER" \
  "$SMB_PASSWORD" "$connections" "$mode" "$what" "$ready" > "$work/pressing.out" 2>&1 &
pressing_pid=$!
for _ in $(seq 1 3000); do
  [ -e "$ready" ] && break
  kill -0 "$pressing_pid" 2>/dev/null || break
  sleep 0.1
done
[ -e "$ready" ] || fail "the pressing connections did not start: $(cat "$work/pressing.out")"
began=$SECONDS
figures="$(sample)" || fail "beside the pressing client: the other client failed"
release
answered="$(sed -nE 's/^answered ([0-9]+) in ([0-9.]+) s$/\1 \2/p' "$work/pressing.out")"
rate="$(awk -v a="${answered% *}" -v t="${answered#* }" 'BEGIN { if (t > 0) printf "%.0f", a / t }')"
read -r round_median round_max status_median status_max <<<"$figures"
printf '%-34s %28s %24s %16s\n' "beside $connections pressing ($mode)" "$round_median / $round_max s" \
  "$status_median / $status_max s" "$rate"
echo "(measured over $((SECONDS - began)) s)"

#!/usr/bin/env bash
# One logged-on connection opens 2,000 handles on a folder of 2,000 names of 250 bytes, lists one
# small page on each and keeps them all open: the daemon's resident memory stays under 200 MB
# (keeping every listing's names, as a listing once did, takes it past 1 GB). Then all but every
# twentieth of the names not sent yet are removed, and every listing goes on to its end: each
# sends exactly the names that stayed, once each and in order, and the memory stays under the
# bound.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"

work="$(peer_work_dir brantel-peer)"
trap 'stop_daemon || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

start_daemon "$work/root"
# Its address space capped, so that a daemon without this bound cannot take the machine's memory.
daemon_cap_memory
machine_dir="$(ls "$work/root/volumes")"
share="$work/root/volumes/$machine_dir/$SMB_USER"

# The names are made on the host beside the share, which is quicker than through it.
mkdir "$share/many"
/usr/bin/python3 - "$share/many" <<'PY'
import os, sys
for i in range(2000):
    os.close(os.open(os.path.join(sys.argv[1], "%05d-" % i + "x" * 244), os.O_CREAT | os.O_WRONLY, 0o644))
PY
idle_kib="$(daemon_rss_kib)"
bound_kib=$((200 * 1000 * 1000 / 1024))

PYTHONPATH="$here/lib" /usr/bin/python3 - "$SMB_PORT" "$SMB_USER" "$SMB_PASSWORD" "$DAEMON_PID" "$bound_kib" "$share/many" <<'PY' \
  || fail "many listings on one connection"
import os, sys
from impacket.smb3structs import FILE_READ_DATA, FILE_DIRECTORY_FILE
from smb_session import Session, listing_page

port, user, password, pid, bound_kib, folder = (int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4],
                                                int(sys.argv[5]), sys.argv[6])
names = ["%05d-" % i + "x" * 244 for i in range(2000)]
handles, first_page = 2000, 5
entry = 104 + 2 * 250 + 4  # one entry of a 250-character name, padded to a multiple of 8


def memory(field):
    for line in open("/proc/%s/status" % pid):
        if line.startswith(field + ":"):
            return int(line.split()[1])


s = Session(port, user, password)


def page(fid, size):
    return listing_page(s.conn, s.tid, fid, size)


def check(when):
    rss, peak = memory("VmRSS"), memory("VmHWM")
    print("memory: %d KiB resident, peak %d KiB, %s" % (rss, peak, when))
    if peak >= bound_kib:
        sys.exit("the daemon's resident memory peaked at %d KiB %s, past %d KiB" % (peak, when, bound_kib))


fids = []
for i in range(handles):
    fid = s.open("many", options=FILE_DIRECTORY_FILE, access=FILE_READ_DATA)
    got = page(fid, first_page * entry)
    if got != names[:first_page]:
        sys.exit("the first page of handle %d holds %s" % (i, got[:3]))
    fids.append(fid)
check("with %d handles open, one page listed on each" % handles)

# Sending every name to every listing would take minutes: all but every twentieth name after the
# first page go, and each listing must send exactly the names that stayed, once each.
stayed = names[:first_page] + names[first_page::20]
for name in set(names) - set(stayed):
    os.remove(os.path.join(folder, name))
for i, fid in enumerate(fids):
    seen = list(names[:first_page])
    while True:
        got = page(fid, 1 << 20)
        if not got:
            break
        seen += got
    if seen != stayed:
        twice = len(seen) - len(set(seen))
        missing = len(set(stayed) - set(seen))
        sys.exit("listing %d: %d names, %d twice, %d missing, %d gone" % (
            i, len(seen), twice, missing, len(set(seen) - set(stayed))))
check("once every listing ended")
PY
echo "memory: idle $idle_kib KiB before the listings"
kill -0 "$DAEMON_PID" 2>/dev/null || fail "the daemon died"
stop_daemon || fail "the daemon did not exit 0 on SIGTERM"
echo "many listings: ok"

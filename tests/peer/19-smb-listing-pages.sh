#!/usr/bin/env bash
# A listing page's work does not grow with its folder. On a folder of 20,000 names made on the
# host, the daemon's folder reads (getdents64 calls, counted by strace attached to it) while one
# listing goes through the whole folder are the measure; then, while the folder changes on the
# host, two handles page through it starting again (RESTART_SCANS) at every one-entry page, and
# eight sessions of 60 handles each page in turn, one entry a page, more listings than the
# daemon's budget would keep if each kept its own names: all those 1,740 pages together read the
# folder no more than that one listing did (a daemon that reads the whole folder for each such page
# reads it 1,740 times as much), and each page sends the names it must.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"

[ -x /usr/bin/strace ] || skip_script "no strace (scripts/setup installs it)"
work="$(peer_work_dir brantel-peer)"
trap 'stop_daemon || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

start_daemon "$work/root"
machine_dir="$(ls "$work/root/volumes")"
share="$work/root/volumes/$machine_dir/$SMB_USER"

# The names are made on the host beside the share, which is quicker than through it.
mkdir "$share/many"
/usr/bin/python3 - "$share/many" <<'PY'
import os, sys
for i in range(20000):
    os.close(os.open(os.path.join(sys.argv[1], "file-%06d.dat" % i), os.O_CREAT | os.O_WRONLY, 0o644))
PY

# Whether strace may attach to the daemon here (a container may forbid tracing).
probe="$work/probe"
/usr/bin/strace -f -e trace=getdents64 -o /dev/null -p "$DAEMON_PID" 2>"$probe" &
probe_pid=$!
wait_for 10 grep -q "attached" "$probe" || { kill -INT "$probe_pid" 2>/dev/null || true
  skip_script "strace cannot attach to the daemon here: $(head -c 200 "$probe")"; }
kill -INT "$probe_pid"
wait "$probe_pid" || true

PYTHONPATH="$here/lib" /usr/bin/python3 - "$SMB_PORT" "$SMB_USER" "$SMB_PASSWORD" "$DAEMON_PID" \
  "$share/many" "$work" <<'PY' || fail "listing pages"
import os, signal, subprocess, sys, time
from impacket.smb3structs import FILE_READ_DATA, FILE_DIRECTORY_FILE
from smb_session import Session, listing_page

port, user, password, pid, folder, work = (int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4],
                                           sys.argv[5], sys.argv[6])
names = ["file-%06d.dat" % i for i in range(20000)]
one_entry = 104 + 2 * len(names[0]) + 4  # one entry of these names, padded to a multiple of 8
RESTART_SCANS = 0x01


def page(s, fid, size, flags=0):
    """The names of one QUERY_DIRECTORY "*" page."""
    return listing_page(s.conn, s.tid, fid, size, restart=bool(flags & RESTART_SCANS))


class Reads:
    """The daemon's getdents64 calls while it is held: strace attached to every thread of it."""

    def __init__(self, name):
        self.trace, self.log = os.path.join(work, name + ".trace"), os.path.join(work, name + ".log")

    def __enter__(self):
        self.strace = subprocess.Popen(["/usr/bin/strace", "-f", "-e", "trace=getdents64", "-o", self.trace,
                                        "-p", pid], stderr=open(self.log, "w"))
        # Counted from the moment it holds the daemon's threads; a few seconds on a busy machine.
        deadline = time.time() + float(os.environ.get("PEER_WAIT_SECONDS", "180"))
        while "attached" not in open(self.log).read():
            if time.time() > deadline or self.strace.poll() is not None:
                sys.exit("strace did not attach: " + open(self.log).read()[:300])
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        # Those of the backup index's own thread are left out: it walks the data root's first
        # levels now and then, whatever clients do.
        index = set()
        for tid in os.listdir("/proc/%s/task" % pid):
            try:
                if open("/proc/%s/task/%s/comm" % (pid, tid)).read().strip() == "brantel-index":
                    index.add(tid)
            except OSError:
                pass
        self.strace.send_signal(signal.SIGINT)
        self.strace.wait()
        self.calls = sum(1 for line in open(self.trace) if "getdents64(" in line and line.split()[0] not in index)


# The measure: one listing through the whole folder, 64 KiB pages.
s = Session(port, user, password)
with Reads("whole") as whole:
    fid = s.open("many", options=FILE_DIRECTORY_FILE, access=FILE_READ_DATA)
    seen = []
    while True:
        got = page(s, fid, 65536)
        if not got:
            break
        seen += got
    s.close(fid)
if seen != names:
    sys.exit("the whole listing sent %d names, not the folder's %d" % (len(seen), len(names)))
if whole.calls < 2:
    sys.exit("strace saw %d getdents64 calls in a whole listing" % whole.calls)
print("one whole listing: %d getdents64 calls" % whole.calls)

sessions = [s] + [Session(port, user, password) for _ in range(7)]
made = []
with Reads("pages") as pages:
    # Two handles that start again at every page, while names are made before all others and
    # removed ahead of them on the host.
    restarting = [s.open("many", options=FILE_DIRECTORY_FILE, access=FILE_READ_DATA) for _ in range(2)]
    for k in range(150):
        first = "aaa-%03d" % (999 - k)
        open(os.path.join(folder, first), "w").close()
        made.append(first)
        os.remove(os.path.join(folder, names[10000 + k]))
        for fid in restarting:
            got = page(s, fid, one_entry, RESTART_SCANS)
            if got != [first]:
                sys.exit("a restarted page sent %s, not %s" % (got, first))
    # 480 handles in eight sessions, one page each, then each two more pages in turn.
    listings = [(t, t.open("many", options=FILE_DIRECTORY_FILE, access=FILE_READ_DATA))
                for t in sessions for _ in range(60)]
    ahead = sorted(made) + names
    for round in range(3):
        for t, fid in listings:
            got = page(t, fid, one_entry)
            if got != [ahead[round]]:
                sys.exit("page %d of a listing sent %s, not %s" % (round + 1, got, ahead[round]))
print("%d pages beside changes: %d getdents64 calls" % (300 + 3 * len(listings), pages.calls))
if pages.calls > whole.calls:
    sys.exit("1,740 pages read the folder more than one whole listing did: %d getdents64 calls against %d"
             % (pages.calls, whole.calls))
PY
kill -0 "$DAEMON_PID" 2>/dev/null || fail "the daemon died"
stop_daemon || fail "the daemon did not exit 0 on SIGTERM"
echo "listing pages: ok"

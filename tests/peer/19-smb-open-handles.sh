#!/usr/bin/env bash
# A session's open handles are bounded, and what each keeps does not grow with its path's depth.
# One logged-on session opens handles in chains of 64 CREATEs: 4,096 on a file below 14 folders
# of 250-byte names (a share path of some 3,500 bytes) and 4,096 on a file at the top, the
# daemon's resident memory read before and after each (a handle that kept its own copies of the
# deep path's names took 12 KB, a short one under 1 KB), then more up to the session's limit of
# 16,384. The next CREATE is answered STATUS_INSUFFICIENT_RESOURCES and makes nothing, the
# handles held keep working, and once one is closed a CREATE succeeds again.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"

work="$(peer_work_dir brantel-peer)"
trap 'stop_daemon || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

start_daemon "$work/root"
# Its address space capped, so that a daemon without these bounds cannot take the machine's memory.
daemon_cap_memory
share="$work/root/volumes/$(ls "$work/root/volumes")/$SMB_USER"
deep="$(/usr/bin/python3 - "$share" <<'PY'
import os, sys
parts = ["%02d-" % i + "d" * 247 for i in range(14)]
folder = os.path.join(sys.argv[1], *parts)
os.makedirs(folder)
with open(os.path.join(folder, "deep.txt"), "w") as f:
    f.write("deep")
print("\\".join(parts + ["deep.txt"]))
PY
)"
printf 'top' > "$share/top.txt"

PYTHONPATH="$here/lib" /usr/bin/python3 - "$SMB_PORT" "$SMB_USER" "$SMB_PASSWORD" "$DAEMON_PID" "$deep" "$share" <<'PY' \
  || fail "a session's handles"
import os, sys
from smb_session import CLOSE, CREATE, READ, Session, close_body, create_body, created_id, exchange, read_body, \
    read_data

port, user, password, pid, deep, share = (int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5],
                                          sys.argv[6])
LIMIT, EACH, CHAIN = 16384, 4096, 64
INSUFFICIENT_RESOURCES = 0xC000009A

s = Session(port, user, password)


def rss_bytes():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024


def creates(names, disposition=1):
    """CREATEs of `names` in one chain: each one's status and file id."""
    got = exchange(s.conn, s.tid, [(CREATE, create_body(name, disposition)) for name in names])
    return [(status, created_id(answer) if status == 0 else None) for status, answer in got]


def only(command, body, what):
    [(status, answer)] = exchange(s.conn, s.tid, [(command, body)])
    if status != 0:
        sys.exit("%s was answered %#x" % (what, status))
    return answer


def open_many(name, count):
    fids = []
    for _ in range(count // CHAIN):
        for status, fid in creates([name] * CHAIN):
            if status != 0:
                sys.exit("a CREATE of %s under the limit was answered %#x after %d handles" % (
                    name[-20:], status, len(fids)))
            fids.append(fid)
    return fids


def read(fid, length):
    return read_data(only(READ, read_body(fid, length), "a READ of a handle held"))


before = rss_bytes()
deep_fids = open_many(deep, EACH)
after_deep = rss_bytes()
top_fids = open_many("top.txt", EACH)
after_top = rss_bytes()
per_deep, per_top = (after_deep - before) / EACH, (after_top - after_deep) / EACH
print("memory: %.0f bytes a handle of the deep file, %.0f of the top one" % (per_deep, per_top))
if per_deep > 4096:
    sys.exit("a handle of a file %d bytes deep keeps %.0f bytes" % (len(deep), per_deep))

top_fids += open_many("top.txt", LIMIT - 2 * EACH)
[(status, _)] = creates(["new.txt"], disposition=2)
if status != INSUFFICIENT_RESOURCES:
    sys.exit("the CREATE past %d handles was answered %#x" % (LIMIT, status))
if os.path.exists(os.path.join(share, "new.txt")):
    sys.exit("the refused CREATE made its file")
if any(status != INSUFFICIENT_RESOURCES for status, _ in creates(["top.txt", deep])):
    sys.exit("a chain of CREATEs past the limit was not refused whole")
if read(deep_fids[0], 4) != b"deep" or read(top_fids[-1], 3) != b"top":
    sys.exit("the handles held read wrong")
only(CLOSE, close_body(top_fids.pop()), "a CLOSE")
[(status, _)] = creates(["new.txt"], disposition=2)
if status != 0 or not os.path.exists(os.path.join(share, "new.txt")):
    sys.exit("the CREATE after a CLOSE was answered %#x" % status)
[(status, _)] = creates(["top.txt"])
if status != INSUFFICIENT_RESOURCES:
    sys.exit("the CREATE past the limit again was answered %#x" % status)
print("handles: %d held, the next refused, one closed made room" % LIMIT)
PY
kill -0 "$DAEMON_PID" 2>/dev/null || fail "the daemon died"
stop_daemon || fail "the daemon did not exit 0 on SIGTERM"
echo "open handles: ok"

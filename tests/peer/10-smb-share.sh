#!/usr/bin/env bash
# A real client works with the share on local disk: smbclient file operations, a listing that
# another session changes between its pages, the LSA pipe through impacket, and the refusals
# (anonymous, wrong password).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"

work="$(peer_work_dir brantel-peer)"
trap 'stop_daemon || true; rm -rf "$work"' EXIT
start_daemon "$work/root"
machine_dir="$(ls "$work/root/volumes")"
share="$work/root/volumes/$machine_dir/$SMB_USER"

fail() { echo "FAIL: $*"; exit 1; }

# A 20 MiB file crosses the 8 MiB I/O size.
head -c $((20 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
cd "$work"
out="$(smb -c 'mkdir docs; cd docs; put big.bin; ls; get big.bin back.bin; rename big.bin moved.bin; allinfo moved.bin' 2>&1)" || fail "smbclient session: $out"
# The listing's own line ("  big.bin  A  20971520  <date>"), not smbclient's put and get lines.
echo "$out" | grep -Eq '^ +big\.bin +[A-Z]* +20971520 ' || fail "ls did not list the file: $out"
echo "$out" | grep -q "create_time:" || fail "allinfo gave no times: $out"
cmp -s big.bin back.bin || fail "get is not byte-identical"
cmp -s big.bin "$share/docs/moved.bin" || fail "the file on disk differs"
out="$(smb -c 'cd docs; del moved.bin; cd ..; rmdir docs' 2>&1)" || fail "del/rmdir: $out"
[ ! -e "$share/docs" ] || fail "rmdir left the folder"

# Anonymous access to the disk share is refused; a wrong password is refused.
out="$(/usr/bin/smbclient //127.0.0.1/BrantelTM -p "$SMB_PORT" -m SMB3_11 -N -c ls 2>&1 || true)"
echo "$out" | grep -Eq "NT_STATUS_ACCESS_DENIED|NT_STATUS_LOGON_FAILURE" || fail "anonymous access was not refused: $out"
out="$(/usr/bin/smbclient //127.0.0.1/BrantelTM -p "$SMB_PORT" -m SMB3_11 -U "$SMB_USER%wrong$SMB_PASSWORD" -c ls 2>&1 || true)"
echo "$out" | grep -q "NT_STATUS_LOGON_FAILURE" || fail "a wrong password was not refused: $out"

# impacket binds the LSA pipe on IPC$.
/usr/bin/python3 "$here/lib/lsa_bind.py" "$SMB_PORT" "$SMB_USER" "$SMB_PASSWORD" || fail "LSA bind"

# A logged-on session requires signing: an unsigned request after the logon is refused.
PYTHONPATH="$here/lib" /usr/bin/python3 - "$SMB_PORT" "$SMB_USER" "$SMB_PASSWORD" <<'PY' || fail "an unsigned request after logon"
import sys
from impacket.nt_errors import STATUS_ACCESS_DENIED
from impacket.smbconnection import SessionError
from smb_session import logged_on
conn = logged_on(int(sys.argv[1]), sys.argv[2], sys.argv[3])
tid = conn.connectTree("BrantelTM")
conn.getSMBServer()._Session["SigningActivated"] = False  # the requests below go out unsigned
try:
    conn.createFile(tid, "unsigned.txt")
except SessionError as e:
    if e.getErrorCode() != STATUS_ACCESS_DENIED:
        sys.exit("the unsigned CREATE got %#x" % e.getErrorCode())
else:
    sys.exit("the unsigned CREATE was served")
PY
[ ! -e "$share/unsigned.txt" ] || fail "the unsigned CREATE made a file"

# A listing over many small pages, while another session makes and removes names between them,
# sends each name that stayed exactly once; the listing's folder is spelled in other letter cases.
PYTHONPATH="$here/lib" /usr/bin/python3 - "$SMB_PORT" "$SMB_USER" "$SMB_PASSWORD" <<'PY' || fail "a listing across changes"
import struct, sys
from impacket import smb3
from impacket.nt_errors import STATUS_NO_MORE_FILES
from impacket.smb3structs import FILE_READ_DATA, FILE_DIRECTORY_FILE, FILEID_BOTH_DIRECTORY_INFORMATION
from smb_session import SHARE, Session

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
lister, changer = Session(port, user, password), Session(port, user, password)
changer.conn.createDirectory(SHARE, "pages")
names = ["n%d" % i for i in range(100, 160)]
for name in names:
    changer.put("pages\\" + name, b"")


def entry_names(buf):
    out, at = [], 0
    while True:
        following, = struct.unpack_from("<I", buf, at)
        length, = struct.unpack_from("<I", buf, at + 60)
        out.append(bytes(buf[at + 104:at + 104 + length]).decode("utf-16le"))
        if following == 0:
            return out
        at += following


folder = lister.open("PAGES", options=FILE_DIRECTORY_FILE, access=FILE_READ_DATA)
seen, changed, step = {}, set(), 0
while step < 40:  # 60 names, five a page: a listing that never ends repeats names
    try:
        page = entry_names(lister.conn.getSMBServer().queryDirectory(
            lister.tid, folder, "*", informationClass=FILEID_BOTH_DIRECTORY_INFORMATION,
            maxBufferSize=5 * 112))  # five entries ("n" and three digits: 112 bytes each)
    except smb3.SessionError as e:
        if e.get_error_code() != STATUS_NO_MORE_FILES:
            raise
        break
    for name in page:
        seen[name] = seen.get(name, 0) + 1
    # Made before and after the listing's place, removed behind it and ahead of it.
    for made in ("a%d" % step, "b%d" % step, "z%d" % step):
        changer.put("pages\\" + made, b"")
        changed.add(made)
    ahead = [n for n in reversed(names) if n not in seen and n not in changed][:1]
    for gone in [n for n in page[:1] if n in names and n not in changed] + ahead:
        changer.conn.deleteFile(SHARE, "pages\\" + gone)
        changed.add(gone)
    step += 1
lister.close(folder)
twice = sorted(n for n, count in seen.items() if count > 1)
missing = sorted(n for n in names if n not in changed and n not in seen)
if twice or missing or not 8 <= step < 40:
    sys.exit("listed twice: %s; missing: %s; pages: %d" % (twice, missing, step))
PY

stop_daemon || fail "the daemon did not exit 0 on SIGTERM"
grep -q "brantel: phase: stopped" "$work/root/logs/"brantel.log.* || fail "no phase lines in the log"
echo "smb share: ok"

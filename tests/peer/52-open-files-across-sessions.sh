#!/usr/bin/env bash
# Files open in one SMB session while another session renames or deletes them, with the share
# backed by a bucket (the S3 test server), through impacket on two connections: a write after
# another session renamed the file (or its folder) lands in the renamed file and nothing appears
# under the old name, in the share or the bucket; a file deleted by another session keeps its
# bytes for the handle that holds it and is gone, with its object, once that handle closes; and
# readers reading a file whole while another session renames new versions over it each get one
# version, never parts of two, and never a device error.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"
source "$here/lib/s3rver.sh"

work="$(peer_work_dir brantel-peer)"
S3PID=""
trap stop_bucket_peers EXIT
fail() { echo "FAIL: $*"; exit 1; }

start_s3rver "$work/s3" || fail "the S3 server did not start"
start_daemon "$work/root" BRANTEL_R2_ENDPOINT="http://127.0.0.1:$S3PORT" BRANTEL_R2_BUCKET=brantel-test \
  BRANTEL_R2_ACCESS_KEY="$S3RVER_ACCESS_KEY" BRANTEL_R2_SECRET_KEY="$S3RVER_SECRET_KEY" -- --require-r2
machine="$(ls "$work/root/volumes")"
prefix="tm/$machine"
objects() { aws_ s3 ls --recursive "s3://brantel-test/$prefix/" | awk '{print $4, $3}' | sed "s|^$prefix/||"; }

PYTHONPATH="$here/lib" /usr/bin/python3 - "$SMB_PORT" "$SMB_USER" "$SMB_PASSWORD" > "$work/smb.log" 2>&1 <<'PY' \
  || fail "$(cat "$work/smb.log"; grep -h "device error" "$work/root/logs/"brantel.log.* | head -5)"
import sys, threading, time
from impacket.smbconnection import SessionError
from impacket.smb3structs import FILE_READ_DATA, FILE_WRITE_DATA, FILE_SHARE_READ, FILE_SHARE_WRITE, \
    FILE_SHARE_DELETE, FILE_OPEN, FILE_CREATE
from smb_session import logged_on

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
SHARE = "BrantelTM"
KIB = 1024
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def session():
    conn = logged_on(port, user, password)
    return conn, conn.connectTree(SHARE)


def open_file(conn, tid, name, disposition=FILE_OPEN):
    return conn.createFile(tid, name, desiredAccess=FILE_READ_DATA | FILE_WRITE_DATA,
                           shareMode=FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           creationDisposition=disposition)


def read_all(conn, tid, fid, size, chunk=64 * KIB):
    return b"".join(conn.readFile(tid, fid, at, min(chunk, size - at)) for at in range(0, size, chunk))


def content(conn, tid, name):
    fid = open_file(conn, tid, name)
    out = b""
    try:
        while True:
            got = conn.readFile(tid, fid, len(out), 64 * KIB)
            if not got:
                return out
            out += got
    except SessionError:  # the end of the file
        return out
    finally:
        conn.closeFile(tid, fid)


def absent(conn, tid, name):
    try:
        conn.closeFile(tid, open_file(conn, tid, name))
    except SessionError:
        return True
    return False


w, wt = session()
r, rt = session()

# A write after another session renamed the file, then its folder.
w.createDirectory(SHARE, "d")
fid = open_file(w, wt, "d\\x", FILE_CREATE)
w.writeFile(wt, fid, b"A" * (64 * KIB), 0)
r.rename(SHARE, "d\\x", "d\\y")
w.writeFile(wt, fid, b"B" * (64 * KIB), 64 * KIB)
r.rename(SHARE, "d", "e")
w.writeFile(wt, fid, b"C" * (64 * KIB), 128 * KIB)
w.closeFile(wt, fid)
check(content(r, rt, "e\\y") == b"A" * (64 * KIB) + b"B" * (64 * KIB) + b"C" * (64 * KIB),
      "the renamed file does not hold every write of the handle")
check(absent(r, rt, "d\\x") and absent(r, rt, "e\\x") and absent(r, rt, "d"),
      "a write after the rename brought back the old name")

# A file another session deletes while a handle holds it open: committed (its bytes only in
# the bucket), read in part, deleted, then read to its end and written through the handle.
body = bytes(range(256)) * (4 * KIB)  # 1 MiB
fid = open_file(w, wt, "del", FILE_CREATE)
w.writeFile(wt, fid, body, 0)
w.closeFile(wt, fid)
held = open_file(r, rt, "del")
head = r.readFile(rt, held, 0, 64 * KIB)
w.deleteFile(SHARE, "del")
rest = b"".join(r.readFile(rt, held, at, 64 * KIB) for at in range(64 * KIB, len(body), 64 * KIB))
check(head + rest == body, "the holder of a deleted file did not read its own bytes")
r.writeFile(rt, held, b"Z" * 16, 0)
check(r.readFile(rt, held, 0, 16) == b"Z" * 16, "the holder of a deleted file could not write it")
r.closeFile(rt, held)
check(absent(w, wt, "del"), "the deleted file is still there after its last handle closed")

# Readers read a file whole (in 64 KiB reads, 256 KiB) while other sessions rename new versions
# over it and move it away and back. Each version carries its tag in every 16 bytes.
SIZE = 256 * KIB


def version(tag):
    return (b"%-16s" % tag.encode()) * (SIZE // 16)


conn, tid = session()
fid = open_file(conn, tid, "target", FILE_CREATE)
conn.writeFile(tid, fid, version("v0"), 0)
conn.closeFile(tid, fid)
stop = threading.Event()
seen = {"whole": 0, "torn": 0, "errors": [], "renames": 0}
lock = threading.Lock()


def writer(n):
    conn, tid = session()
    i = 0
    while not stop.is_set():
        i += 1
        tmp = "tmp%d" % n
        fid = open_file(conn, tid, tmp, 5)  # overwrite-if
        conn.writeFile(tid, fid, version("w%dv%d" % (n, i)), 0)
        conn.closeFile(tid, fid)
        try:
            conn.rename(SHARE, tmp, "target")
            with lock:
                seen["renames"] += 1
        except SessionError as e:
            with lock:
                seen["errors"].append("rename: %s" % e)


def mover():
    conn, tid = session()
    while not stop.is_set():
        for old, new in (("target", "moved"), ("moved", "target")):
            try:
                conn.rename(SHARE, old, new)
                with lock:
                    seen["renames"] += 1
            except SessionError as e:
                with lock:
                    seen["errors"].append("rename: %s" % e)
        time.sleep(0.01)


def reader():
    conn, tid = session()
    while not stop.is_set():
        time.sleep(0.01)
        try:
            fid = open_file(conn, tid, "target")
        except SessionError as e:
            with lock:
                seen["errors"].append("open: %s" % e)
            continue
        try:
            data = read_all(conn, tid, fid, SIZE)
        except SessionError as e:
            with lock:
                seen["errors"].append("read: %s" % e)
            continue
        finally:
            conn.closeFile(tid, fid)
        tags = {data[at:at + 16] for at in range(0, len(data), 16)}
        with lock:
            seen["whole" if len(data) == SIZE and len(tags) == 1 else "torn"] += 1
            if not (len(data) == SIZE and len(tags) == 1):
                print("torn:", len(data), sorted(tags)[:4])


threads = [threading.Thread(target=writer, args=(n,)) for n in range(2)]
threads += [threading.Thread(target=mover)] + [threading.Thread(target=reader) for _ in range(4)]
for t in threads:
    t.start()
time.sleep(8)
stop.set()
for t in threads:
    t.join()
print("reads: %d whole, %d torn; %d renames" % (seen["whole"], seen["torn"], seen["renames"]))
check(seen["torn"] == 0, "%d reads mixed versions" % seen["torn"])
check(seen["whole"] > 0, "no read was whole")
device = [e for e in seen["errors"] if "IO_DEVICE" in e]
check(not device, "device errors: %s" % device[:3])
# A rename over a file another session reads is refused, and a name moved away is not found
# for a moment; a READ never fails.
others = [e for e in seen["errors"]
          if not (e.startswith("rename") and ("ACCESS_DENIED" in e or "NOT_FOUND" in e))
          and not (e.startswith("open") and "NOT_FOUND" in e)]
check(not others, "errors: %s" % others[:3])
sys.exit(1 if failures else 0)
PY
cat "$work/smb.log"

# The bucket holds the renamed file whole and nothing under the names that went away.
objects > "$work/objects"
grep -qx "e/y $((192 * 1024))" "$work/objects" || fail "no object e/y of 192 KiB: $(cat "$work/objects")"
if grep -Eq '^(d/|e/x |del )' "$work/objects"; then fail "an object under a name that went away: $(cat "$work/objects")"; fi

stop_daemon || fail "the daemon did not drain cleanly"
echo "open files across sessions: ok"

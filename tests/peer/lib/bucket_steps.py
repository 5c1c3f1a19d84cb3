"""Steps of the peer checks that every file of the share is one object in the bucket, under the name
it has on disk, whatever reaches it and whatever races it (tests/peer/53 and 54 run them against
the daemon, the SMB tests against the engine's listener under ThreadSanitizer), with the share
backed by the S3 test server. Arguments: step, SMB port, user, password, S3 port, access
key, secret key, bucket, key prefix, the share's folder on disk, the control port and token (0 and
"" for a listener without a control interface, whose usage counter is then not read), the S3
server's process id. ROUNDS in the environment sets the rounds of each race (10).
Run with /usr/bin/python3 and tests/peer/lib on PYTHONPATH."""
import json, os, random, signal, sys, threading, time, urllib.request
from concurrent.futures import ThreadPoolExecutor
from impacket.smb3structs import FILE_READ_DATA, FILEID_BOTH_DIRECTORY_INFORMATION, SMB2_0_INFO_FILE, \
    SMB2_FILE_DISPOSITION_INFO, SMB2_FILE_END_OF_FILE_INFO
from impacket.smbconnection import SessionError
from share_bucket import Bucket, check, disagreement, failures, share_files, used_bytes
from smb_session import Session

step = sys.argv[1]
port, user, password = int(sys.argv[2]), sys.argv[3], sys.argv[4]
bucket = Bucket(int(sys.argv[5]), sys.argv[6], sys.argv[7], sys.argv[9], bucket=sys.argv[8])
share, control, token, s3pid = sys.argv[10], int(sys.argv[11]), sys.argv[12], int(sys.argv[13])
rounds = int(os.environ.get("ROUNDS", "10"))
# How long a step waits for what the daemon owes it once the bucket answers (tests/peer/lib/daemon.sh).
wait_seconds = float(os.environ.get("PEER_WAIT_SECONDS", "180"))
FOLDER_FILES = 120


def agree(when, refused_bytes=None):
    # The counter follows the last change a moment later (its file and object are written after
    # the answer): give it that moment. `refused_bytes` (else REFUSED_BYTES): what removals the
    # bucket refuses still hold in the counter, taken off once the bucket carries them out.
    if refused_bytes is None:
        refused_bytes = int(os.environ.get("REFUSED_BYTES", "0"))
    for _ in range(50):
        used = used_bytes(control, token) - refused_bytes if control else None
        found = disagreement(share, bucket, used)
        if not found:
            return
        time.sleep(0.1)
    check(False, "%s: %s" % (when, "; ".join(found[:4])))


def session():
    return Session(port, user, password)


def eventually(done):
    """Whether `done()` holds within 30 s (for what the daemon does a moment after an answer)."""
    for _ in range(300):
        if done():
            return True
        time.sleep(0.1)
    return done()


def counter_mirrored(what):
    """The bucket's copy of the usage counter follows the counter."""
    def same():
        return bucket.body("_usage") == b"used_bytes=%d\n" % used_bytes(control, token)
    check(eventually(same), "%s: the usage object says %r, the counter %d"
          % (what, bucket.body("_usage"), used_bytes(control, token)))


def waiting_files():
    request = urllib.request.Request("http://127.0.0.1:%d/status" % control,
                                     headers={"X-Brantel-Token": token})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)["durability"]["waiting_files"]


def reads(s, name, body, what):
    try:
        got = s.read(name)
    except SessionError as e:
        got = str(e)
    check(got == body, "%s: %s does not read back (%s)" % (what, name, got[:60] if isinstance(got, str) else "%d bytes" % len(got)))


def content(n, size):
    return (b"%-16d" % n) * (size // 16) + b"x" * (size % 16)


def move(s, old, new, disposition=1):
    """Renames `old` to `new` through a handle of session `s` opened for it."""
    fid = s.open(old, disposition)
    try:
        s.rename(fid, new)
    finally:
        s.close(fid)


def dispose(s, fid, flag):
    """Sets or clears the delete flag of the file open as `fid` (FileDispositionInformation)."""
    s.conn.getSMBServer().setInfo(s.tid, fid, b"\x01" if flag else b"\x00", infoType=SMB2_0_INFO_FILE,
                                  fileInfoClass=SMB2_FILE_DISPOSITION_INFO)


def race(first, second, delay):
    """Runs `first` and, `delay` seconds after it began, `second`; their errors."""
    errors = [None, None]
    go = threading.Barrier(2)

    def run(i, job, wait):
        go.wait()
        time.sleep(wait)
        try:
            job()
        except SessionError as e:
            errors[i] = e

    threads = [threading.Thread(target=run, args=(0, first, 0)),
               threading.Thread(target=run, args=(1, second, delay))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


a, b = session(), session()
rng = random.Random(72)

if step == "races":
    # A CLOSE whose commit sends the file's last part, and a rename of its folder through a handle
    # opened before: whichever comes second finds the other's result, in the share and the bucket.
    size = 7 * 1024 * 1024 + 12345
    for n in range(rounds):
        a.conn.createDirectory("BrantelTM", "D%d" % n)
        body = content(n, size)
        fid = a.open("D%d\\F" % n, 2)
        a.write(fid, body)
        folder = b.open("D%d" % n, options=1)
        errors = race(lambda: a.close(fid), lambda: b.rename(folder, "E%d" % n), rng.uniform(0, 0.095))
        b.close(folder)
        check(errors == [None, None], "round %d: %s" % (n, errors))
        reads(b, "E%d\\F" % n, body, "round %d" % n)
        check(b.absent("D%d" % n), "round %d: the old folder is still there" % n)
        agree("folder rename round %d" % n)

    # A CLOSE, and a committed file renamed over the closing one: the rename comes first (and is
    # refused, the file being open) or second (and replaces what the CLOSE committed).
    for n in range(rounds):
        a.put("X%d" % n, content(1000 + n, 300000))
        fid = a.open("F%d" % n, 2)
        a.write(fid, content(2000 + n, 2 * 1024 * 1024 + 77))
        over = b.open("X%d" % n)
        errors = race(lambda: a.close(fid), lambda: b.rename(over, "F%d" % n), rng.uniform(0, 0.095))
        b.close(over)
        check(errors[0] is None, "round %d: the CLOSE failed: %s" % (n, errors[0]))
        if errors[1] is None:
            reads(b, "F%d" % n, content(1000 + n, 300000), "round %d, renamed after the CLOSE" % n)
            check(b.absent("X%d" % n), "round %d: the renamed file is still under its old name" % n)
        else:
            check("ACCESS_DENIED" in str(errors[1]), "round %d: the rename: %s" % (n, errors[1]))
            reads(b, "F%d" % n, content(2000 + n, 2 * 1024 * 1024 + 77), "round %d, renamed first" % n)
        agree("replacing rename round %d" % n)

    # An empty file is an object of its own.
    a.close(a.open("empty", 2))
    agree("an empty file")
    check(bucket.objects().get("empty") == 0, "the empty file has no object")

elif step == "stalled":
    # Files the renames below move, a folder whose rename waits with them, and a file held open
    # whose bytes are all local.
    for n in range(12):
        a.put("r%d" % n, content(n, 1000))
    a.conn.createDirectory("BrantelTM", "fold")
    a.put("fold\\x", content(99, 1000))
    a.conn.createDirectory("BrantelTM", "plain")
    a.put("other", b"")
    held = a.open("held", 2)
    a.write(held, content(7, 65536))

    os.kill(s3pid, signal.SIGSTOP)
    results = {}
    sessions = [session() for _ in range(13)]

    def rename(i, old, new, folder=False):
        s = sessions[i]
        began = time.monotonic()
        try:
            fid = s.open(old, options=1 if folder else 0)
            try:
                s.rename(fid, new)
            finally:
                s.close(fid)
            results[old] = ("done", time.monotonic() - began)
        except SessionError as e:
            results[old] = (str(e), time.monotonic() - began)

    waiting = [threading.Thread(target=rename, args=(n, "r%d" % n, "s%d" % n)) for n in range(12)]
    waiting.append(threading.Thread(target=rename, args=(12, "fold", "fold2", True)))
    for t in waiting:
        t.start()
    time.sleep(1.5)

    # Work that needs only the local disk is answered while the bucket does not answer.
    began = time.monotonic()
    c = session()
    logon = time.monotonic() - began
    began = time.monotonic()
    c.close(c.open("plain", options=1))
    folder_open = time.monotonic() - began
    began = time.monotonic()
    c.close(c.open("other"))
    open_close = time.monotonic() - began
    began = time.monotonic()
    got = a.conn.readFile(a.tid, held, 0, 65536)
    local_read = time.monotonic() - began
    print("with the bucket stopped: logon %.2f s, folder open %.2f s, open and close %.2f s, read %.2f s"
          % (logon, folder_open, open_close, local_read), flush=True)
    check(max(logon, folder_open, open_close, local_read) < 5, "local work waited for the bucket")
    check(got == content(7, 65536), "the held file did not read back")

    # A rename below the folder whose rename waits for the bucket: answered within the bound.
    began = time.monotonic()
    try:
        c.conn.rename("BrantelTM", "fold\\x", "fold\\y")
        below = "done"
    except SessionError as e:
        below = str(e)
    below_took = time.monotonic() - began
    print("a rename below the waiting folder: %s after %.1f s" % (below, below_took), flush=True)
    check("IO_DEVICE_ERROR" in below or (below == "done" and "fold" in results),
          "a rename below the waiting folder: %s" % below)
    check(below_took < 15, "a rename below the waiting folder waited %.1f s" % below_took)

    os.kill(s3pid, signal.SIGCONT)
    for t in waiting:
        t.join()
    bad = {k: v for k, v in results.items() if v[0] != "done"}
    check(not bad, "renames that waited for the bucket: %s" % bad)
    a.close(held)
    agree("after the bucket came back")

elif step == "streams-and-root":
    # A stream's removal changes only the stream. With the S3 server stopped while a CLOSE
    # commits a file below folder sf (the file's name held across the bucket's calls), another
    # session removes a stream of the share's root and one of sf (made, then closed with
    # delete-on-close): each removal answers success at once and the stream is gone.
    # The root is never left to be deleted: beside a handle of the root that another session
    # keeps, and then beside the asker's own, a delete-on-close of the root is refused (or has no
    # effect), and a new connection still opens and lists the root.
    def attempt(job):
        try:
            job()
            return "done"
        except SessionError as e:
            return str(e)

    def lists_root():
        fresh = session()
        root = fresh.open("", options=1, access=FILE_READ_DATA)
        fresh.conn.getSMBServer().queryDirectory(fresh.tid, root, "*", maxBufferSize=65535,
                                                 informationClass=FILEID_BOTH_DIRECTORY_INFORMATION)
        fresh.close(root)

    a.conn.createDirectory("BrantelTM", "sf")
    committing = a.open("sf\\c", 2)
    a.write(committing, content(5, 65536))
    os.kill(s3pid, signal.SIGSTOP)
    closed = {}
    closer = threading.Thread(target=lambda: closed.update(status=attempt(lambda: a.close(committing))),
                              daemon=True)
    closer.start()
    time.sleep(1.5)
    # Two separators: impacket takes one off, and the share is asked for \:s.
    for name in ("\\\\:s", "sf:s"):
        def removal():
            b.close(b.open(name, 3, options=0x1000))
        got = attempt(removal)
        check(got == "done", "the removal of the stream %s while a commit waits: %s" % (name, got))
        check(b.absent(name), "the stream %s is still there" % name)
    os.kill(s3pid, signal.SIGCONT)
    closer.join(120)
    check(closed.get("status") == "done", "the commit beside the removals: %s" % closed)

    keeper = session()
    kept = keeper.open("", options=1, access=FILE_READ_DATA)
    for asker, whose in ((b, "another session's"), (keeper, "the asker's own")):
        got = attempt(lambda: asker.close(asker.open("", options=0x1000)))
        check(got == "done" or "ACCESS_DENIED" in got, "a delete-on-close of the root: %s" % got)
        got = attempt(lists_root)
        check(got == "done", "the root beside %s handle after a delete-on-close of it: %s" % (whose, got))
    got = attempt(lambda: keeper.close(kept))
    check(got == "done", "the CLOSE of the kept root handle: %s" % got)
    check(attempt(lists_root) == "done", "the root does not list")
    agree("streams removed and the root kept")

elif step == "reads-beside-restages":
    # Hundreds of sessions each read an emptied file (committed, its local copy punched out) while
    # the bucket is stopped; reads of files whose bytes are all local (written and held open) and
    # a listing are answered meanwhile. SESSIONS sets how many (300).
    n = int(os.environ.get("SESSIONS", "300"))
    for i in range(n):
        a.put("e%d" % i, content(i, 65536))
    held = {}
    for i in range(8):
        held[i] = a.open("h%d" % i, 2)
        a.write(held[i], content(1000 + i, 65536))
    readers = [session() for _ in range(n)]
    results = {}

    def read_emptied(i):
        try:
            results[i] = readers[i].read("e%d" % i)
        except SessionError as e:
            results[i] = str(e)

    os.kill(s3pid, signal.SIGSTOP)
    threads = [threading.Thread(target=read_emptied, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    time.sleep(2)
    local = {}

    def read_local():
        for i, fid in held.items():
            began = time.monotonic()
            got = a.conn.readFile(a.tid, fid, 4096, 4096)
            local[i] = (got, time.monotonic() - began)
        began = time.monotonic()
        root = a.open("", options=1, access=FILE_READ_DATA)
        a.conn.getSMBServer().queryDirectory(a.tid, root, "*", informationClass=FILEID_BOTH_DIRECTORY_INFORMATION,
                                             maxBufferSize=65535)
        a.close(root)
        local["listing"] = (None, time.monotonic() - began)

    reader = threading.Thread(target=read_local, daemon=True)
    reader.start()
    reader.join(15)
    os.kill(s3pid, signal.SIGCONT)
    reader.join()
    took = {k: round(v[1], 2) for k, v in local.items()}
    print("with %d restages waiting for the stopped bucket: %s" % (n, took), flush=True)
    check(len(took) == len(held) + 1 and max(took.values()) < 5,
          "reads of local bytes or the listing waited for the bucket: %s" % took)
    for i in held:
        check(local[i][0] == content(1000 + i, 65536)[4096:8192], "h%d did not read back" % i)
    for t in threads:
        t.join()
    bad = [i for i in range(n) if results.get(i) != content(i, 65536)]
    check(not bad, "emptied files that did not read back once the bucket answered: %s" % bad[:10])
    for fid in held.values():
        a.close(fid)
    agree("reads beside restages")

elif step in ("first-reads-put", "first-reads", "whole-reads"):
    # Emptied files of SIZE_MIB MiB (16) read by FILES sessions at once (4): their first READs
    # while the bucket holds back everything past their first MiB (the caller's gate), then whole
    # once it answers.
    files, size = int(os.environ.get("FILES", "4")), int(os.environ.get("SIZE_MIB", "16")) << 20
    if step == "first-reads-put":
        for i in range(files):
            a.put("big%d" % i, content(i, size))
    else:
        readers = [session() for _ in range(files)]
        results = {}

        def first(i):
            s = readers[i]
            began = time.monotonic()
            fid = s.open("big%d" % i, access=FILE_READ_DATA)
            try:
                results[i] = (s.conn.readFile(s.tid, fid, 0, 65536), time.monotonic() - began)
            finally:
                s.close(fid)

        def whole(i):
            results[i] = (readers[i].read("big%d" % i), 0)

        threads = [threading.Thread(target=first if step == "first-reads" else whole, args=(i,), daemon=True)
                   for i in range(files)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(5 if step == "first-reads" else 300)
        if step == "first-reads":
            print("first reads: %s" % {i: round(r[1], 2) for i, r in results.items()}, flush=True)
            check(len(results) == files, "first READs not answered within 5 s: %d of %d" % (files - len(results), files))
            for i, (got, _) in results.items():
                check(got == content(i, size)[:65536], "the first READ of big%d" % i)
        else:
            for i in range(files):
                check(i in results and results[i][0] == content(i, size), "big%d did not read back whole" % i)
            agree("whole reads of emptied files")
elif step == "capacity":
    # Local work (a logon, a tree connect, a listing of a folder, a read of bytes that are all on
    # disk, each answer up to 1 MiB) is answered within LIMIT seconds, however many commands wait
    # for the stopped bucket beside it: WAITERS sessions each in a CLOSE that commits, WAITERS
    # connections ending with files they wrote and never closed, READERS sessions each reading
    # 1 MiB of a file whose bytes are in the bucket only (together more than the room for answers),
    # and six sessions each reading a file below a folder whose rename waits.
    waiters = int(os.environ.get("WAITERS", "12"))
    readers = int(os.environ.get("READERS", "6"))
    limit = float(os.environ.get("LIMIT", "5"))
    a.conn.createDirectory("BrantelTM", "plain")
    a.put("plain\\p", content(8, 100))
    a.conn.createDirectory("BrantelTM", "deep")
    for n in range(readers):
        a.put("e%d" % n, content(n, 4096))
    for n in range(6):
        a.put("deep\\f%d" % n, content(n, 4096))
    held = a.open("held", 2)
    a.write(held, content(7, 1 << 20))

    def local_work(what):
        """Runs the local work beside what waits, checked to end within the limit; its thread."""
        took = {}

        def work():
            began = time.monotonic()
            c = session()
            took["logon"] = time.monotonic() - began
            began = time.monotonic()
            folder = c.open("plain", options=1, access=FILE_READ_DATA)
            c.conn.getSMBServer().queryDirectory(c.tid, folder, "*", informationClass=FILEID_BOTH_DIRECTORY_INFORMATION,
                                                 maxBufferSize=1 << 20)
            c.close(folder)
            took["listing"] = time.monotonic() - began
            began = time.monotonic()
            got = a.conn.readFile(a.tid, held, 0, 1 << 20)
            took["read" if got == content(7, 1 << 20) else "misread"] = time.monotonic() - began

        t = threading.Thread(target=work, daemon=True)
        t.start()
        t.join(limit)
        print("%s: %s" % (what, ", ".join("%s %.2f s" % kv for kv in took.items())), flush=True)
        check(not t.is_alive() and "misread" not in took,
              "%s: local work waited for the bucket (%s)" % (what, ", ".join(took) or "no logon"))
        return t

    def beside(what, groups):
        """Sessions made by `prepare(n)` (a few at a time), each doing `wait(made, n)` with the S3
        server stopped (the groups in order, half a second apart), and the local work beside them;
        then the S3 server resumes, every one of them finishes, and their connections close."""
        with ThreadPoolExecutor(8) as pool:
            ready = [list(pool.map(prepare, range(count))) for prepare, _, count in groups]
        os.kill(s3pid, signal.SIGSTOP)
        ended, threads = [], []
        for (_, wait, count), made in zip(groups, ready):
            for n in range(count):
                threads.append(threading.Thread(target=lambda n=n, wait=wait, made=made: ended.append(wait(made[n], n)),
                                                daemon=True))
                threads[-1].start()
            time.sleep(0.5)
        time.sleep(1)
        work = local_work("%s, the bucket stopped" % what)
        os.kill(s3pid, signal.SIGCONT)
        for t in threads + [work]:
            t.join(120)
        check(len(ended) == len(threads), "%s: %d of %d finished" % (what, len(ended), len(threads)))
        for made in ready:
            for s, _ in made:
                s.conn.getSMBServer().get_socket().close()

    def written(n):
        s = session()
        fid = s.open("w%d" % n, 5)
        s.write(fid, content(n, 65536))
        return s, fid

    # Once the S3 server resumes it has every command's calls queued; a busy machine may leave one
    # of them unanswered past the daemon's bound on a bucket call that makes no progress. That
    # command answers STATUS_IO_DEVICE_ERROR, and a file whose commit it was is left to the
    # retries (waited for below). A command that fails sooner, or otherwise, is a fault.
    stall_bound = 30
    gave_up = []

    def gives_up(what, command):
        began = time.monotonic()
        try:
            command()
        except SessionError as e:
            took = time.monotonic() - began
            if "IO_DEVICE_ERROR" in str(e) and took >= stall_bound:
                gave_up.append(what)
            else:
                check(False, "%s: %s after %.1f s" % (what, e, took))

    def closes(held, n):
        gives_up("a CLOSE beside the local work", lambda: held[0].close(held[1]))

    def ends(held, n):
        held[0].conn.getSMBServer().get_socket().shutdown(2)

    def opened(n):
        s = session()
        return s, s.open("e%d" % n, access=FILE_READ_DATA)

    def reads_bucket(held, n):
        gives_up("a READ of a file in the bucket only",
                 lambda: held[0].conn.readFile(held[0].tid, held[1], 0, 1 << 20))

    def below(n):
        s = session()
        return s, s.open("deep\\f%d" % n, access=FILE_READ_DATA)

    def reads_below(held, n):
        # Answered once the rename is done, or refused at the daemon's wait bound.
        try:
            held[0].conn.readFile(held[0].tid, held[1], 0, 4096)
        except SessionError as e:
            check("IO_DEVICE_ERROR" in str(e), "a READ below the folder being renamed: %s" % e)

    def renamed(n):
        s = session()
        return s, s.open("deep", options=1)

    def renames(held, n):
        try:
            held[0].rename(held[1], "deep2")
            held[0].close(held[1])
        except SessionError as e:
            check(False, "the rename of the folder: %s" % e)

    beside("%d CLOSEs that commit" % waiters, [(written, closes, waiters)])
    beside("%d connections ending with files to commit" % waiters, [(written, ends, waiters)])
    beside("%d READs of files in the bucket only" % readers, [(opened, reads_bucket, readers)])
    beside("six READs below a folder whose rename waits", [(renamed, renames, 1), (below, reads_below, 6)])
    a.close(held)
    if gave_up:
        print("gave up at the bucket's bound once it resumed: %d (%s)" % (len(gave_up), ", ".join(sorted(set(gave_up)))),
              flush=True)
    if control:
        deadline = time.monotonic() + wait_seconds
        while waiting_files() != 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        check(waiting_files() == 0, "files still wait for their commits after the bucket came back")
    agree("after the bucket came back")

elif step == "reads-beside-openings":
    # READs of files whose bytes are all on disk, through handles opened before and through a new
    # session, are answered while another session's command on that file waits for the stopped
    # bucket: its first WRITE since the file's commit, its truncation, and the CLOSE of a file
    # made new and never written. The command is still waiting when the READs have their
    # answers (each of its bucket calls stalls far longer than LIMIT).
    limit = float(os.environ.get("LIMIT", "20"))
    size = 300000
    for n, name in enumerate(("L", "T")):
        a.put(name, content(n, size))
        reads(a, name, content(n, size), "%s brought back" % name)
        try:
            mark = os.getxattr(os.path.join(share, name), "user.brantel.band")
        except OSError:
            mark = None
        check(mark is None, "%s is not all on disk (%s)" % (name, mark))
    # One session for each command: they wait side by side.
    w = {name: session() for name in ("L", "T", "N")}
    opened = {name: w[name].open(name, 2 if name == "N" else 1) for name in w}
    readers = [session() for _ in range(4)]
    held = {name: [(s, s.open(name, access=FILE_READ_DATA)) for s in readers] for name in w}
    expected = {"L": content(0, size), "T": content(1, size), "N": b""}
    commands = [
        ("L", "a first WRITE", lambda: w["L"].write(opened["L"], b"w" * 4096, size)),
        ("T", "a truncation", lambda: w["T"].conn.getSMBServer().setInfo(
            w["T"].tid, opened["T"], (100000).to_bytes(8, "little"), infoType=SMB2_0_INFO_FILE,
            fileInfoClass=SMB2_FILE_END_OF_FILE_INFO)),
        ("N", "the CLOSE of a new file", lambda: w["N"].close(opened.pop("N"))),
    ]
    waiting = []

    def command(what, job):
        try:
            job()
        except SessionError as e:
            check(False, "%s after the bucket came back: %s" % (what, e))

    def read_held(s, fid, name, got):
        try:
            got.append(s.conn.readFile(s.tid, fid, 0, size))
        except SessionError as e:
            got.append(b"" if e.getErrorCode() == 0xC0000011 else str(e))  # the end of the file

    def read_new(name, got):
        try:
            got.append(session().read(name))
        except SessionError as e:
            got.append(str(e))

    os.kill(s3pid, signal.SIGSTOP)
    try:
        for name, what, job in commands:
            waiting.append(threading.Thread(target=command, args=(what, job), daemon=True))
            waiting[-1].start()
            time.sleep(1)
            got = []
            threads = [threading.Thread(target=read_held, args=(s, fid, name, got), daemon=True)
                       for s, fid in held[name]]
            threads.append(threading.Thread(target=read_new, args=(name, got), daemon=True))
            began = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join(max(0.1, limit - (time.monotonic() - began)))
            print("%s: %d READs of %s in %.2f s" % (what, len(got), name, time.monotonic() - began), flush=True)
            check(len(got) == len(threads) and all(g == expected[name] for g in got),
                  "%s: READs of %s waited for it (%d of %d answered, %s)"
                  % (what, name, len(got), len(threads), [g[:40] if isinstance(g, str) else len(g) for g in got]))
            check(waiting[-1].is_alive(), "%s did not wait for the stopped bucket" % what)
    finally:
        os.kill(s3pid, signal.SIGCONT)
    for t in waiting:
        t.join(300)
    for name in held:
        for s, fid in held[name]:
            s.close(fid)
    for name, fid in opened.items():
        w[name].close(fid)
    reads(a, "L", content(0, size) + b"w" * 4096, "L after its WRITE")
    reads(a, "T", content(1, size)[:100000], "T after its truncation")
    agree("the bucket back")

elif step == "new-file-stopped":
    # A file the share makes while the bucket is stopped is written (two WRITEs, answered once
    # its bytes are on disk) and read back at once; its CLOSE waits for the bucket, and its bytes
    # reach it once the bucket is back.
    limit = float(os.environ.get("LIMIT", "20"))
    body = content(5, 200000)
    done, failed = [], []

    def written():
        try:
            fid = b.open("new", 2)
            b.write(fid, body[:65536])
            b.write(fid, body[65536:], 65536)
            done.append(fid)
        except SessionError as e:
            failed.append(str(e))

    os.kill(s3pid, signal.SIGSTOP)
    try:
        t = threading.Thread(target=written, daemon=True)
        t.start()
        t.join(limit)
        check(done and not failed, "the new file's WRITEs waited for the bucket (%s)" % (failed or "no answer"))
        if done:
            reads(a, "new", body, "the new file with the bucket stopped")
    finally:
        os.kill(s3pid, signal.SIGCONT)
    t.join(300)
    if done:
        b.close(done[0])
    reads(a, "new", body, "the new file after its CLOSE")
    agree("the new file committed")
    check(bucket.objects().get("new") == len(body), "the new file's object: %s" % bucket.objects().get("new"))
    if control:
        # The bucket's copy of the counter follows the growth the stopped bucket did not take.
        mirrored = bucket.body("_usage").decode()
        check(mirrored == "used_bytes=%d\n" % used_bytes(control, token),
              "the usage object says %r, the counter %d" % (mirrored, used_bytes(control, token)))

elif step == "sk-put":
    a.put("sk_x", content(7, 3988))
    agree("sk_x committed")

elif step == "sk-rename":
    # Waits for the stopped bucket; the daemon is killed meanwhile.
    move(a, "sk_x", "sk_y")

elif step == "sk-again":
    # The old name made again while the cut-short rename waits for the bucket, by either session
    # and in either spelling: it waits with the rename's names and is refused as a waiting name is.
    for s, name in ((a, "sk_x"), (b, "SK_X")):
        try:
            fid = s.open(name, 2)
            check(False, "%s was made again while its rename waits for the bucket" % name)
            try:
                s.write(fid, b"new" * 10)
                s.close(fid)
            except SessionError:
                pass
        except SessionError as e:
            check(e.getErrorCode() == 0xC0000185, "making %s again: %s" % (name, e))

elif step == "sk-after":
    reads(a, "sk_y", content(7, 3988), "the renamed file")
    reads(b, "SK_Y", content(7, 3988), "the renamed file in another spelling")
    b.put("Sk_X", b"new" * 10, 2)
    reads(a, "sk_x", b"new" * 10, "the old name made again")
    agree("the rename finished")

elif step == "ss-put":
    a.put("ss_done", content(20, 70000))
    a.put("ss_x", content(21, 5000))
    a.conn.createDirectory("BrantelTM", "ss_d")
    agree("the files of a stalled start")

elif step == "ss-leave":
    # Files written and left open: the daemon is killed while this session keeps them.
    for name, n, size in (("ss_left", 7, 1024 * 1024 + 7), ("ss_d\\ss_big", 12, 9 * 1024 * 1024 + 3)):
        fid = a.open(name, 5)
        a.write(fid, content(n, size))
    print("left open", flush=True)
    time.sleep(600)

elif step == "ss-rename":
    # Waits for the stopped bucket; the daemon is killed meanwhile.
    move(a, "ss_x", "ss_y")

elif step == "ss-stalled":
    # The daemon started with the bucket stopped (it takes connections and never answers): a
    # logon, a listing, a READ of a file left open (its bytes are local) and a WRITE to it are
    # answered well within one stalled bucket call (30 s), each in its own time.
    def within(what, job):
        began = time.time()
        try:
            job()
        except SessionError as e:
            check(False, "%s with the bucket stopped: %s" % (what, e))
        took = time.time() - began
        check(took < 10, "%s with the bucket stopped took %.1f s" % (what, took))

    within("a logon", session)
    def listing():
        root = a.open("", options=1, access=FILE_READ_DATA)
        a.conn.getSMBServer().queryDirectory(a.tid, root, "*", informationClass=FILEID_BOTH_DIRECTORY_INFORMATION,
                                             maxBufferSize=65535)
        a.close(root)

    within("a listing", listing)
    within("a READ of a file left open", lambda: reads(b, "ss_left", content(7, 1024 * 1024 + 7), "stalled start"))
    fid = a.open("ss_left")
    within("a WRITE to a file left open", lambda: a.write(fid, b"w" * 4096, 1024 * 1024 + 7))
    # The bucket back: this CLOSE's commit and the start's own commit of the file meet in order.
    os.kill(s3pid, signal.SIGCONT)
    a.close(fid)

elif step == "ss-after":
    reads(a, "ss_left", content(7, 1024 * 1024 + 7) + b"w" * 4096, "a file left open, written after the start")
    reads(a, "ss_d\\ss_big", content(12, 9 * 1024 * 1024 + 3), "a file left open")
    reads(b, "ss_y", content(21, 5000), "a rename cut short")
    check(a.absent("ss_x"), "the renamed file is back under its old name")
    agree("the bucket's part of a stalled start")

elif step == "fold-put":
    a.conn.createDirectory("BrantelTM", "D")
    for n in range(FOLDER_FILES):
        a.put("D\\c%d" % n, content(n, 8192))
    agree("the folder written")

elif step == "fold-rename":
    # Waits for the bucket's copies; the daemon is killed meanwhile.
    fid = a.open("D", options=1)
    a.rename(fid, "E")

elif step == "fold-renew":
    # As the bucket comes back, three files of the moved folder are deleted and made anew at
    # once, each as soon as the share lets it.
    deadline = time.time() + 150
    left = [5, 6, 7]
    while left and time.time() < deadline:
        n = left[0]
        try:
            try:
                a.conn.deleteFile("BrantelTM", "E\\c%d" % n)
            except SessionError as e:
                if e.getErrorCode() != 0xC0000034:
                    raise
            a.put("E\\c%d" % n, content(1000 + n, 8192), 2)
            left.pop(0)
        except SessionError:
            time.sleep(0.2)
    check(not left, "files of the moved folder not made anew: %s" % left)

elif step == "fold-after":
    for n in range(FOLDER_FILES):
        want = content(1000 + n, 8192) if n in (5, 6, 7) else content(n, 8192)
        reads(a, "E\\c%d" % n, want, "the moved folder")
    agree("the moved folder")

elif step == "refuse":
    # A file the test bucket cannot hold (a name of 250 characters): its object is refused, and
    # so is its delete, which stays written down. Then, with the bucket away, a committed file is
    # deleted and another's CLOSE fails: the bucket back, both are carried out (the caller waits
    # for them) while the refused delete keeps waiting on its own.
    refused = "z" * 250
    fid = a.open(refused, 5)
    for job in (lambda: a.write(fid, b"q" * 1000), lambda: a.close(fid)):
        try:
            job()
        except SessionError:
            pass
    a.conn.deleteFile("BrantelTM", refused)
    a.put("hd", content(8, 5000))
    late = a.open("late", 5)
    a.write(late, content(9, 300000))
    os.kill(s3pid, signal.SIGKILL)
    try:
        a.close(late)
        check(False, "the CLOSE of late succeeded with the bucket away")
    except SessionError:
        pass
    a.conn.deleteFile("BrantelTM", "hd")

elif step == "refuse-after":
    objects = bucket.objects()
    check("hd" not in objects, "the deleted file's object is still there")
    check(objects.get("late") == 300000, "the file closed while the bucket was away: %s" % objects.get("late"))
    reads(a, "late", content(9, 300000), "the file closed while the bucket was away")
    agree("the bucket back beside a refused change")

elif step == "bundle":
    # A folder of many committed files, for the next step to rename.
    a.conn.createDirectory("BrantelTM", "y.inProgress")
    for n in range(60):
        a.put("y.inProgress\\b%d" % n, content(n, 20000 + n))
    agree("the bundle written")

elif step == "rename-bundle":
    fid = a.open("y.inProgress", options=1)
    a.rename(fid, "y.sparsebundle")

elif step == "after-kill":
    for n in range(60):
        reads(a, "y.sparsebundle\\b%d" % n, content(n, 20000 + n), "after the restart")
    agree("after the restart")

elif step == "spellings":
    # Another spelling of a name reaches the same file, and the same object.
    a.conn.createDirectory("BrantelTM", "d")
    a.put("d\\cv.txt", b"a" * 4096)
    fid = b.open("d\\CV.TXT")
    b.write(fid, b"b" * 10, 4096)
    b.close(fid)
    reads(a, "d\\cv.txt", b"a" * 4096 + b"b" * 10, "a write through another spelling")
    agree("a write through another spelling")
    # A rename onto another spelling of an existing name replaces that name's file and object; a
    # move into a folder named in another spelling lands under the folder's own name.
    a.conn.createDirectory("BrantelTM", "cdir")
    for files, old, new, name, body, what in (
            ({"d\\rt_dst": b"D" * 100, "d\\rt_src": b"S" * 200}, "d\\rt_src", "d\\RT_DST", "d\\rt_dst",
             b"S" * 200, "a rename onto another spelling"),
            ({"cf": b"C" * 300}, "cf", "CDIR\\cf", "cdir\\cf", b"C" * 300,
             "a move into another spelling of a folder")):
        for f, data in files.items():
            a.put(f, data)
        move(b, old, new)
        reads(a, name, body, what)
        agree(what)

    # A name whose key the bucket cannot hold (with the prefix, more than 1024 bytes) is refused
    # before anything is made, whether created or renamed to; one at the limit is taken.
    room = 1024 - len(bucket.prefix) - 1
    deep = "\\".join(c * 200 for c in "pqrs")
    for n in range(1, 5):
        a.conn.createDirectory("BrantelTM", "\\".join(c * 200 for c in "pqrs"[:n]))
    at_limit = deep + "\\" + "n" * (room - len(deep) - 1)
    a.put(at_limit, b"L" * 10)
    for what, job in (("a CREATE", lambda: a.put(at_limit + "x", b"X")),
                      ("a rename", lambda: move(b, "d\\cv.txt", at_limit + "y", 1))):
        try:
            job()
            check(False, "%s of a name past the bucket's limit was taken" % what)
        except SessionError as e:
            check(e.getErrorCode() in (0xC0000106, 0xC0000033), "%s past the limit: %s" % (what, e))
    agree("names past the bucket's limit")

    # Two sessions making one new name in two spellings at the same moment, or one making it
    # while the other renames another file onto it, end with one file (a create of a name that
    # is there is told so, a rename onto a file still open is refused, one that comes after its
    # CLOSE replaces it).
    def made(s, name, data, disposition):
        fid = s.open(name, disposition)
        s.write(fid, data)
        s.close(fid)

    for n in range(rounds):
        for what, first, second, exclusive in (
                ("open-if", lambda: made(a, "rc%d_name" % n, b"a" * 2000, 3),
                 lambda: made(b, "RC%d_NAME" % n, b"b" * 1500, 3), False),
                ("create", lambda: made(a, "rk%d_name" % n, b"a" * 2000, 2),
                 lambda: made(b, "RK%d_NAME" % n, b"b" * 1500, 2), True),
                ("create and rename", lambda: made(a, "rr%d_Target" % n, b"a" * 2000, 2),
                 lambda: move(b, "rr%d_src" % n, "RR%d_TARGET" % n, 1), True)):
            if what == "create and rename":
                a.put("rr%d_src" % n, b"s" * 700)
            errors = race(first, second, rng.random() * 0.01)
            made_as = {"open-if": "rc%d_name", "create": "rk%d_name", "create and rename": "rr%d_target"}[what] % n
            spellings = [f for f in share_files(share) if f.lower() == made_as]
            check(len(spellings) == 1, "%s, round %d: %s" % (what, n, spellings))
            if what == "create and rename" and errors == [None, None]:
                # The file was made and closed before the rename reached it: the rename replaced
                # it, and the name holds the renamed file's bytes.
                reads(a, made_as, b"s" * 700, "%s, round %d: the rename after the create" % (what, n))
                check(a.absent("rr%d_src" % n), "%s, round %d: the renamed file is still there" % (what, n))
            elif exclusive:
                check(sum(e is None for e in errors) == 1,
                      "%s, round %d: %s" % (what, n, [str(e) for e in errors]))
            else:
                check(errors == [None, None], "%s, round %d: %s" % (what, n, [str(e) for e in errors]))
    agree("spellings made at once")

elif step == "stream-rename":
    # A folder renamed through a handle on one of its streams moves everything below it.
    a.conn.createDirectory("BrantelTM", "d\\fs1")
    a.put("d\\fs1\\f", b"F" * 5000)
    move(b, "d\\fs1:strm", "d\\fs2", disposition=3)
    reads(a, "d\\fs2\\f", b"F" * 5000, "a folder renamed through its stream")
    agree("a folder renamed through its stream")
    a.conn.deleteFile("BrantelTM", "d\\fs2\\f")
    a.conn.deleteDirectory("BrantelTM", "d\\fs2")
    agree("the renamed folder deleted")

elif step == "disposition":
    def opens(s, name):
        try:
            s.close(s.open(name))
            return "opened"
        except SessionError as e:
            return str(e)

    a.put("dp", content(5, 70000))
    fid = a.open("dp")
    dispose(a, fid, True)
    got = opens(b, "dp")
    check("STATUS_DELETE_PENDING" in got, "an open of a file whose delete flag is set: %s" % got)
    dispose(a, fid, False)
    got = opens(b, "dp")
    check(got == "opened", "an open once the delete flag was cleared: %s" % got)
    dispose(a, fid, True)
    a.close(fid)
    check(b.absent("dp"), "the file whose delete flag was set is still there")
    agree("a delete flag")

elif step == "kept-names":
    # The usage counter's object is the daemon's own: no name a client makes reaches its key, in
    # any way of making a name, and a text that reads as a count never becomes the counter. A
    # name of its own in another spelling is taken, and is then what the counter's spelling
    # reaches.
    huge = b"used_bytes=1099511627776\n"
    a.put("kn_src", b"s" * 100)
    a.conn.createDirectory("BrantelTM", "kn_dir")
    for what, job in (("a new file", lambda: a.put("_usage", huge, 2)),
                      ("a file opened if there", lambda: a.put("_usage", huge, 3)),
                      ("a file overwritten if there", lambda: a.put("_usage", huge, 5)),
                      ("a new folder", lambda: a.conn.createDirectory("BrantelTM", "_usage")),
                      ("a file renamed onto it", lambda: move(b, "kn_src", "_usage")),
                      ("a folder renamed onto it", lambda: move(b, "kn_dir", "_usage"))):
        try:
            job()
            check(False, "%s: the counter's name was made" % what)
        except SessionError as e:
            check(e.getErrorCode() == 0xC0000022, "%s: %s" % (what, e))
    check("_usage" not in os.listdir(share), "the counter's name is in the share")
    a.put("_USAGE", huge, 2)
    reads(b, "_usage", huge, "another spelling of the counter's name")
    try:
        move(b, "_USAGE", "_usage")
        check(False, "another spelling was renamed to the counter's name")
    except SessionError as e:
        check(e.getErrorCode() == 0xC0000022, "a rename to the counter's spelling: %s" % e)
    agree("names the counter keeps")
    if control:
        counter_mirrored("names the counter keeps")

elif step == "kept-names-after":
    # After a restart whose counter's object was no count: the bucket answered, so the counter is
    # the bucket's objects, and its object holds that count again.
    reads(a, "_USAGE", b"used_bytes=1099511627776\n", "another spelling of the counter's name")
    agree("after a restart")

    def connected():
        request = urllib.request.Request("http://127.0.0.1:%d/destinations" % control,
                                         headers={"X-Brantel-Token": token})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)[0]["connected"]

    check(eventually(connected), "the bucket counts as unreachable")
    counter_mirrored("after a restart")

elif step == "reused-numbers":
    # A committed file deleted with the bucket stopped goes from the host at once while its
    # removal waits for the bucket; another session makes new files meanwhile, one of which the
    # host may give the deleted file's inode number. Every CREATE is answered, and once the bucket
    # is back every new file is in it and none is left waiting.
    count = int(os.environ.get("FILES", "40"))
    reused = 0
    for n in range(rounds):
        old = "rn%d_x" % n
        a.put(old, content(n, 4096))
        agree("round %d: the file to delete" % n)
        gone = os.stat(os.path.join(share, old))
        made, failed = [], []
        os.kill(s3pid, signal.SIGSTOP)
        try:
            fid = a.open(old, options=0x1000)  # FILE_DELETE_ON_CLOSE
            deleting = threading.Thread(target=lambda: a.close(fid))
            deleting.start()
            for _ in range(600):
                if not os.path.exists(os.path.join(share, old)):
                    break
                time.sleep(0.05)
            check(not os.path.exists(os.path.join(share, old)), "round %d: the deleted file stays" % n)
            for i in range(count):
                new = "rn%d_n%d" % (n, i)
                try:
                    made.append((new, b.open(new, 2)))
                except SessionError as e:
                    failed.append("%s: %s" % (new, e))
                path = os.path.join(share, new)
                if os.path.exists(path) and os.stat(path).st_ino == gone.st_ino:
                    reused += 1
        finally:
            os.kill(s3pid, signal.SIGCONT)
        deleting.join()
        check(not failed, "round %d: CREATEs of new names refused: %s" % (n, failed[:3]))
        for i, (new, fid) in enumerate(made):
            b.write(fid, content(i, 100 + i))
            b.close(fid)
        eventually(lambda: (not control or waiting_files() == 0) and all(new in bucket.objects() for new, _ in made))
        objects = bucket.objects()
        check(all(objects.get(new) == 100 + i for i, (new, _) in enumerate(made)),
              "round %d: new files missing from the bucket: %s" % (n, [new for new, _ in made if new not in objects][:3]))
        if control:
            check(waiting_files() == 0, "round %d: files left waiting" % n)
        agree("round %d: new files beside a deleted one" % n)
    print("new files given a deleted file's inode number: %d" % reused, flush=True)

elif step == "pending-delete":
    # The last CLOSE of a file whose delete is pending, with the bucket gone: the file goes, and
    # its object follows once the bucket answers (the caller brings it back).
    a.put("pd", content(6, 90000))
    fid = a.open("pd")
    dispose(a, fid, True)
    os.kill(s3pid, signal.SIGKILL)
    try:
        a.close(fid)
    except SessionError as e:
        check(False, "the CLOSE of a file to delete with the bucket gone: %s" % e)
    check(a.absent("pd"), "the deleted file still opens")

elif step == "owed":
    # A deleting CLOSE (the delete asked on open or through SET_INFO) whose removal gives up at
    # the bound while a rename of the file's folder waits for the stopped bucket: it answers an
    # error and keeps the file; the bytes it wrote count as waiting, and reach the bucket under
    # the folder's new name once it answers.
    cases = (("on-close", 0x1000), ("set-info", 0))
    for n, (how, options) in enumerate(cases):
        folder = "owed_%s" % how
        a.conn.createDirectory("BrantelTM", folder)
        a.put(folder + "\\f", content(n, 3 << 20))
        w = session()
        fid = w.open(folder + "\\f", 1, options=options)
        if how == "set-info":
            dispose(w, fid, True)
        w.write(fid, content(40 + n, (1 << 20) + 7))
        os.kill(s3pid, signal.SIGSTOP)
        r = session()
        renamed = []

        def rename_folder():
            try:
                held = r.open(folder, options=1)
                try:
                    r.rename(held, folder + "_moved")
                finally:
                    r.close(held)
                renamed.append("done")
            except SessionError as e:
                renamed.append(str(e))

        mover = threading.Thread(target=rename_folder)
        mover.start()
        for _ in range(200):
            if os.path.isdir(os.path.join(share, folder + "_moved")):
                break
            time.sleep(0.05)
        try:
            w.close(fid)
            closed = "done"
        except SessionError as e:
            closed = str(e)
        check("IO_DEVICE_ERROR" in closed, "%s: the CLOSE beside the waiting rename: %s" % (how, closed))
        check(os.path.exists(os.path.join(share, folder + "_moved", "f")), "%s: the file went" % how)
        check(waiting_files() >= 1, "%s: nothing counts as waiting" % how)
        os.kill(s3pid, signal.SIGCONT)
        mover.join()
        check(renamed == ["done"], "%s: the rename: %s" % (how, renamed))
        mine = content(40 + n, (1 << 20) + 7) + content(n, 3 << 20)[(1 << 20) + 7:]
        reads(a, folder + "_moved\\f", mine, how)
        for _ in range(300):
            if waiting_files() == 0 and not disagreement(share, bucket, used_bytes(control, token)):
                break
            time.sleep(0.1)
        check(waiting_files() == 0, "%s: still waiting" % how)
        check(bucket.body(folder + "_moved/f") == mine, "%s: the bucket lacks the bytes of the CLOSE" % how)
        agree("%s: the bucket back" % how)

elif step == "first-commits":
    # Six sessions put a file each at once; one whose CLOSE the bucket did not take is put again.
    def put_one(n):
        s = session()
        for attempt in range(2):
            try:
                s.put("fc_%d" % n, content(50 + n, 100000 + n))
                return None
            except SessionError as e:
                if e.getErrorCode() != 0xC0000185 or attempt:
                    return "fc_%d: %s" % (n, e)

    with ThreadPoolExecutor(6) as pool:
        for error in pool.map(put_one, range(6)):
            check(error is None, error)

elif step == "start-owed":
    # The bucket away from the start: six sessions' files are kept, and their CLOSEs say that
    # the bucket did not take them.
    for n in range(6):
        s = session()
        fid = s.open("first_%d" % n, 5)
        s.write(fid, content(n, 256 * 1024 + n))
        try:
            s.close(fid)
            check(False, "first_%d: the CLOSE succeeded with the bucket away" % n)
        except SessionError as e:
            check(e.getErrorCode() == 0xC0000185, "first_%d: the CLOSE: %s" % (n, e))
    check(waiting_files() == 6, "the files whose CLOSE failed do not wait: %d" % waiting_files())

elif step == "owed-closes":
    # CLOSEs of several connections that come together while what must come before any commit
    # waits for the bucket (the start's look for earlier histories): each is answered as owed once
    # it waited its bound. With LOGS (the daemon's log folder) set, no look ended while they were
    # answered: none of them waited for one.
    import glob

    def looks_ended():
        return sum(open(f, errors="replace").read().count("adoption detection stopped")
                   for f in glob.glob(os.environ["LOGS"] + "/brantel.log.*"))

    sessions = [session() for _ in range(3)]
    fids = []
    for n, s in enumerate(sessions):
        fids.append(s.open("owed_close_%d" % n, 5))
        s.write(fids[n], content(60 + n, 100000 + n))
    answers = {}

    def close(n):
        try:
            sessions[n].close(fids[n])
            answers[n] = "done"
        except SessionError as e:
            answers[n] = e.getErrorCode()

    before = looks_ended() if os.environ.get("LOGS") else 0
    closing = [threading.Thread(target=close, args=(n,)) for n in range(3)]
    for t in closing:
        t.start()
    for t in closing:
        t.join()
    if os.environ.get("LOGS"):
        check(looks_ended() == before, "the CLOSEs were answered only once a look gave up")
    check(all(answers[n] == 0xC0000185 for n in range(3)), "the CLOSEs: %s" % answers)
    if control:
        check(waiting_files() == 3, "the files whose CLOSE was owed do not wait: %d" % waiting_files())

elif step == "owed-close":
    # One file whose CLOSE comes before the start's look for earlier histories has run: its bytes
    # are kept and owed to the bucket. OWED: the file's name.
    fid = a.open(os.environ.get("OWED", "owed"), 5)
    a.write(fid, content(80, 100000))
    try:
        a.close(fid)
        check(False, "the CLOSE committed before the look for earlier histories ran")
    except SessionError as e:
        check(e.getErrorCode() == 0xC0000185, "the CLOSE: %s" % e)
    check(waiting_files() >= 1, "the file whose CLOSE was owed does not wait")

elif step == "close-at-stop":
    # A file written while the bucket is stopped, its CLOSE sent as the daemon is told to stop:
    # answered or cut off, its bytes are the next start's to commit. AT_STOP: the file's name.
    fid = a.open(os.environ.get("AT_STOP", "at_stop"), 5)
    a.write(fid, content(70, 200000))
    print("closing", flush=True)
    try:
        a.close(fid)
    except Exception:
        pass

elif step == "hold-open":
    # A file written and left open: the daemon stops (or is killed) while this session keeps it.
    fid = a.open("held", 5)
    a.write(fid, content(30, 3 * 1024 * 1024 + 30))
    print("left open", flush=True)
    time.sleep(600)

elif step == "hold-many":
    # HOLD_FILES files (100) written by one session and left open: the daemon stops while it keeps
    # them.
    for n in range(int(os.environ.get("HOLD_FILES", "100"))):
        fid = a.open("many_%d" % n, 5)
        a.write(fid, content(90 + n, 4096 + n))
    print("left open", flush=True)
    time.sleep(600)

elif step == "mirrored":
    counter_mirrored("before the bucket went")

elif step == "cut-offline":
    # With the bucket away all along: the file left open is cut to 1 MiB, another is written and
    # cut to nothing; their CLOSEs leave them for the bucket.
    def cut(fid, length):
        a.conn.getSMBServer().setInfo(a.tid, fid, length.to_bytes(8, "little"), infoType=SMB2_0_INFO_FILE,
                                      fileInfoClass=SMB2_FILE_END_OF_FILE_INFO)

    for name, fill in (("held", None), ("cut", content(31, 256 * 1024))):
        fid = a.open(name, 5 if fill else 1)
        if fill:
            a.write(fid, fill)
        cut(fid, 0 if fill else 1024 * 1024)
        try:
            a.close(fid)
        except SessionError as e:
            check(e.getErrorCode() == 0xC0000185, "%s: the CLOSE: %s" % (name, e))
    check(used_bytes(control, token) == 1024 * 1024, "the counter after the cuts: %d" % used_bytes(control, token))

elif step == "early":
    # A client's file once the bucket is back: its CLOSE commits it.
    a.put("early.bin", content(32, 5000))

elif step == "counted":
    # Once nothing waits, the counter, its copy in the bucket and the objects' sum agree.
    def settled():
        used = used_bytes(control, token)
        try:
            mirrored = bucket.body("_usage") == b"used_bytes=%d\n" % used
        except Exception:  # no copy yet
            mirrored = False
        return waiting_files() == 0 and mirrored and not disagreement(share, bucket, used)

    for _ in range(1200):
        if settled():
            break
        time.sleep(0.1)
    check(waiting_files() == 0, "files still wait for the bucket")
    counter_mirrored("the bucket's part of the start")
    agree("the bucket's part of the start")

elif step == "agree":
    check(a.absent("pd"), "the deleted file opens again")
    agree("the bucket back")

sys.exit(1 if failures else 0)

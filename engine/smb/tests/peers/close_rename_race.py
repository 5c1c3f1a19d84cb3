"""Races one session's CLOSE against another session's rename of the closing file's folder, and of
a committed file over the closing file, ROUNDS times each, and reads every file back through the
share. Arguments: port user password rounds. Prints what did not read back and exits 1 then.
Run with /usr/bin/python3; tests/peer/lib must be on PYTHONPATH."""
import random
import sys
import threading
import time

from impacket.smbconnection import SessionError
from smb_session import Session

port, user, password, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
a, b = Session(port, user, password), Session(port, user, password)
rng = random.Random(7)
failures = []


def content(n, size):
    return (b"%-16d" % n) * (size // 16) + b"x" * (size % 16)


def race(first, second, delay):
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


def reads(name, body):
    try:
        got = b.read(name)
    except SessionError as e:
        got = str(e).encode()
    if got != body:
        failures.append("%s does not read back (%s)" % (name, got[:60]))


for n in range(rounds):
    a.conn.createDirectory("BrantelTM", "D%d" % n)
    body = content(n, 3 * 1024 * 1024 + 17)
    fid = a.open("D%d\\F" % n, 2)
    a.write(fid, body)
    folder = b.open("D%d" % n, options=1)
    errors = race(lambda: a.close(fid), lambda: b.rename(folder, "E%d" % n), rng.uniform(0, 0.05))
    b.close(folder)
    if errors != [None, None]:
        failures.append("folder round %d: %s" % (n, errors))
    reads("E%d\\F" % n, body)

    a.put("X%d" % n, content(100 + n, 50000))
    fid = a.open("F%d" % n, 2)
    a.write(fid, content(200 + n, 1024 * 1024 + 5))
    over = b.open("X%d" % n)
    errors = race(lambda: a.close(fid), lambda: b.rename(over, "F%d" % n), rng.uniform(0, 0.05))
    b.close(over)
    if errors[0] is not None:
        failures.append("replace round %d: the CLOSE: %s" % (n, errors[0]))
    if errors[1] is None:
        reads("F%d" % n, content(100 + n, 50000))
    elif "ACCESS_DENIED" in str(errors[1]):
        reads("F%d" % n, content(200 + n, 1024 * 1024 + 5))
    else:
        failures.append("replace round %d: the rename: %s" % (n, errors[1]))

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)

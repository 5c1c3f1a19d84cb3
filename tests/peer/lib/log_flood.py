"""Floods of what a local user without a password can send the daemon, paced over a time span
from several processes:

    log_flood.py smb PORT SECONDS COUNT       connections that each send a frame of a type the
                                              server does not take (a framing error) and wait
                                              for the server to close them
    log_flood.py control PORT SECONDS COUNT   control requests with a wrong token, each answered

Prints "sent N in S s" and how many were answered as expected; exits non-zero when fewer than
99 % were.
"""
import multiprocessing
import socket
import sys
import time

WORKERS = 6
# A NetBIOS session request (0x81): the SMB port takes only session messages and keep-alives.
BAD_FRAME = bytes([0x81, 0, 0, 0])
WRONG_TOKEN = (b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               b"X-Brantel-Token: 00000000000000000000000000000000\r\n\r\n")


def read_all(s):
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            return data
        data += chunk


def one(mode, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", port))
        if mode == "smb":
            s.sendall(BAD_FRAME)
            s.shutdown(socket.SHUT_WR)
            return read_all(s) == b""
        s.sendall(WRONG_TOKEN)
        return read_all(s).startswith(b"HTTP/1.1 403")
    except OSError:
        return False
    finally:
        s.close()


def worker(mode, port, count, start, seconds, results):
    ok = 0
    for i in range(count):
        # Paced: request i is due at its share of the span; a worker behind schedule does not wait.
        due = start + seconds * i / count
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        if one(mode, port):
            ok += 1
    results.put(ok)


def main():
    mode, port, seconds, count = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    results = multiprocessing.Queue()
    start = time.monotonic()
    share, extra = divmod(count, WORKERS)
    procs = [multiprocessing.Process(target=worker,
                                     args=(mode, port, share + (1 if i < extra else 0), start,
                                           seconds, results))
             for i in range(WORKERS)]
    for p in procs:
        p.start()
    ok = sum(results.get() for _ in procs)
    for p in procs:
        p.join()
    elapsed = time.monotonic() - start
    print(f"{mode}: sent {count} in {elapsed:.1f} s, {ok} answered as expected")
    sys.exit(0 if ok >= count * 0.99 else 1)


if __name__ == "__main__":
    main()

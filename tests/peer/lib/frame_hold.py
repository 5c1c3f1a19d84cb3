"""Holds connections to an SMB port on 127.0.0.1 without logging on, each with a partly sent
frame, until told to let go.

    frame_hold.py PORT COUNT FRAME_BYTES READY_FILE

Opens COUNT connections. With FRAME_BYTES above 0 each announces a NetBIOS session message of
FRAME_BYTES bytes (an SMB2 header first) and sends all of it but the last byte; with 0 it sends
nothing. Once every connection has sent what it could (the server may close one before it has
taken everything), writes READY_FILE with one line "held N of COUNT" (N: connections still open),
then waits for SIGTERM, closes every connection and exits 0.
"""
import os
import resource
import selectors
import signal
import socket
import sys
import time

port, count, frame_bytes, ready = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = count + 64
if soft < want:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard) if hard != resource.RLIM_INFINITY else want, hard))

payload = b""
if frame_bytes > 0:
    head = bytes([0, (frame_bytes >> 16) & 0xFF, (frame_bytes >> 8) & 0xFF, frame_bytes & 0xFF])
    body = (b"\xfeSMB" + bytes([64, 0]) + bytes(58)).ljust(frame_bytes, b"\0")
    payload = head + body[:-1]

sel = selectors.DefaultSelector()
socks = []
pending = {}  # socket -> bytes sent so far
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setblocking(False)
    socks.append(s)
    if payload:
        pending[s] = 0
        sel.register(s, selectors.EVENT_WRITE)

closed = set()
view = memoryview(payload)
while pending:
    events = sel.select(timeout=30)
    if not events:
        # Nothing was writable for 30 s: the server stopped reading; these hold what they sent.
        break
    for key, _ in events:
        s = key.fileobj
        try:
            n = s.send(view[pending[s]:pending[s] + (1 << 20)])
        except (BlockingIOError, InterruptedError):
            continue
        except OSError:
            closed.add(s)
            n = None
        if n is not None:
            pending[s] += n
            if pending[s] < len(payload):
                continue
        sel.unregister(s)
        del pending[s]

# A connection the server closed reads as end of file (or a reset); give it a moment to.
time.sleep(0.5)
for s in socks:
    if s in closed:
        continue
    try:
        if s.recv(1, socket.MSG_PEEK) == b"":
            closed.add(s)
    except (BlockingIOError, InterruptedError):
        pass
    except OSError:
        closed.add(s)

with open(ready + ".tmp", "w") as f:
    f.write(f"held {count - len(closed)} of {count}\n")
os.rename(ready + ".tmp", ready)

signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
try:
    while True:
        signal.pause()
finally:
    for s in socks:
        s.close()

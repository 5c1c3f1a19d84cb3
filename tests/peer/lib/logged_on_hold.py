"""Holds connections to an SMB port on 127.0.0.1 that have logged on, each with a partly sent
frame, until told to let go.

    logged_on_hold.py PORT USER PASSWORD COUNT FRAME_BYTES READY_FILE

Opens COUNT connections and logs each on as USER (impacket; signed, as the daemon requires). Each
then announces a NetBIOS session message of FRAME_BYTES bytes and sends all of it but the last
byte, all of them at once; a server that stops reading takes less. Once nothing more was taken
for 2 s, writes READY_FILE with one line "held N of COUNT, sent M MiB" (N: connections still
open, M: what was sent of the frames in all), then waits for SIGTERM, prints "open N of
COUNT at the end", closes every connection and exits 0.
"""
import os
import selectors
import signal
import socket
import sys

from smb_session import logged_on

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
count, frame_bytes, ready = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]

head = bytes([0, (frame_bytes >> 16) & 0xFF, (frame_bytes >> 8) & 0xFF, frame_bytes & 0xFF])
body = (b"\xfeSMB" + bytes([64, 0]) + bytes(58)).ljust(frame_bytes, b"\0")
view = memoryview(head + body[:-1])

conns = [logged_on(port, user, password) for _ in range(count)]
socks = [c.getSMBServer().get_socket() for c in conns]

sel = selectors.DefaultSelector()
progress = {}  # socket -> bytes sent so far
for s in socks:
    s.setblocking(False)
    progress[s] = 0
    sel.register(s, selectors.EVENT_WRITE)
pending = set(socks)
closed = set()
while pending:
    events = sel.select(timeout=2)
    if not events:
        break  # nothing taken for 2 s: the server stopped reading
    for key, _ in events:
        s = key.fileobj
        try:
            progress[s] += s.send(view[progress[s]:progress[s] + (1 << 20)])
            if progress[s] < len(view):
                continue
        except (BlockingIOError, InterruptedError):
            continue
        except OSError:
            closed.add(s)
        sel.unregister(s)
        pending.discard(s)


def still_open():
    n = 0
    for s in socks:
        if s in closed:
            continue
        try:
            if s.recv(1, socket.MSG_PEEK) == b"":
                continue
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            continue
        n += 1
    return n


# Sent: taken by the server or waiting in the sockets' buffers.
total = sum(progress.values())
with open(ready + ".tmp", "w") as f:
    f.write(f"held {still_open()} of {count}, sent {total / (1 << 20):.1f} MiB\n")
os.rename(ready + ".tmp", ready)

signal.signal(signal.SIGTERM, lambda *_: None)
signal.pause()
print(f"open {still_open()} of {count} at the end", flush=True)
for s in socks:
    s.close()

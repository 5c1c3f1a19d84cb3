"""Holds idle connections to an SMB port on 127.0.0.1 and reports when the server closes them.

    idle_hold.py PORT COUNT READY_FILE WAIT_SECONDS

Opens COUNT connections that never send a byte, writes READY_FILE once all are open, then waits
up to WAIT_SECONDS for the server to close every one. Prints how many were closed and the
seconds from opening to the first and the last close; exits 0 when all were closed.
"""
import selectors
import socket
import sys
import time

port, count, ready, wait = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])

sel = selectors.DefaultSelector()
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
    socks.append(s)
opened = time.monotonic()
with open(ready, "w") as f:
    f.write("open\n")

closes = []
deadline = opened + wait
while len(closes) < count and time.monotonic() < deadline:
    for key, _ in sel.select(timeout=max(0.0, deadline - time.monotonic())):
        s = key.fileobj
        try:
            data = s.recv(4096)
        except ConnectionError:
            data = b""
        if data:
            continue  # the server never answers a silent peer; ignore anything regardless
        sel.unregister(s)
        s.close()
        closes.append(time.monotonic() - opened)

first = f"{min(closes):.1f}" if closes else "-"
last = f"{max(closes):.1f}" if closes else "-"
print(f"idle: {len(closes)} of {count} closed by the server; first after {first} s, last after {last} s")
sys.exit(0 if len(closes) == count else 1)

"""Keeps a daemon's SMB commands busy from many logged-on connections of one client, each with
requests asked ahead of their answers, until told to stop.

    pipelined_pressure.py PORT USER PASSWORD COUNT MODE WHAT READY_FILE [DEPTH]

Opens COUNT connections, logs each on as USER (impacket; signed, as the daemon requires) and opens
WHAT on the share BrantelTM. MODE restarts: WHAT is a folder, and each connection keeps DEPTH (4
unless told) QUERY_DIRECTORY requests on it in flight, each asked with RESTART_SCANS for a page of
one entry, so that each reads the folder from its start. MODE reads: WHAT is a file of 8 MiB or
more, and each connection keeps DEPTH READs of 8 MiB of it in flight. Every answer taken is
followed by the next request. Once every connection has had an answer, writes READY_FILE with one
line "pressing N connections", then goes on until SIGTERM, prints "answered A in T s" and exits 0.
"""
import os
import selectors
import signal
import socket
import struct
import sys
import time

from impacket.smb3structs import FILE_DIRECTORY_FILE, FILE_READ_DATA

from smb_session import QUERY_DIRECTORY, READ, Session, chain, query_directory_body, read_body

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
count, mode, what, ready = int(sys.argv[4]), sys.argv[5], sys.argv[6], sys.argv[7]
depth = int(sys.argv[8]) if len(sys.argv) > 8 else 4
READ_BYTES = 8 << 20
ONE_ENTRY = 150  # bytes: a page with room for one entry of a short name

stopping = False


def stop(*_):
    global stopping
    stopping = True


signal.signal(signal.SIGTERM, stop)


class Pressing:
    def __init__(self):
        self.session = Session(port, user, password)
        if mode == "restarts":
            self.fid = self.session.open(what, options=FILE_DIRECTORY_FILE, access=FILE_READ_DATA)
        else:
            self.fid = self.session.open(what, access=FILE_READ_DATA)
        self.socket = self.session.conn.getSMBServer()._NetBIOSSession.get_socket()
        self.socket.setblocking(False)
        self.received = b""
        self.answered = 0

    def request(self):
        if mode == "restarts":
            body = query_directory_body(self.fid, length=ONE_ENTRY, restart=True)
            frame = chain(self.session.conn, self.session.tid, [(QUERY_DIRECTORY, body)])
        else:
            frame = chain(self.session.conn, self.session.tid, [(READ, read_body(self.fid, READ_BYTES))])
        self.socket.setblocking(True)
        self.socket.sendall(struct.pack(">I", len(frame)) + frame)
        self.socket.setblocking(False)

    def take(self):
        """Takes what arrived; True while the connection stands."""
        try:
            got = self.socket.recv(1 << 20)
        except BlockingIOError:
            return True
        except OSError:
            return False
        if not got:
            return False
        self.received += got
        while len(self.received) >= 4:
            length = struct.unpack(">I", self.received[:4])[0] & 0xFFFFFF
            if len(self.received) < 4 + length:
                break
            self.received = self.received[4 + length:]
            self.answered += 1
            if not stopping:
                self.request()
        return True


connections = [Pressing() for _ in range(count)]
start = time.monotonic()
selector = selectors.DefaultSelector()
for c in connections:
    selector.register(c.socket, selectors.EVENT_READ, c)
    for _ in range(depth):
        c.request()
announced = False
while not stopping:
    for key, _ in selector.select(0.5):
        if not key.data.take():
            selector.unregister(key.fileobj)
    if not announced and all(c.answered for c in connections):
        announced = True
        with open(ready + ".tmp", "w") as f:
            f.write("pressing %d connections\n" % count)
        os.rename(ready + ".tmp", ready)
print("answered %d in %.1f s" % (sum(c.answered for c in connections), time.monotonic() - start))

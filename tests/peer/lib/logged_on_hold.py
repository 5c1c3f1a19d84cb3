"""Holds connections to an SMB port on 127.0.0.1 that have logged on, each with a frame half
sent or answers unread, until told to let go.

    logged_on_hold.py PORT USER PASSWORD COUNT partial FRAME_BYTES READY_FILE
    logged_on_hold.py PORT USER PASSWORD COUNT header FRAME_BYTES READY_FILE
    logged_on_hold.py PORT USER PASSWORD COUNT begun FRAME_BYTES READY_FILE
    logged_on_hold.py PORT USER PASSWORD COUNT keepalive - READY_FILE
    logged_on_hold.py PORT USER PASSWORD COUNT unread FILE READY_FILE
    logged_on_hold.py PORT USER PASSWORD COUNT trickle FILE READY_FILE [MOST]
    logged_on_hold.py PORT USER PASSWORD COUNT seldom FILE READY_FILE [EVERY]
    logged_on_hold.py PORT USER PASSWORD COUNT press FILE READY_FILE

Opens COUNT connections and logs each on as USER (impacket; signed, as the daemon requires).
partial: each announces a NetBIOS session message of FRAME_BYTES bytes and sends all of it but the
last byte, all of them at once; a server that stops reading takes less. header: each sends only
the 4-byte header of such a message. begun: each sends its header and first 64 KiB. keepalive: each sends one NetBIOS keep-alive and nothing more. unread: each opens FILE on
the share BrantelTM and asks for three READs of 8 MiB of it, and reads none of the answers.
trickle: as unread, but with a receive buffer of 128 KiB, and once READY_FILE is written each
connection takes what that buffer holds every 0.25 s until SIGTERM: a peer that keeps moving, some
0.5 MiB a second (with MOST, each stops taking once it has taken MOST bytes). seldom: as unread, but with a receive buffer of 64 KiB, and once READY_FILE is
written each connection takes 64 KiB of its answers every EVERY seconds (2 unless told): a peer
that takes a little now and then. press: as unread, and once READY_FILE is written every connection
the server closes is replaced by a new one that does the same, so that others keep waiting for
room (each sends a NetBIOS keep-alive every 0.1 s, to learn that the server closed it). Once
nothing more was taken for 2 s (unread, trickle, seldom, press: 2 s after the READs were sent),
writes READY_FILE with one line "held N of COUNT, ..." (N: connections still open; then "sent M
MiB", what was sent of the frames in all, or "asked M MiB"), then waits for SIGTERM, prints "open N
of COUNT at the end" (trickle, seldom: then ", took at most B bytes", the most one connection took;
press: then ", replaced R", the connections the server closed meanwhile), closes every connection
and exits 0.
"""
import os
import select
import selectors
import signal
import socket
import sys
import time

from impacket.smb3structs import SMB2_READ, SMB2Read

from smb_session import logged_on

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
count, mode, what, ready = int(sys.argv[4]), sys.argv[5], sys.argv[6], sys.argv[7]
every = float(sys.argv[8]) if len(sys.argv) > 8 and mode == "seldom" else 2.0
most = int(sys.argv[8]) if len(sys.argv) > 8 and mode == "trickle" else None
READ_BYTES = 8 << 20


def open_file(conn):
    """The tree and file id of FILE on BrantelTM."""
    tid = conn.connectTree("BrantelTM")
    return tid, conn.openFile(tid, what)


def unread_reads(conn, tid, fid):
    """Three signed READs of the file; their answers are left unread."""
    smb = conn.getSMBServer()
    for _ in range(3):
        packet = smb.SMB_PACKET()
        packet["Command"] = SMB2_READ
        packet["TreeID"] = tid
        packet["CreditCharge"] = READ_BYTES // 65536
        read = SMB2Read()
        read["Padding"] = 0x50
        read["FileID"] = fid
        read["Length"] = READ_BYTES
        read["Offset"] = 0
        packet["Data"] = read
        smb.sendSMB(packet)


conns = [logged_on(port, user, password) for _ in range(count)]
socks = [c.getSMBServer().get_socket() for c in conns]
progress = {s: 0 for s in socks}  # socket -> bytes sent so far
closed = set()

taken = {s: 0 for s in socks}  # socket -> answer bytes taken (trickle)
stopping = []


def trickle(pieces, pause):
    """Takes up to `pieces` times 64 KiB of each connection's answers every `pause` seconds until
    SIGTERM (trickle: all its receive buffer holds; a buffer left partly full may never be filled
    again)."""
    while not stopping:
        for s in socks:
            for _ in range(pieces):
                left = 64 << 10 if most is None else min(64 << 10, most - taken[s])
                if s in closed or left <= 0:
                    break
                try:
                    got = s.recv(left, socket.MSG_DONTWAIT)
                except (BlockingIOError, InterruptedError):
                    break
                except OSError:
                    closed.add(s)
                    break
                if not got:
                    closed.add(s)
                taken[s] += len(got)
        time.sleep(pause)


def press():
    """Replaces every connection the server closes with a new one leaving its answers unread,
    until SIGTERM; how many it replaced. Each round every connection sends a NetBIOS keep-alive:
    a server that closed it answers with a reset, which its peer may otherwise never see (one
    sent behind answers the peer has no room for is out of its window)."""
    replaced = 0
    while not stopping:
        for i, s in enumerate(socks):
            try:
                s.send(b"\x85\0\0\0", socket.MSG_DONTWAIT)
                p = select.poll()
                p.register(s, select.POLLRDHUP)
                if not p.poll(0):
                    continue
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                pass
            s.close()
            closed.add(s)
            try:
                conn = logged_on(port, user, password)
                unread_reads(conn, *open_file(conn))
            except Exception:  # the server refused or closed it at once: try again next round
                continue
            conns[i] = conn
            socks[i] = conn.getSMBServer().get_socket()
            replaced += 1
        time.sleep(0.1)
    return replaced


if mode in ("unread", "trickle", "seldom", "press"):
    # Every file is opened before any answer is left unread: the server's room for answers may
    # then be taken.
    opened = [open_file(c) for c in conns]
    if mode in ("trickle", "seldom"):
        for s in socks:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, (128 if mode == "trickle" else 64) << 10)
    for c, (tid, fid) in zip(conns, opened):
        unread_reads(c, tid, fid)
    # Give the server the time to answer as far as the connections' buffers take.
    signal.signal(signal.SIGALRM, lambda *_: None)
    signal.alarm(2)
    signal.pause()
else:
    frame_bytes = 0 if mode == "keepalive" else int(what)
    head = bytes([0, (frame_bytes >> 16) & 0xFF, (frame_bytes >> 8) & 0xFF, frame_bytes & 0xFF])
    if mode == "keepalive":
        view = memoryview(b"\x85\0\0\0")
    elif mode == "header":
        view = memoryview(head)
    elif mode == "begun":
        view = memoryview(head + (b"\xfeSMB" + bytes([64, 0]) + bytes(58)).ljust(64 << 10, b"\0"))
    else:
        body = (b"\xfeSMB" + bytes([64, 0]) + bytes(58)).ljust(frame_bytes, b"\0")
        view = memoryview(head + body[:-1])
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_WRITE)
    pending = set(socks)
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
        s.setblocking(False)
        try:
            if mode == "trickle" and s in closed:
                continue
            if s.recv(1, socket.MSG_PEEK) == b"":
                continue
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            continue
        n += 1
    return n


if mode in ("unread", "trickle", "seldom", "press"):
    amount = f"asked {3 * READ_BYTES * count / (1 << 20):.1f} MiB"
else:
    # Taken by the server or waiting in the sockets' buffers.
    amount = f"sent {sum(progress.values()) / (1 << 20):.1f} MiB" if mode in ("partial", "begun") else \
        f"sent {sum(progress.values())} bytes"
with open(ready + ".tmp", "w") as f:
    f.write(f"held {still_open()} of {count}, {amount}\n")
os.rename(ready + ".tmp", ready)

signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
if mode in ("trickle", "seldom"):
    trickle(4, 0.25) if mode == "trickle" else trickle(1, every)
    print(f"open {still_open()} of {count} at the end, took at most {max(taken.values())} bytes", flush=True)
elif mode == "press":
    replaced = press()
    print(f"open {still_open()} of {count} at the end, replaced {replaced}", flush=True)
else:
    signal.pause()
    print(f"open {still_open()} of {count} at the end", flush=True)
for s in socks:
    s.close()

"""A logged-on peer of an SMB port on 127.0.0.1 that sends a frame, or takes an answer, slowly.

    slow_peer.py PORT USER PASSWORD write NAME SOURCE PIECES PAUSE [BEGUN_FILE]
    slow_peer.py PORT USER PASSWORD read NAME SOURCE SECONDS [STOP_AT STOP]
    slow_peer.py PORT USER PASSWORD reads NAME SOURCE SECONDS COUNT [GO_FILE]

Logs on as USER (impacket; signed, as the daemon requires) and opens NAME on the share BrantelTM.
write: creates NAME and sends one WRITE of the bytes of the local file SOURCE, its frame cut into
PIECES equal pieces with PAUSE seconds after each but the last (BEGUN_FILE, when named, is written
once the first piece is out), then waits for the answer.
read: asks one READ of as many bytes as SOURCE holds and takes the answer in small pieces spread
evenly over SECONDS, its receive buffer kept small so that the server waits on it; with STOP_AT,
it stops once it has taken that many bytes, for STOP seconds or, when STOP names a file, until that
file exists. The data must equal SOURCE. reads: as read, COUNT times one after another, each READ
sent once the answer before it was taken whole; with GO_FILE, it logs on once that file exists.

Prints one line: "answered after T s" (write), "read N bytes in T s" (read) or "read COUNT answers
of N bytes in T s, the slowest in S s" (reads), exit 0; "closed after T s, N bytes moved" when the
server closed the connection first (N: of the answer being taken), exit 1; anything else, exit 2.
"""
import os
import socket
import struct
import sys
import time

from impacket.smb3structs import FILE_OPEN, FILE_OVERWRITE_IF, FILE_READ_DATA, FILE_SHARE_READ, \
    FILE_WRITE_DATA, SMB2_READ, SMB2_WRITE, SMB2Read, SMB2Write

from smb_session import logged_on

port, user, password, mode, name, source = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], \
    sys.argv[5], sys.argv[6]
data = open(source, "rb").read()
if mode == "reads" and len(sys.argv) > 9:
    while not os.path.exists(sys.argv[9]):
        time.sleep(0.05)
conn = logged_on(port, user, password)
smb = conn.getSMBServer()
sock = smb._NetBIOSSession.get_socket()
tid = conn.connectTree("BrantelTM")
moved = 0
start = time.monotonic()


def request(command, body, **fields):
    """A request of `command` on the tree whose body `body` holds `fields`, its credits those of
    moving all of SOURCE."""
    for key, value in fields.items():
        body[key] = value
    packet = smb.SMB_PACKET()
    packet["Command"] = command
    packet["TreeID"] = tid
    packet["CreditCharge"] = (len(data) + 65535) // 65536
    packet["Data"] = body
    return packet


def closed(error):
    print(f"closed after {time.monotonic() - start:.1f} s, {moved} bytes moved ({error})", flush=True)
    sys.exit(1)


if mode == "write":
    pieces, pause = int(sys.argv[7]), float(sys.argv[8])
    begun = sys.argv[9] if len(sys.argv) > 9 else None
    fid = smb.create(tid, name, FILE_WRITE_DATA | FILE_READ_DATA, FILE_SHARE_READ, 0, FILE_OVERWRITE_IF, 0)
    packet = request(SMB2_WRITE, SMB2Write(), FileID=fid, Length=len(data), Offset=0, WriteChannelInfoOffset=0,
                     Buffer=data)
    # The signed frame as impacket would send it, sent here a piece at a time.
    frames = []
    session = smb._NetBIOSSession
    session.send_packet = frames.append
    packet_id = smb.sendSMB(packet)
    del session.send_packet
    frame = struct.pack(">I", len(frames[0])) + frames[0]
    cut = [len(frame) * i // pieces for i in range(pieces + 1)]
    start = time.monotonic()
    try:
        for i in range(pieces):
            sock.sendall(frame[cut[i]:cut[i + 1]])
            moved = cut[i + 1]
            if begun and i == 0:
                open(begun, "w").close()
            if i + 1 < pieces:
                time.sleep(pause)
        answer = smb.recvSMB(packet_id)
    except Exception as e:  # a socket error, or impacket's own kind for a connection that went
        closed(e)
    if answer["Status"] != 0:
        print(f"answered with status {answer['Status']:#x}", flush=True)
        sys.exit(2)
    print(f"answered after {time.monotonic() - start:.1f} s", flush=True)
    sys.exit(0)

seconds = float(sys.argv[7])
stop_at, stop = (int(sys.argv[8]), sys.argv[9]) if mode == "read" and len(sys.argv) > 9 else (None, "0")
fid = smb.create(tid, name, FILE_READ_DATA, FILE_SHARE_READ, 0, FILE_OPEN, 0)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)


def take_answer():
    """Sends one READ of all of SOURCE and takes its answer steadily over `seconds`; the seconds
    it took."""
    global moved, stop_at
    smb.sendSMB(request(SMB2_READ, SMB2Read(), Padding=0x50, FileID=fid, Length=len(data), Offset=0))
    began = spread = time.monotonic()  # the spread starts again after a stop
    whole = 4 + 64 + 16 + len(data)  # NetBIOS header, SMB2 header, READ answer, data
    piece = 16 << 10
    answer = bytearray()
    moved = 0
    try:
        while len(answer) < whole:
            got = sock.recv(min(piece, whole - len(answer)))
            if not got:
                closed("end of stream")
            answer += got
            moved = len(answer)
            if stop_at is not None and moved >= stop_at:
                try:
                    time.sleep(float(stop))
                except ValueError:
                    while not os.path.exists(stop):
                        time.sleep(0.05)
                stop_at = None
                spread = time.monotonic() - seconds * len(answer) / whole
            # Steady: each piece is taken at its time in the spread.
            due = spread + seconds * len(answer) / whole
            time.sleep(max(0.0, due - time.monotonic()))
    except OSError as e:
        closed(e)
    status = struct.unpack_from("<I", answer, 4 + 8)[0]
    offset, length = answer[4 + 64 + 2], struct.unpack_from("<I", answer, 4 + 64 + 4)[0]
    if status != 0 or length != len(data) or bytes(answer[4 + offset:4 + offset + length]) != data:
        print(f"the answer differs from {source}: status {status:#x}, {length} bytes", flush=True)
        sys.exit(2)
    return time.monotonic() - began


start = time.monotonic()
if mode == "read":
    take_answer()
    print(f"read {len(data)} bytes in {time.monotonic() - start:.1f} s", flush=True)
else:
    count = int(sys.argv[8])
    slowest = max(take_answer() for _ in range(count))
    print(f"read {count} answers of {len(data)} bytes in {time.monotonic() - start:.1f} s, "
          f"the slowest in {slowest:.1f} s", flush=True)

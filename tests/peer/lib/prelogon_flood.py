"""Floods an SMB port on 127.0.0.1 with what a peer without a password can make the server hold,
then holds its connections until told to let go.

    prelogon_flood.py PORT pending COUNT READY_FILE [SESSIONS [TOKEN_BYTES]]
    prelogon_flood.py PORT trees COUNT READY_FILE [SECONDS]

pending: COUNT connections each negotiate SMB 3.1.1 and send SESSIONS (default 64) first-leg
SESSION_SETUPs whose NTLM NEGOTIATE message is TOKEN_BYTES long (default 65,000: the most a
security buffer carries), never the second leg: half-open logons.
trees: COUNT connections each negotiate, log on anonymously and connect IPC$ in compounds of 64
TREE_CONNECTs for SECONDS seconds (default 3), or until a whole compound is refused.

Once every connection is done, writes READY_FILE with one line, "held N of COUNT" (N: still
open) and the answers counted (pending: "half-open H, refused R", R by status; trees: "trees T,
refused R"), then waits for SIGTERM, closes every connection and exits 0.
"""
import multiprocessing
import os
import resource
import signal
import socket
import struct
import sys
import time

WORKERS = 16
COMPOUND = 64
MORE_PROCESSING = 0xC0000016


def tlv(tag, value):
    n = len(value)
    if n < 0x80:
        return bytes([tag, n]) + value
    size = (n.bit_length() + 7) // 8
    return bytes([tag, 0x80 + size]) + n.to_bytes(size, "big") + value


OID_SPNEGO = bytes([0x2B, 0x06, 0x01, 0x05, 0x05, 0x02])
OID_NTLMSSP = bytes([0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A])


def header(command, message_id, session_id=0, next_command=0, credits=1):
    return (b"\xfeSMB" + struct.pack("<HHIHHII", 64, 1, 0, command, credits, 0, next_command)
            + struct.pack("<QIIQ", message_id, 0, 0, session_id) + bytes(16))


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def negotiate():
    contexts_at = 64 + 36 + 2 + 2  # one dialect, padded to 8
    body = struct.pack("<HHHHI", 36, 1, 1, 0, 0x7F) + bytes(16) + struct.pack("<IHH", contexts_at, 1, 0)
    body += struct.pack("<H", 0x0311) + bytes(2)
    data = struct.pack("<HHH", 1, 32, 1) + os.urandom(32)
    body += struct.pack("<HHI", 1, len(data), 0) + data
    return header(0, 0) + body


def session_setup(message_id, session_id, token):
    body = struct.pack("<HBBIIHHQ", 25, 0, 1, 0, 0, 64 + 24, len(token), 0) + token
    return header(1, message_id, session_id) + body


def ntlm_negotiate(size):
    message = b"NTLMSSP\0" + struct.pack("<II", 1, 0xE2088297) + bytes(16)
    return message.ljust(size, b"\0")


def init_token(ntlm):
    mech_types = tlv(0x30, tlv(0x06, OID_NTLMSSP))
    init = tlv(0x30, tlv(0xA0, mech_types) + tlv(0xA2, tlv(0x04, ntlm)))
    return tlv(0x60, tlv(0x06, OID_SPNEGO) + tlv(0xA0, init))


def anonymous_token():
    # AUTHENTICATE: every field empty, ANONYMOUS | UNICODE.
    fields = struct.pack("<HHI", 0, 0, 64) * 6
    message = b"NTLMSSP\0" + struct.pack("<I", 3) + fields + struct.pack("<I", 0x00000801)
    return tlv(0xA1, tlv(0x30, tlv(0xA2, tlv(0x04, message))))


def tree_compound(session_id):
    path = "\\\\127.0.0.1\\IPC$".encode("utf-16-le")
    members = []
    for i in range(COMPOUND):
        body = struct.pack("<HHHH", 9, 0, 72, len(path)) + path
        member = header(3, 100 + i, session_id) + body
        if i + 1 < COMPOUND:
            member = member.ljust((len(member) + 7) // 8 * 8, b"\0")
            member = member[:20] + struct.pack("<I", len(member)) + member[24:]
        members.append(member)
    return b"".join(members)


def recv_exact(s, n):
    out = bytearray()
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed")
        out += chunk
    return bytes(out)


def recv_frame(s):
    length = struct.unpack(">I", recv_exact(s, 4))[0] & 0xFFFFFF
    return recv_exact(s, length)


def statuses(payload):
    """(status, session id) of each member of a response frame."""
    out, offset = [], 0
    while True:
        status = struct.unpack_from("<I", payload, offset + 8)[0]
        next_command = struct.unpack_from("<I", payload, offset + 20)[0]
        session_id = struct.unpack_from("<Q", payload, offset + 40)[0]
        out.append((status, session_id))
        if not next_command:
            return out
        offset += next_command


def flood_pending(s, sessions, token, counts):
    s.sendall(frame(negotiate()))
    recv_frame(s)
    request = frame(session_setup(1, 0, token))
    # Pipelined: every first leg is sent before the answers are read.
    s.sendall(request * sessions)
    for _ in range(sessions):
        status, _ = statuses(recv_frame(s))[0]
        if status == MORE_PROCESSING:
            counts["half-open"] = counts.get("half-open", 0) + 1
        else:
            key = "refused %#010x" % status
            counts[key] = counts.get(key, 0) + 1


def flood_trees(s, seconds, counts):
    s.sendall(frame(negotiate()))
    recv_frame(s)
    s.sendall(frame(session_setup(1, 0, init_token(ntlm_negotiate(40)))))
    status, session_id = statuses(recv_frame(s))[0]
    if status != MORE_PROCESSING:
        raise ConnectionError("first leg answered %#x" % status)
    s.sendall(frame(session_setup(2, session_id, anonymous_token())))
    status, _ = statuses(recv_frame(s))[0]
    if status != 0:
        raise ConnectionError("anonymous logon answered %#x" % status)
    compound = frame(tree_compound(session_id))
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendall(compound)
        accepted = 0
        for status, _ in statuses(recv_frame(s)):
            if status == 0:
                accepted += 1
            else:
                key = "refused %#010x" % status
                counts[key] = counts.get(key, 0) + 1
        counts["trees"] = counts.get("trees", 0) + accepted
        if accepted == 0:
            break


def worker(port, mode, count, args, results, counted, release):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64 and hard != resource.RLIM_INFINITY:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(count + 64, hard), hard))
    counts, socks = {}, []
    token = init_token(ntlm_negotiate(args[1])) if mode == "pending" else None
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            socks.append(s)
            if mode == "pending":
                flood_pending(s, args[0], token, counts)
            else:
                flood_trees(s, args[0], counts)
        except OSError:
            pass
    results.put(counts)
    # Counted once every worker is done: the server may close the oldest connections for the
    # later ones.
    counted.wait()
    closed = 0
    for s in socks:
        s.setblocking(False)
        try:
            if s.recv(1, socket.MSG_PEEK) == b"":
                closed += 1
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            closed += 1
    # A connection that never opened is not in socks; one that failed partway is, and counts as
    # held while the server keeps it open.
    results.put(len(socks) - closed)
    release.wait()
    for s in socks:
        s.close()


def main():
    port, mode, count, ready = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if mode == "pending":
        args = (int(sys.argv[5]) if len(sys.argv) > 5 else 64, int(sys.argv[6]) if len(sys.argv) > 6 else 65000)
    elif mode == "trees":
        args = (float(sys.argv[5]) if len(sys.argv) > 5 else 3.0,)
    else:
        sys.exit("mode is pending or trees")
    results, counted, release = multiprocessing.Queue(), multiprocessing.Event(), multiprocessing.Event()
    workers = min(WORKERS, count)
    share, extra = divmod(count, workers)
    procs = [multiprocessing.Process(target=worker,
                                     args=(port, mode, share + (1 if i < extra else 0), args, results, counted,
                                           release))
             for i in range(workers)]
    for p in procs:
        p.start()
    counts = {}
    for _ in procs:
        for k, v in results.get().items():
            counts[k] = counts.get(k, 0) + v
    # A connection the server closed reads as end of file (or a reset); give it a moment to.
    time.sleep(0.5)
    counted.set()
    held = sum(results.get() for _ in procs)
    main_key = "half-open" if mode == "pending" else "trees"
    text = f"held {held} of {count}; {main_key} {counts.pop(main_key, 0)}"
    for k in sorted(counts):
        text += f", {k} {counts[k]}"
    with open(ready + ".tmp", "w") as f:
        f.write(text + "\n")
    os.rename(ready + ".tmp", ready)

    signal.signal(signal.SIGTERM, lambda *_: None)
    signal.pause()
    release.set()
    for p in procs:
        p.join()


if __name__ == "__main__":
    main()

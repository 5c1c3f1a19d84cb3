"""A relay in front of an X server's local socket that hands a client the X server's auto-repeat of
a held key as two reads: everything the server sends passes unchanged (file descriptors too),
except that between a repeat's KeyRelease and the KeyPress the server sent with it (the same key,
the same time) the relay pauses, so the press reaches the client in a later read, as a busy X
server or machine delivers it.

Usage: x_split_relay.py SERVER_SOCKET [PAUSE_MS]
Listens as the first free local display from :200 on and prints its number once it listens; logs
"pairs N" to standard error each time it splits a pair; its socket goes when it is ended.
"""
import array
import os
import signal
import socket
import struct
import sys
import threading
import time

KEY_PRESS, KEY_RELEASE, ERROR, REPLY, GENERIC = 2, 3, 0, 1, 35


def receive(sock):
    fds = array.array("i")
    data, ancillary, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(64 * fds.itemsize))
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(payload[: len(payload) - (len(payload) % fds.itemsize)])
    return data, list(fds)


def send(sock, data, fds):
    if fds:
        sent = sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))])
        for fd in fds:
            os.close(fd)
        data = data[sent:]
    if data:
        sock.sendall(data)


class Link:
    def __init__(self, client, server, pause):
        self.client, self.server, self.pause = client, server, pause
        self.order = None  # the byte order the client chose: "<" or ">"
        self.ready = threading.Event()

    def upward(self):
        try:
            while True:
                data, fds = receive(self.client)
                if not data:
                    break
                if self.order is None:
                    self.order = ">" if data[:1] == b"B" else "<"
                    self.ready.set()
                send(self.server, data, fds)
        except OSError:
            pass
        finally:
            self.ready.set()
            shutdown(self.server)

    def downward(self, counter):
        buffered, fds, setup, previous = b"", [], True, None
        try:
            while True:
                data, more = receive(self.server)
                if not data:
                    break
                self.ready.wait()
                order = self.order or "<"
                buffered += data
                fds += more
                out = b""
                while True:
                    if setup:
                        if len(buffered) < 8:
                            break
                        size = 8 + 4 * struct.unpack_from(order + "H", buffered, 6)[0]
                    else:
                        if len(buffered) < 8:
                            break
                        kind = buffered[0] & 0x7F
                        size = 32
                        if kind in (REPLY, GENERIC):
                            size += 4 * struct.unpack_from(order + "I", buffered, 4)[0]
                    if len(buffered) < size:
                        break
                    unit, buffered = buffered[:size], buffered[size:]
                    if setup:
                        setup = False
                        out += unit
                        continue
                    kind = unit[0] & 0x7F
                    key = (unit[1], struct.unpack_from(order + "I", unit, 4)[0])
                    if kind == KEY_PRESS and previous == (KEY_RELEASE, key):
                        # The repeat's press comes in a read of its own.
                        send(self.client, out, fds)
                        out, fds = b"", []
                        counter()
                        time.sleep(self.pause)
                    previous = (kind, key) if kind in (KEY_PRESS, KEY_RELEASE) else previous
                    out += unit
                if out or fds:
                    send(self.client, out, fds)
                    fds = []
        except OSError:
            pass
        finally:
            shutdown(self.client)


def shutdown(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def free_display():
    """The first display from :200 on with no server (its abstract socket answers nothing) whose
    socket this relay could take."""
    for number in range(200, 400):
        path = "/tmp/.X11-unix/X%d" % number
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect("\0" + path)
            probe.close()
            continue
        except OSError:
            probe.close()
        if os.path.exists("/tmp/.X%d-lock" % number):
            continue
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind(path)
        except OSError:
            listener.close()
            continue
        return number, path, listener
    raise SystemExit("no free display")


def main():
    server_path = sys.argv[1]
    pause = (float(sys.argv[2]) if len(sys.argv) > 2 else 8.0) / 1000.0
    number, path, listener = free_display()
    signal.signal(signal.SIGTERM, lambda *_: (os.unlink(path), os._exit(0)))
    listener.listen(16)
    print(number, flush=True)
    lock = threading.Lock()
    split = [0]

    def counter():
        with lock:
            split[0] += 1
            print("pairs %d" % split[0], file=sys.stderr, flush=True)

    while True:
        client, _ = listener.accept()
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.connect(server_path)
        link = Link(client, server, pause)
        threading.Thread(target=link.upward, daemon=True).start()
        threading.Thread(target=link.downward, args=(counter,), daemon=True).start()


if __name__ == "__main__":
    main()

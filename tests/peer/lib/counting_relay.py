"""A TCP relay on 127.0.0.1 that writes one line per connection it accepts (the monotonic time in
seconds) and forwards the bytes both ways to a target port on 127.0.0.1. With REQUESTS_FILE it
also writes there the first line a client sends on each connection (an HTTP request line), before
the target has it.

Usage: counting_relay.py TARGET_PORT LOG_FILE [REQUESTS_FILE]  (prints its own port on standard
output)
"""
import socket
import sys
import threading
import time


def pump(src, dst, first_line=None):
    try:
        head = b""
        while True:
            data = src.recv(65536)
            if not data:
                break
            if first_line is not None:
                head += data
                if b"\n" in head or len(head) > 8192:
                    first_line(head.split(b"\n", 1)[0].rstrip(b"\r"))
                    first_line = None
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(client, target_port, first_line):
    try:
        upstream = socket.create_connection(("127.0.0.1", target_port))
    except OSError:
        client.close()
        return
    a = threading.Thread(target=pump, args=(client, upstream, first_line), daemon=True)
    b = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    a.start()
    b.start()
    a.join()
    b.join()
    client.close()
    upstream.close()


def main():
    target_port = int(sys.argv[1])
    log_path = sys.argv[2]
    requests = open(sys.argv[3], "a", buffering=1) if len(sys.argv) > 3 else None
    lock = threading.Lock()

    def first_line(line):
        with lock:
            requests.write(line.decode("latin-1") + "\n")

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    with open(log_path, "a", buffering=1) as log:
        while True:
            client, _ = listener.accept()
            log.write("%.3f\n" % time.monotonic())
            threading.Thread(target=serve, args=(client, target_port, first_line if requests else None),
                             daemon=True).start()


if __name__ == "__main__":
    main()

"""A TCP relay on 127.0.0.1 that writes one line per connection it accepts (the monotonic time in
seconds) and forwards the bytes both ways to a target port on 127.0.0.1.

With --requests FILE it also writes there the first line a client sends on each connection (an
HTTP request line), before the target has it. With --delay SECONDS it holds the first byte of every
answer that long (a congested uplink, a far region, a slow proxy): bytes the target sends after the
client last sent some wait that long, the rest of the answer follows as it comes.

Usage: counting_relay.py TARGET_PORT LOG_FILE [--requests FILE] [--delay SECONDS]  (prints its own
port on standard output)
"""
import argparse
import socket
import threading
import time


def pump(src, dst, first_line=None, before=lambda: None):
    """Forwards src to dst, calling `before` ahead of each piece it sends and `first_line` with the
    first line that passes."""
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
            before()
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(client, target_port, first_line, delay):
    try:
        upstream = socket.create_connection(("127.0.0.1", target_port))
    except OSError:
        client.close()
        return
    # Every byte the client sends makes the first bytes the target sends after it wait.
    asked = threading.Event()

    def hold():
        if delay and asked.is_set():
            asked.clear()
            time.sleep(delay)

    a = threading.Thread(target=pump, args=(client, upstream, first_line, asked.set), daemon=True)
    b = threading.Thread(target=pump, args=(upstream, client, None, hold), daemon=True)
    a.start()
    b.start()
    a.join()
    b.join()
    client.close()
    upstream.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("target_port", type=int)
    parser.add_argument("log_path")
    parser.add_argument("--requests")
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args()
    requests = open(args.requests, "a", buffering=1) if args.requests else None
    lock = threading.Lock()

    def first_line(line):
        with lock:
            requests.write(line.decode("latin-1") + "\n")

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    with open(args.log_path, "a", buffering=1) as log:
        while True:
            client, _ = listener.accept()
            log.write("%.3f\n" % time.monotonic())
            threading.Thread(target=serve,
                             args=(client, args.target_port, first_line if requests else None, args.delay),
                             daemon=True).start()


if __name__ == "__main__":
    main()

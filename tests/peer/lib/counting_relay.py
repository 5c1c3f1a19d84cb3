"""A TCP relay on 127.0.0.1 that writes one line per connection it accepts (the monotonic time in
seconds) and forwards the bytes both ways to a target port on 127.0.0.1. With DELAY, it holds the
first byte of every answer DELAY seconds (a congested uplink, a far region, a slow proxy): bytes
the target sends after the client last sent some wait that long, the rest of the answer follows as
it comes.

Usage: counting_relay.py TARGET_PORT LOG_FILE [DELAY]  (prints its own port on standard output)
"""
import socket
import sys
import threading
import time


def pump(src, dst, before=lambda: None):
    """Forwards src to dst, calling `before` ahead of each piece it sends."""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            before()
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(client, target_port, delay):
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

    a = threading.Thread(target=pump, args=(client, upstream, asked.set), daemon=True)
    b = threading.Thread(target=pump, args=(upstream, client, hold), daemon=True)
    a.start()
    b.start()
    a.join()
    b.join()
    client.close()
    upstream.close()


def main():
    target_port = int(sys.argv[1])
    log_path = sys.argv[2]
    delay = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    with open(log_path, "a", buffering=1) as log:
        while True:
            client, _ = listener.accept()
            log.write("%.3f\n" % time.monotonic())
            threading.Thread(target=serve, args=(client, target_port, delay), daemon=True).start()


if __name__ == "__main__":
    main()

"""A TCP listener on 127.0.0.1 that writes every byte it receives to a file (for checking that a
client sent nothing).

Usage: byte_sink.py PORT LOG_FILE
"""
import socket
import sys
import threading


def serve(client, log):
    with client:
        while True:
            data = client.recv(65536)
            if not data:
                return
            with open(log, "ab") as f:
                f.write(data)


def main():
    port, log = int(sys.argv[1]), sys.argv[2]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    open(log, "ab").close()
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, log), daemon=True).start()


if __name__ == "__main__":
    main()

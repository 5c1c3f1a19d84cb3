"""Connection churn against an SMB port on 127.0.0.1: plain connects and closes, then
connects that send half a frame and close, each batch spread over several threads.

    churn.py PORT [PLAIN [HALF [THREADS]]]

Prints how many connects each kind made; exits non-zero when connecting failed more than a
few times (the listener is gone).
"""
import socket
import sys
import threading

port = int(sys.argv[1])
plain = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
half = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
threads = int(sys.argv[4]) if len(sys.argv) > 4 else 8

# A NetBIOS session message announcing a 200-byte SMB2 NEGOTIATE, of which only the first
# bytes are sent.
HALF_FRAME = bytes([0, 0, 0, 200]) + b"\xfeSMB" + bytes([64, 0]) + bytes(10)

lock = threading.Lock()
failures = [0]


def run(count, send_half):
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            if send_half:
                s.sendall(HALF_FRAME)
        except OSError:
            with lock:
                failures[0] += 1
        finally:
            s.close()


def batch(total, send_half):
    share, extra = divmod(total, threads)
    workers = [threading.Thread(target=run, args=(share + (1 if i < extra else 0), send_half))
               for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


batch(plain, False)
batch(half, True)
print(f"churn: {plain} plain and {half} half-frame connects, {failures[0]} failed")
sys.exit(1 if failures[0] > 10 else 0)

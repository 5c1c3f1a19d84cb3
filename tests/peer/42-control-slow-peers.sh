#!/usr/bin/env bash
# The running daemon's control interface under peers that send their request head one byte a
# second and have no token (64, then 160 of them): a request with the token is still answered
# well within the head deadline, and the slow peers are closed by it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/daemon.sh"

work="$(peer_work_dir brantel-peer)"
trap 'stop_daemon || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

control_port="$(free_port)"
start_daemon "$work/root" BRANTEL_CONTROL_ADDR="127.0.0.1:$control_port"
for _ in $(seq 1 100); do [ -s "$work/root/control-token" ] && break; sleep 0.1; done
token="$(cat "$work/root/control-token")"

for slow in 64 160; do
  # The slow peers drip for 8 seconds; three good requests go out meanwhile, each timed.
  BRANTEL_TOKEN="$token" /usr/bin/python3 - "$control_port" "$slow" > "$work/slow$slow.log" 2>&1 <<'PY' \
    || fail "$slow slow peers: $(cat "$work/slow$slow.log")"
import os, socket, sys, threading, time
port, slow = int(sys.argv[1]), int(sys.argv[2])
token = os.environ["BRANTEL_TOKEN"]
peers = [socket.create_connection(("127.0.0.1", port)) for _ in range(slow)]
head = b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
stop = threading.Event()
closed = [False] * slow
def drip():
    i = 0
    while not stop.is_set():
        for n, p in enumerate(peers):
            try:
                p.send(head[i % len(head):i % len(head) + 1])
            except OSError:
                closed[n] = True
        i += 1
        stop.wait(1.0)
t = threading.Thread(target=drip)
t.start()
worst = 0.0
try:
    for _ in range(3):
        time.sleep(1.0)
        began = time.monotonic()
        c = socket.create_connection(("127.0.0.1", port))
        c.settimeout(30)
        c.sendall(("GET /status HTTP/1.1\r\nX-Brantel-Token: %s\r\n\r\n" % token).encode())
        answer = c.recv(64)
        c.close()
        took = time.monotonic() - began
        worst = max(worst, took)
        if not answer.startswith(b"HTTP/1.1 200 "):
            sys.exit("answer %r" % answer)
    time.sleep(5.0)  # past the head deadline of the first slow peers
finally:
    stop.set()
    t.join()
print("worst %.2f s, %d of %d slow peers closed" % (worst, sum(closed), slow))
if worst >= 5.0:
    sys.exit("a good request took %.2f s" % worst)
if sum(closed) < slow:
    sys.exit("only %d of %d slow peers were closed" % (sum(closed), slow))
PY
  cat "$work/slow$slow.log"
done

stop_daemon || fail "the daemon did not exit 0 on SIGTERM"
echo "control slow peers: ok"

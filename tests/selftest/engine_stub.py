#!/usr/bin/python3
"""A scripted stand-in of brantel-daemon's control interface for the application's self-test.

It answers the routes the self-test drives in the daemon's documented shapes
(docs/control-interface.md: statuses, reasons, error bodies, keys and their order), on
127.0.0.1 only. Where the daemon has no answer the self-test can use, it keeps going instead:
it serves more than one destination (the daemon refuses a second with 409), and a confirmed
adoption does not stop it (the daemon stops to re-bind and waits for its service manager).

Started with --go FILE it binds nothing until that file exists, so that the application's start
guard can still bind the port on every interface; --ready FILE is written once it listens.

Scenarios: "seeded" (one connected destination "brantel-tm", bytes pending, one adoption
candidate), "two-destinations" (a second destination listed at start), "no-pending" (the
durable bytes have caught up with the acknowledged ones).
"""
import argparse
import http.server
import json
import os
import signal
import socketserver
import sys
import threading
import time

FORBIDDEN = {"error": "forbidden",
             "detail": "present the daemon's control token in X-Brantel-Token"}
ROUTE_LIST = ("the control API v1 serves GET /health, /status, /destinations, /adoption and POST "
              "/rotate-password, /adoption/confirm, /adoption/dismiss, /adoption/unbind, /tools, "
              "/index/refresh")
NOT_FOUND_DESTINATION = "no such destination; the daemon serves exactly one, mounted at startup"
BAD_BUDGET = "quota_bytes must be a non-negative integer"
NOTHING_PENDING = ("no previous backup history is waiting to be linked; search again from "
                   "Settings")
PROVIDERS = ("r2", "digitalocean", "b2", "wasabi", "minio", "s3", "other")
MACHINE_ID = "5e1f7e57a11c"
CANDIDATE = {"prefix": "tm/7a6b5c4d3e2f1a0b", "used_bytes": 218438272,
             "last_write_at": 1700000000}
MAX_BUDGET = 2 ** 63 - 1


def destination(ident, provider, endpoint, bucket, used, connected, quota=None):
    # The listing's key order: id, provider, endpoint, bucket, prefix, quota_bytes, used_bytes,
    # connected.
    return {"id": ident, "provider": provider, "endpoint": endpoint, "bucket": bucket,
            "prefix": "tm/" + MACHINE_ID, "quota_bytes": quota, "used_bytes": used,
            "connected": connected}


class Engine:
    def __init__(self, scenario, smb_port):
        self.lock = threading.Lock()
        self.started = time.time()
        self.smb_port = smb_port
        self.destinations = [destination("brantel-tm", "r2",
                                         "https://selftest.r2.cloudflarestorage.com",
                                         "brantel-tm", 1048576, True)]
        if scenario == "two-destinations":
            self.destinations.append(destination("second-vault", "b2",
                                                 "https://s3.us-west-004.backblazeb2.com",
                                                 "second-vault", 0, False))
        self.acked = 8388608
        self.durable = 8388608 if scenario == "no-pending" else 4194304
        self.pending = [dict(CANDIDATE)]
        self.binding = None

    def find(self, ident):
        for d in self.destinations:
            if d["id"] == ident:
                return d
        return None

    def status(self):
        return {"version": "1.0.0", "smb_user": "brantel", "control_api": 1,
                "uptime_secs": int(time.time() - self.started),
                "listener": {"port": self.smb_port, "shares": ["BrantelTM"]},
                "connection": "connected",
                "last_backup": {"finished_at": "2026-12-14T09:30:00Z", "bytes": 4194304},
                "durability": {"acked_bytes": self.acked, "durable_bytes": self.durable,
                               "waiting_files": 0, "waiting_bytes": 0},
                "r2_backing": True}

    def adoption(self):
        if self.binding is not None:
            state = "done"
        elif self.pending:
            state = "pending"
        else:
            state = "none"
        return {"state": state, "candidates": list(self.pending), "binding": self.binding,
                "error": None}


def error(status, code, detail):
    return status, {"error": code, "detail": detail}


def sorted_object(d, **extra):
    out = dict(d)
    out.update(extra)
    return {k: out[k] for k in sorted(out)}


def budget_of(body):
    """(changes, value) or None when quota_bytes is not acceptable."""
    if "quota_bytes" not in body or body["quota_bytes"] is None:
        return (False, None)
    q = body["quota_bytes"]
    if isinstance(q, bool) or not isinstance(q, int) or q < 0 or q > MAX_BUDGET:
        return None
    return (True, q)


def route(engine, method, path, body):
    """(status, JSON value or None)."""
    path = path.split("?", 1)[0]
    with engine.lock:
        if path == "/status" and method == "GET":
            return 200, engine.status()
        if path == "/destinations" and method == "GET":
            return 200, engine.destinations
        if path == "/adoption" and method == "GET":
            return 200, engine.adoption()
        if path == "/adoption/confirm" and method == "POST":
            prefix = body.get("adopt_prefix") if isinstance(body, dict) else None
            if not isinstance(prefix, str):
                return error(400, "bad_request", "the body must name adopt_prefix")
            match = [c for c in engine.pending if c["prefix"] == prefix]
            if not match:
                return error(409, "adoption_refused", NOTHING_PENDING)
            engine.pending = []
            engine.binding = {"machine_id": MACHINE_ID, "bound_prefix": prefix,
                              "adopted_at": int(time.time())}
            return 200, {"state": "done", "measured_bytes": match[0]["used_bytes"],
                         "restart_requested": True}
        if path in ("/adoption/dismiss", "/adoption/unbind") and method == "POST":
            if path.endswith("dismiss"):
                engine.pending = []
            else:
                engine.binding = None
            return 200, {"state": "none"}
        if path in ("/tools", "/index/refresh"):
            if method == "GET":
                return error(405, "method_not_allowed", "use POST " + path)
            return error(503, "index_unavailable", "the backup index is not wired in")
        if path.startswith("/destinations/"):
            return destination_route(engine, method, path[len("/destinations/"):], body)
        return error(404, "not_found", ROUTE_LIST)


def destination_route(engine, method, rest, body):
    parts = rest.split("/")
    ident = parts[0]
    tail = "/".join(parts[1:])
    if not ident or len(parts) > 2:
        return error(404, "not_found", ROUTE_LIST)
    d = engine.find(ident)
    if tail == "" and method == "PUT":
        if not isinstance(body, dict):
            return error(400, "bad_request", "the body must be a JSON object")
        budget = budget_of(body)
        if budget is None:
            return error(400, "bad_request", BAD_BUDGET)
        if d is None:
            endpoint, bucket = body.get("endpoint"), body.get("bucket")
            provider = body.get("provider", "other")
            if not isinstance(endpoint, str) or not endpoint.startswith(("http://", "https://")):
                return error(400, "bad_request", "endpoint must be an http or https URL")
            if not isinstance(bucket, str) or not bucket:
                return error(400, "bad_request", "bucket is required")
            if provider not in PROVIDERS:
                return error(400, "bad_request", "provider must be one of " + ", ".join(PROVIDERS))
            d = destination(ident, provider, endpoint, bucket, 0, False)
            engine.destinations.append(d)
        if budget[0]:
            d["quota_bytes"] = budget[1]
        return 200, sorted_object(d, restart_requested=False)
    if tail == "" and method == "DELETE":
        if d is None:
            return error(404, "not_found", NOT_FOUND_DESTINATION)
        engine.destinations.remove(d)
        return 200, {"state": "removed", "restart_requested": d["connected"]}
    if tail == "credentials" and method == "PUT":
        if d is None:
            return error(404, "not_found", NOT_FOUND_DESTINATION)
        if not isinstance(body, dict) or not isinstance(body.get("access_key_id"), str) \
                or not isinstance(body.get("secret_access_key"), str):
            return error(400, "bad_request",
                         "the body must carry access_key_id and secret_access_key")
        # The daemon restarts to mount the bucket; here it is mounted at once.
        d["connected"] = True
        return 200, {"state": "stored", "restart_requested": True}
    if tail == "budget" and method == "DELETE":
        if d is None:
            return error(404, "not_found", NOT_FOUND_DESTINATION)
        d["quota_bytes"] = None
        return 200, sorted_object(d)
    if tail == "verify" and method == "POST":
        if d is None:
            return error(404, "not_found", NOT_FOUND_DESTINATION)
        return 200, {"ok": True, "rtt_ms": 42}
    return error(404, "not_found", ROUTE_LIST)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "brantel-engine-stub"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("stub: " + (fmt % args) + "\n")

    def answer(self, status, value):
        body = b"" if value is None else json.dumps(value, separators=(",", ":")).encode()
        reason = {200: "OK", 204: "No Content", 404: "Not Found"}.get(status, "Status")
        self.send_response_only(status, reason)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        if method == "GET" and self.path.split("?", 1)[0] == "/health":
            return self.answer(204, None)
        if self.headers.get("X-Brantel-Token") != self.server.token:
            return self.answer(403, FORBIDDEN)
        body = None
        if raw:
            try:
                body = json.loads(raw)
            except ValueError:
                return self.answer(*error(400, "bad_request", "the body is not JSON"))
        if self.server.log is not None:
            self.server.log.write(method + " " + self.path + "\n")
            self.server.log.flush()
        status, value = route(self.server.engine, method, self.path, body)
        self.answer(status, value)

    def do_GET(self):
        self.handle_any("GET")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_POST(self):
        self.handle_any("POST")

    def do_DELETE(self):
        self.handle_any("DELETE")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--scenario", default="seeded",
                        choices=("seeded", "two-destinations", "no-pending"))
    parser.add_argument("--go", help="listen only once this file exists")
    parser.add_argument("--ready")
    parser.add_argument("--log", help="file that receives one line per routed request")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    root = os.environ.get("BRANTEL_DATA_ROOT") or "/var/db/brantel"
    with open(os.path.join(root, "control-token")) as f:
        token = f.read().strip()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if args.go:
        while not os.path.exists(args.go):
            time.sleep(0.01)

    server = Server(("127.0.0.1", args.port), Handler)
    server.token = token
    server.engine = Engine(args.scenario, 445)
    server.verbose = args.verbose
    server.log = open(args.log, "a") if args.log else None
    if args.ready:
        with open(args.ready + ".tmp", "w") as f:
            f.write("%d\n" % args.port)
        os.rename(args.ready + ".tmp", args.ready)
    server.serve_forever(poll_interval=0.1)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A scripted storage provider for the connection kit's tests, on 127.0.0.1 only.

One HTTPS server plays Cloudflare's account API, DigitalOcean's Spaces key API, a Spaces bucket
PUT, and both providers' OAuth authorize, token and revoke endpoints. Every request is recorded
with the problems found in it (method, path, Authorization, Content-Type, body, PKCE, SigV4), and
every answer can be scripted.

Control routes (same server):
  POST /__script    {"METHOD /path": {"status": 200, "body": <text or JSON>, "headers": {...}}
                     or a list of such answers, given in turn (the last one repeats),
                     "authorize": {"code": ..., "state": ..., "error": ..., "omit": [...]},
                     "spaces_keys": {"AK": "SK"}}  merged into the script
  GET  /__requests  the recorded requests, oldest first
  POST /__reset     forget the script and the records

Usage: scripted_provider.py CERT KEY PORT_FILE
"""

import base64
import hashlib
import json
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

AUTHORIZE_PATHS = {"/oauth2/auth": "cloudflare", "/v1/oauth/authorize": "digitalocean"}
TOKEN_PATHS = {"/oauth2/token", "/v1/oauth/token"}
REVOKE_PATHS = {"/oauth2/revoke", "/v1/oauth/revoke"}
AUTHORIZE_ITEMS = ["response_type", "client_id", "redirect_uri", "scope", "state",
                   "code_challenge", "code_challenge_method"]
TOKEN_FIELDS = {"grant_type", "code", "client_id", "redirect_uri", "code_verifier"}

lock = threading.Lock()
script = {}
records = []
# code -> what its authorize request carried, for the token request's checks.
grants = {}
issued = [0]


def default_answer(method, path):
    if method == "GET" and path == "/client/v4/accounts":
        return 200, {"success": True, "result": [{"id": "A1", "name": "Main"}]}
    if method == "GET" and path.endswith("/tokens/permission_groups"):
        return 200, {"result": [{"id": "g-read", "name": "Workers R2 Storage Bucket Item Read"},
                                {"id": "g-write", "name": "Workers R2 Storage Bucket Item Write"}]}
    if method == "GET" and path.endswith("/r2/buckets"):
        return 200, {"result": {"buckets": [{"name": "tm-data"}]}}
    if method == "POST" and path.endswith("/r2/buckets"):
        return 200, {"result": {}}
    if method == "POST" and path.endswith("/tokens"):
        return 200, {"result": {"id": "T1", "value": "V1"}}
    if method == "POST" and path == "/v2/spaces/keys":
        return 201, {"key": {"access_key": "AK1", "secret_key": "SK1"}}
    if method == "DELETE":
        return 204, ""
    if method == "POST" and path in TOKEN_PATHS:
        return 200, {"access_token": "at-1", "refresh_token": "rt-1", "expires_in": 7200,
                     "scope": "granted"}
    if method == "POST" and path in REVOKE_PATHS:
        return 200, ""
    if method == "PUT":
        return 200, ""
    return 404, ""


def s256(verifier):
    digest = hashlib.sha256(verifier.encode()).digest()
    return base64.urlsafe_b64encode(digest).decode().rstrip("=")


def check_sigv4(method, host, path, headers, body, keys):
    """Recomputes the signature with botocore; the problem found, or None."""
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    auth = headers.get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return "not a SigV4 authorization"
    parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    access_key, date, region, service, _ = parts["Credential"].split("/")
    if access_key not in keys:
        return "unknown access key"
    signed = parts["SignedHeaders"].split(";")
    request = AWSRequest(method=method, url="https://" + host + path, data=body,
                         headers={name: headers[name] for name in signed})
    request.context["timestamp"] = headers["x-amz-date"]
    signer = SigV4Auth(Credentials(access_key, keys[access_key]), service, region)
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    if expected != parts["Signature"]:
        return "signature mismatch"
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def reply(self, status, body, headers=None):
        if not isinstance(body, (str, bytes)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        target = self.path
        path, _, query = target.partition("?")
        headers = {k.lower(): v for k, v in self.headers.items()}
        if path.startswith("/__"):
            return self.control(method, path, body)
        problems = []
        record = {"method": method, "target": target, "path": path, "host": headers.get("host"),
                  "headers": headers, "body": body.decode("utf-8", "replace"),
                  "problems": problems}
        with lock:
            entry = script.get(method + " " + path)
            # A list answers in turn; its last answer repeats.
            if isinstance(entry, list):
                entry = entry.pop(0) if len(entry) > 1 else entry[0]
            keys = dict(script.get("spaces_keys", {}))
            authorize = dict(script.get("authorize", {}))

        if path.startswith("/client/v4/") or path.startswith("/v2/spaces/"):
            if not headers.get("authorization", "").startswith("Bearer ") or \
                    len(headers["authorization"]) <= len("Bearer "):
                problems.append("no bearer token")
            if body and headers.get("content-type") != "application/json":
                problems.append("body without application/json")
            if not body and "content-type" in headers:
                problems.append("content type without a body")
            if body:
                try:
                    json.loads(body)
                except ValueError:
                    problems.append("body is not JSON")
        elif path in AUTHORIZE_PATHS and method == "GET":
            return self.authorize(query, record, problems, entry, authorize)
        elif path in TOKEN_PATHS or path in REVOKE_PATHS:
            if headers.get("content-type") != "application/x-www-form-urlencoded":
                problems.append("form without its content type")
            if path in TOKEN_PATHS:
                self.check_token_form(body.decode(), record, problems)
        elif method == "PUT":
            if body:
                problems.append("bucket creation with a body")
            problem = check_sigv4(method, headers.get("host", ""), path, headers, body, keys)
            record["signature_ok"] = problem is None
            if problem:
                problems.append(problem)

        with lock:
            records.append(record)
        if entry is not None:
            return self.reply(entry.get("status", 200), entry.get("body", ""),
                              entry.get("headers"))
        status, answer = default_answer(method, path)
        self.reply(status, answer)

    def authorize(self, query, record, problems, entry, overrides):
        items = urllib.parse.parse_qsl(query, keep_blank_values=True)
        names = [name for name, _ in items]
        if names != AUTHORIZE_ITEMS:
            problems.append("authorize items %r" % names)
        values = dict(items)
        if values.get("response_type") != "code":
            problems.append("response_type")
        if values.get("code_challenge_method") != "S256":
            problems.append("code_challenge_method")
        issued[0] += 1
        code = "code-%d" % issued[0]
        record["query"] = values
        with lock:
            grants[code] = values
            records.append(record)
        params = {"code": code, "state": values.get("state", "")}
        for name in ("code", "state", "error"):
            if name in overrides:
                params[name] = overrides[name]
        for name in overrides.get("omit", []):
            params.pop(name, None)
        location = values.get("redirect_uri", "") + "?" + urllib.parse.urlencode(params)
        if entry is not None:
            return self.reply(entry.get("status", 302), entry.get("body", ""),
                              entry.get("headers"))
        self.reply(302, "", {"Location": location})

    def check_token_form(self, text, record, problems):
        fields = dict(urllib.parse.parse_qsl(text, keep_blank_values=True))
        record["form"] = fields
        if fields.get("grant_type") == "refresh_token":
            if not {"grant_type", "refresh_token", "client_id"} <= set(fields):
                problems.append("refresh form lacks a field")
            if set(fields) - {"grant_type", "refresh_token", "client_id", "client_secret"}:
                problems.append("refresh form has another field")
            return
        missing = TOKEN_FIELDS - set(fields)
        if missing:
            problems.append("token form lacks %s" % sorted(missing))
        if fields.get("grant_type") != "authorization_code":
            problems.append("grant_type")
        with lock:
            asked = grants.get(fields.get("code"))
        if asked is None:
            problems.append("unknown code")
            return
        if s256(fields.get("code_verifier", "")) != asked.get("code_challenge"):
            problems.append("verifier does not match the challenge")
        if fields.get("client_id") != asked.get("client_id"):
            problems.append("client id differs")
        if fields.get("redirect_uri") != asked.get("redirect_uri"):
            problems.append("redirect address differs")

    def control(self, method, path, body):
        if path == "/__script" and method == "POST":
            with lock:
                script.update(json.loads(body or b"{}"))
            return self.reply(200, {"ok": True})
        if path == "/__requests" and method == "GET":
            with lock:
                return self.reply(200, records)
        if path == "/__reset" and method == "POST":
            with lock:
                script.clear()
                records.clear()
                grants.clear()
            return self.reply(200, {"ok": True})
        self.reply(404, "")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that closes without reading a refused answer is expected.
        pass


def main():
    cert, key, port_file = sys.argv[1:4]
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()

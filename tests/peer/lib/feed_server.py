#!/usr/bin/python3
"""A scripted HTTPS server for release-feed tests, on 127.0.0.1 only.

Usage: feed_server.py CERT KEY DIR
Prints its port on standard output, then serves GET /NAME/... from DIR: the status in
DIR/NAME.status (200 when absent) and the body in DIR/NAME.body. A NAME of "silent" accepts the
request and never answers. Every request path is appended to DIR/requests.log.
"""
import http.server
import os
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        root = self.server.root
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        name = self.path.strip("/").split("/")[0]
        if name == "silent":
            time.sleep(30)
            return
        if not name.replace("-", "").replace("_", "").isalnum():
            self.send_error(404)
            return
        status = 200
        status_file = os.path.join(root, name + ".status")
        if os.path.exists(status_file):
            status = int(open(status_file).read().strip())
        body_file = os.path.join(root, name + ".body")
        if not os.path.exists(body_file):
            self.send_error(404)
            return
        body = open(body_file, "rb").read()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    cert, key, root = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

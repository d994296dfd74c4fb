#!/usr/bin/env python3
"""A local stand-in for the web guide service, for the tests only: binds 127.0.0.1 on a free
port, prints the port, answers the request paths from files in a folder (name = path with
"/" and "?" made "_"), plus a few misbehaving paths, and ends by itself after a while."""
import http.server
import os
import sys
import time

ROOT = sys.argv[1]
LIFETIME = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        with open(os.path.join(ROOT, "requests.log"), "a") as f:
            f.write(self.path + "\n")

    def send_body(self, body, status=200, ctype="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.log_message()
        port = self.server.server_address[1]
        if self.path.startswith("/slow"):
            time.sleep(3)
            return self.send_body(b"late")
        if self.path.startswith("/redirect-away"):
            self.send_response(302)
            self.send_header("Location", "http://localhost:%d/update/prerecord.asp" % port)
            self.end_headers()
            return
        if self.path.startswith("/redirect-here"):
            self.send_response(302)
            self.send_header("Location", "/update/prerecord.asp?hwserial=S1")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/huge"):
            return self.send_body(b"x" * (2 * 1024 * 1024))
        if self.path.startswith("/missing"):
            return self.send_body(b"not here", 404)
        name = self.path.lstrip("/").replace("/", "_").replace("?", "_").replace("&", "_").replace("=", "_")
        path = os.path.join(ROOT, name)
        if not os.path.isfile(path):
            return self.send_body(b"0/", 200)
        with open(path, "rb") as f:
            body = f.read()
        ctype = "text/plain"
        if os.path.isfile(path + ".type"):
            with open(path + ".type") as f:
                ctype = f.read().strip()
        self.send_body(body, 200, ctype)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
server.timeout = 0.2
print(server.server_address[1], flush=True)
end = time.time() + LIFETIME
while time.time() < end:
    server.handle_request()

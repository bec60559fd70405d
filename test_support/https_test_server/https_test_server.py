#!/usr/bin/env python3
"""An HTTPS (and optionally plain HTTP) server on 127.0.0.1 whose answers follow a route table.

The route table is a JSON file read again whenever it changes, so a test may rewrite it while the
server runs:

    {"routes": {"/path": ROUTE, ...}}

ROUTE fields (all optional):
    status          HTTP status (200)
    body            body text, or
    body_file       path of a file whose bytes are the body (streamed), or
    echo_headers    true: the body is a JSON object of the request's headers
    headers         extra response headers {name: value}
    location        Location header; "{https}" and "{http}" are replaced by the servers' base URLs
    framing         "length" (Content-Length, default), "chunked" (Transfer-Encoding: chunked), or
                    "close" (neither; the connection closes after the body)
    content_length  announce this length instead of the body's (a body shorter than it, then close)
    close_after     send only this many body bytes, then close cleanly
    reset_after     send only this many body bytes, then reset the connection (RST)
    trickle         {"bytes": n, "interval_ms": ms}: the body in pieces of n bytes, one per interval
    delay_ms        wait this long before answering
    script          a list of ROUTEs: the n-th request to this path is answered by entry n (the last
                    entry repeats); fields of the outer ROUTE are defaults for every entry

Every request is appended to the record file as one JSON line:
    {"event": "request", "scheme", "method", "path", "query", "headers", "hit"}
and the start as {"event": "listening", "https_port", "http_port"}.
"""

import argparse
import http.server
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse


class RouteTable:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.routes = {}
        self.hits = {}

    def _load(self):
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            self.routes = {}
            return
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if stamp == self.stamp:
            return
        with open(self.path, "r", encoding="utf-8") as f:
            self.routes = json.load(f).get("routes", {})
        self.stamp = stamp

    def take(self, path):
        """The route for one request to `path` and its hit number (from 0), or (None, n)."""
        with self.lock:
            self._load()
            hit = self.hits.get(path, 0)
            self.hits[path] = hit + 1
            route = self.routes.get(path)
            if route is None:
                return None, hit
            script = route.get("script")
            if script:
                merged = {k: v for k, v in route.items() if k != "script"}
                merged.update(script[min(hit, len(script) - 1)])
                route = merged
            return route, hit


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8")

    def write(self, record):
        with self.lock:
            self.file.write(json.dumps(record) + "\n")
            self.file.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, scheme, context, shared):
        self.scheme = scheme
        self.context = context
        self.shared = shared
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, address = self.socket.accept()
        # Headers and body go out in separate writes; without this, Nagle's algorithm and the
        # client's delayed ACK hold every small answer back by tens of milliseconds.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.context is not None:
            # The handshake runs in the handler's thread, so a slow client holds up nobody else.
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass  # clients that go away (aborts, failed handshakes) are part of the tests


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QorvTestServer/1.0"

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(30)
            self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass

    def do_HEAD(self):
        self.answer(send_body=False)

    def do_GET(self):
        self.answer(send_body=True)

    def answer(self, send_body):
        shared = self.server.shared
        parsed = urllib.parse.urlsplit(self.path)
        route, hit = shared.routes.take(parsed.path)
        shared.recorder.write({
            "event": "request", "scheme": self.server.scheme, "method": self.command,
            "path": parsed.path, "query": parsed.query,
            "headers": {k: v for k, v in self.headers.items()}, "hit": hit,
        })
        if route is None:
            route = {"status": 404, "body": "no route\n"}
        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000.0)

        body_file = None
        if route.get("echo_headers"):
            body = json.dumps({k: v for k, v in self.headers.items()}).encode()
        elif "body_file" in route:
            body_file = route["body_file"]
            body = None
        else:
            body = route.get("body", "").encode()
        size = os.path.getsize(body_file) if body_file else len(body)

        self.send_response(int(route.get("status", 200)))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if "location" in route:
            self.send_header("Location", route["location"].replace("{https}", shared.base("https"))
                             .replace("{http}", shared.base("http")))
        framing = route.get("framing", "length")
        if framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif framing == "close":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(route.get("content_length", size)))
        if "content_length" in route or "close_after" in route or "reset_after" in route:
            self.close_connection = True
        self.end_headers()
        if not send_body:
            return

        limit = size
        for key in ("close_after", "reset_after"):
            if key in route:
                limit = min(limit, int(route[key]))
        trickle = route.get("trickle")
        piece = int(trickle["bytes"]) if trickle else 1 << 20
        pause = trickle["interval_ms"] / 1000.0 if trickle else 0

        sent = 0
        try:
            source = open(body_file, "rb") if body_file else None
            try:
                while sent < limit:
                    n = min(piece, limit - sent)
                    data = source.read(n) if source else body[sent:sent + n]
                    if not data:
                        break
                    if framing == "chunked":
                        self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
                    else:
                        self.wfile.write(data)
                    sent += len(data)
                    if pause and sent < limit:
                        time.sleep(pause)
            finally:
                if source:
                    source.close()
            if "reset_after" in route:
                self.reset()
                return
            if framing == "chunked" and sent == size:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            self.close_connection = True

    def reset(self):
        raw = self.request
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        # Closing the descriptor with a zero linger sends RST instead of a clean close.
        os.close(raw.detach())


class Shared:
    def __init__(self, routes, recorder):
        self.routes = routes
        self.recorder = recorder
        self.ports = {}

    def base(self, scheme):
        return "%s://127.0.0.1:%d" % (scheme, self.ports.get(scheme, 0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--plain", action="store_true", help="also serve plain HTTP")
    args = parser.parse_args()

    shared = Shared(RouteTable(args.routes), Recorder(args.record))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)

    servers = [Server("https", context, shared)]
    if args.plain:
        servers.append(Server("http", None, shared))
    for s in servers:
        shared.ports[s.scheme] = s.server_address[1]
        threading.Thread(target=s.serve_forever, daemon=True).start()
    shared.recorder.write({"event": "listening", "https_port": shared.ports["https"],
                           "http_port": shared.ports.get("http", 0)})
    # Ends when the test that started it kills it, or when that test has gone.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        # Ctrl-C in a terminal reaches the whole process group: whoever started the server says
        # what stopped; the server itself ends without a word.
        sys.exit(130)

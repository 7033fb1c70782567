#!/usr/bin/env python3
"""Local web server for korvel's network tests.

Usage: https_server.py ROUTES_JSON CERT KEY LOG [PORT_FILE KEEP_ALIVE]

Listens on 127.0.0.1 with TLS (CERT/KEY) and, for redirect tests, also with
plain HTTP, both on ports the system picks. Prints "HTTPS_PORT HTTP_PORT" on
one line once both listen.

With PORT_FILE and KEEP_ALIVE (for a client that cannot read this process's
output or signal it, such as a Windows test under Wine), the line goes into
PORT_FILE instead (written whole, by a rename), and the server ends on its
own once KEEP_ALIVE no longer exists (or after an hour), removing PORT_FILE
as its last act. ROUTES_JSON is read again for every request, so a
test can change the answers while the server runs. Each route (keyed by path):

  status          status code (default 200)
  body_file       file whose bytes are the body (default: empty body)
  delay           seconds to wait before answering
  redirect        Location to send (with status, default 302)
  cut_after       send only this many body bytes, then ...
  stall           ... wait this many seconds, then close the connection

Unknown paths get 404. Every request is appended to LOG as one line:
scheme TAB path TAB user-agent.
"""
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

routes_file, cert_file, key_file, log_file = sys.argv[1:5]
log_lock = threading.Lock()


def load_routes():
    try:
        with open(routes_file, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scheme = "https"

    def log_message(self, *args):
        pass

    def record(self):
        ua = self.headers.get("User-Agent", "")
        with log_lock, open(log_file, "a", encoding="utf-8") as f:
            f.write(f"{self.scheme}\t{self.path}\t{ua}\n")

    def do_GET(self):
        self.record()
        route = load_routes().get(self.path)
        if route is None:
            self.answer(404, b"not found\n")
            return
        time.sleep(route.get("delay", 0))
        if "redirect" in route:
            self.send_response(route.get("status", 302))
            self.send_header("Location", route["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = b""
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        cut = route.get("cut_after")
        self.send_response(route.get("status", 200))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if cut is None:
            self.wfile.write(body)
            return
        self.wfile.write(body[:cut])
        self.wfile.flush()
        time.sleep(route.get("stall", 0))
        self.close_connection = True

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class PlainHandler(Handler):
    scheme = "http"


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early are part of the tests


class TLSServer(QuietServer):
    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # stalls or refuses the certificate holds up nobody else.
        try:
            conn = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            conn.close()


def watch_keep_alive(keep_alive, servers):
    deadline = time.monotonic() + 3600  # in case the client died without cleaning up
    while os.path.exists(keep_alive) and time.monotonic() < deadline:
        time.sleep(0.2)
    for server in servers:
        server.shutdown()


def main():
    port_file, keep_alive = (sys.argv[5:7] + [None, None])[:2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    tls = TLSServer(("127.0.0.1", 0), Handler, context)
    plain = QuietServer(("127.0.0.1", 0), PlainHandler)
    plain_thread = threading.Thread(target=plain.serve_forever, daemon=True)
    plain_thread.start()
    ports = f"{tls.server_address[1]} {plain.server_address[1]}"
    if port_file is None:
        print(ports, flush=True)
        tls.serve_forever()
        return
    with open(port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(ports + "\n")
    os.replace(port_file + ".tmp", port_file)
    threading.Thread(target=watch_keep_alive, args=(keep_alive, [tls, plain]),
                     daemon=True).start()
    tls.serve_forever()
    plain_thread.join()
    tls.server_close()
    plain.server_close()
    os.remove(port_file)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""HTTPS management API for tests and the local run, on loopback only.

Starts two TLS listeners (primary and fallback, like the client's two base addresses) with a
certificate from its own throw-away CA, and a plain-HTTP admin listener through which tests script
faults, read the request log and change the data. When ready it prints one line:

    READY {"primary": <port>, "fallback": <port>, "admin": <port>, "caFile": "<path>"}

See README.md beside this file for the admin interface.
"""

import argparse
import http.server
import json
import os
import signal
import socketserver
import socket
import ssl
import struct
import sys
import threading
import urllib.parse

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from certs import TestCertificates  # noqa: E402
from faults import FaultBook, RequestLog  # noqa: E402
from store import Call, Store  # noqa: E402

LOOPBACK = "127.0.0.1"
MAX_REQUEST_BODY = 16 * 1024 * 1024


class App:
    """What every handler shares; `store.lock` guards the store, the faults and the log."""

    def __init__(self, args):
        self.store = Store(args)
        self.lock = self.store.lock
        self.faults = FaultBook()
        self.log = RequestLog()
        self.stopping = threading.Event()
        self.listeners = {}
        self.listeners_lock = threading.Lock()  # one listener change at a time


class LoopbackServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128  # bursts of parallel requests must not lose SYNs to the backlog

    def server_bind(self):
        # SO_REUSEPORT lets a port hold bind beside this listener before it closes (see PortHold).
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        # HTTPServer would look up our own name (reverse DNS); on loopback that is only a delay.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class PortHold:
    """Keeps a listener's port while the listener is down: a socket bound to it that never
    listens. Connects to the port are refused (nothing listens), and the kernel hands a bound port
    neither to an outgoing connection as its local port nor to a bind for any port, so the
    listener can come back on it. Without it, another program's connection could take the port
    in between and the listener's return would fail with "address in use".

    It binds beside the listener while that still listens (both set SO_REUSEPORT), so the port is
    never free for a moment; the listener's return binds beside it (both set SO_REUSEADDR and it
    does not listen)."""

    def __init__(self, port):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            self.socket.bind((LOOPBACK, port))
        except OSError:
            self.socket.close()
            raise

    def close(self):
        self.socket.close()


class ApiServer(LoopbackServer):
    def __init__(self, port, app, name, context):
        self.app, self.name, self.context = app, name, context
        super().__init__((LOOPBACK, port), ApiHandler)

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs on the connection's own thread, so a client that never finishes
        # it cannot hold up the accept loop.
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        # Failed handshakes (a client that does not trust the CA) and resets are expected here.
        pass


class ApiHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "veltrune-testapi"
    sys_version = ""
    timeout = 15

    def setup(self):
        super().setup()
        self.request.do_handshake()

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_GET

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        length = int(length)
        if length < 0 or length > MAX_REQUEST_BODY:
            raise ValueError("request body too large")
        return self.rfile.read(length)

    def dispatch(self):
        app = self.server.app
        try:
            body = self.read_body()
        except ValueError:
            self.reply(413, "text/plain", b"too large\n")
            return
        parts = urllib.parse.urlsplit(self.path)
        headers = {name.lower(): value for name, value in self.headers.items()}
        call = Call(self.command, parts.path, parts.query, headers, body, self.server.name)
        with app.lock:
            rule = app.faults.match(call)
            app.log.add(call, list(self.headers.items()), rule, getattr(self.request, "session_reused", None))
            if rule is None:
                status, content_type, reply = app.store.handle(call)
        if rule is None:
            self.reply(status, content_type, reply)
        else:
            self.apply_fault(rule)

    def apply_fault(self, rule):
        delay = rule.get("delayMs", 0)
        if delay and self.server.app.stopping.wait(delay / 1000.0):
            return
        action = rule.get("action", "reply")
        if action == "reset":
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.drop_connection()
        elif action in ("close", "stall"):
            self.drop_connection()
        else:
            status, content_type, body, extra = FaultBook.reply_of(rule)
            self.reply(status, content_type, body, extra, rule.get("omitLength", False))

    def drop_connection(self):
        # Closing the file objects first lets the socket really close now (no TLS close_notify).
        self.close_connection = True
        self.rfile.close()
        self.wfile.close()
        self.request.close()

    def reply(self, status, content_type, body, extra_headers=(), omit_length=False):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        if not omit_length:  # without it the body ends where the connection does
            self.send_header("Content-Length", str(len(body)))
        # One request per connection: a listener taken down then refuses the very next request.
        self.send_header("Connection", "close")
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True


class Listener:
    """One TLS listener that tests take down and bring back on the same port. While it is down
    its port stays held (PortHold): connections are refused and nobody else can take the port."""

    def __init__(self, app, name, port, context):
        self.app, self.name, self.port, self.context = app, name, port, context
        self.server = None
        self.hold = None

    def start(self):
        self.server = ApiServer(self.port, self.app, self.name, self.context)
        self.port = self.server.server_address[1]  # kept for a later restart
        if self.hold is not None:
            self.hold.close()
            self.hold = None
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()

    def stop(self):
        if self.server is not None:
            self.server.shutdown()
            self.hold = PortHold(self.port)  # before the listener closes: the port is never free
            self.server.server_close()
            self.server = None

    @property
    def up(self):
        return self.server is not None


class AdminHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "veltrune-testapi-admin"
    sys_version = ""
    timeout = 15

    def log_message(self, *args):
        pass

    def do_GET(self):
        app = self.server.app
        parts = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            payload = json.loads(raw.decode("utf-8")) if raw else None
            status, reply = self.route(app, self.command, parts.path,
                                       urllib.parse.parse_qs(parts.query), payload)
        except (ValueError, KeyError, TypeError) as error:
            status, reply = 400, {"error": str(error)}
        body = json.dumps(reply, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    @staticmethod
    def route(app, method, path, query, payload):
        segments = [s for s in path.split("/") if s]
        head = segments[0] if segments else ""
        if (method, path) == ("GET", "/health"):
            return 200, {"ok": True}
        if head == "requests":
            with app.lock:
                if method == "DELETE":
                    app.log.clear()
                    return 200, {"ok": True}
                since = int((query.get("since") or ["0"])[0])
                return 200, {"requests": app.log.since(since)}
        if head == "faults":
            with app.lock:
                if method == "DELETE":
                    app.faults.clear()
                    return 200, {"ok": True}
                if method == "GET":
                    return 200, {"rules": app.faults.rules()}
                rules = payload.get("rules", [payload]) if isinstance(payload, dict) else payload
                return 200, {"ids": [app.faults.add(rule) for rule in rules]}
        if head == "listeners" and len(segments) == 2 and method == "POST":
            listener = app.listeners[segments[1]]
            try:
                with app.listeners_lock:
                    if bool(payload.get("up")) != listener.up:
                        listener.start() if payload.get("up") else listener.stop()
            except OSError as error:
                return 500, {"error": "listener %s on port %d: %s" % (listener.name, listener.port,
                                                                       error.strerror or error)}
            return 200, {"name": listener.name, "up": listener.up, "port": listener.port}
        if head == "state":
            with app.lock:
                if method in ("PATCH", "POST"):
                    app.store.patch(payload)
                return 200, app.store.snapshot()
        if head == "tokens":
            with app.lock:
                if method == "DELETE":
                    app.store.tokens.clear()
                    return 200, {"ok": True}
                if app.store.account(payload["email"]) is None:
                    return 404, {"error": "unknown account"}
                token, expires = app.store.issue_token(payload["email"],
                                                       payload.get("lifetimeSeconds", 7 * 86400))
                return 200, {"token": token, "expiredIn": expires}
        if (method, path) == ("POST", "/sso/codes"):
            with app.lock:
                return 200, {"code": app.store.mint_sso_code(payload["email"])}
        if (method, path) == ("GET", "/leases"):
            with app.lock:
                return 200, {"leases": app.store.leases}
        return 404, {"error": "no such admin call"}


class AdminServer(LoopbackServer):
    def __init__(self, port, app):
        self.app = app
        super().__init__((LOOPBACK, port), AdminHandler)


def parse_args(argv):
    parser = argparse.ArgumentParser(description="HTTPS management API for tests (loopback)")
    parser.add_argument("--ca-out", required=True, help="where to write the test CA (PEM)")
    parser.add_argument("--port", type=int, default=0, help="primary listener port (0: any)")
    parser.add_argument("--fallback-port", type=int, default=0, help="fallback listener port")
    parser.add_argument("--admin-port", type=int, default=0, help="plain-HTTP admin port")
    parser.add_argument("--relay", default="127.0.0.1:0",
                        help="address:port of the relay that the access node points at")
    parser.add_argument("--email", default="demo@veltrune.test", help="seed account's e-mail")
    parser.add_argument("--password", default=os.environ.get("VELTRUNE_TESTAPI_PASSWORD",
                                                             "veltrune-demo"),
                        help="seed account's password (or VELTRUNE_TESTAPI_PASSWORD)")
    parser.add_argument("--colleague-email", default="colleague@veltrune.test",
                        help="the second seed account's e-mail (empty: no second account)")
    parser.add_argument("--colleague-password",
                        default=os.environ.get("VELTRUNE_TESTAPI_COLLEAGUE_PASSWORD",
                                               "veltrune-colleague"),
                        help="the second seed account's password "
                             "(or VELTRUNE_TESTAPI_COLLEAGUE_PASSWORD)")
    parser.add_argument("--app-key", default=os.environ.get("VELTRUNE_TESTAPI_APP_KEY", ""),
                        help="application key that registration expects "
                             "(or VELTRUNE_TESTAPI_APP_KEY); empty: registration refused")
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="exit when standard input closes (the parent went away)")
    return parser.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    certificates = TestCertificates(args.ca_out)
    try:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(certificates.cert_file, certificates.key_file)

        app = App(args)
        for name, port in (("primary", args.port), ("fallback", args.fallback_port)):
            app.listeners[name] = Listener(app, name, port, context)
            app.listeners[name].start()
        app.store.primary_port = app.listeners["primary"].port
        admin = AdminServer(args.admin_port, app)
        threading.Thread(target=admin.serve_forever, daemon=True).start()

        done = threading.Event()
        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, lambda *_: done.set())
        if args.exit_with_stdin:
            def watch_stdin():
                while sys.stdin.buffer.read(4096):
                    pass
                done.set()
            threading.Thread(target=watch_stdin, daemon=True).start()

        ready = {"primary": app.listeners["primary"].port,
                 "fallback": app.listeners["fallback"].port,
                 "admin": admin.server_address[1], "caFile": certificates.ca_file}
        print("READY " + json.dumps(ready), flush=True)
        while not done.wait(0.5):
            pass
        app.stopping.set()
    finally:
        certificates.close()
    return 0


if __name__ == "__main__":
    status = main(sys.argv[1:])
    sys.stdout.flush()
    # Skip interpreter shutdown: handler and stdin threads may still hold their locks.
    os._exit(status)

#!/usr/bin/env python3
"""A loopback HTTPS server that stands in for the backend and the product site in
tests. It makes a throw-away test CA per run (openssl), a leaf certificate naming
every deployment host (context/deployment.json) and one concrete name per host
suffix, and answers with scripted responses. Everything listens on 127.0.0.1,
on ports the system picks.

Use from Python (tests import it):

    from https_fixture import HttpsFixture, Answer
    fx = HttpsFixture()                       # makes the CA and the leaf; nothing listens yet
    fx.start()
    env = fx.env()                            # ORVELA_TEST_CONNECT_TO and ORVELA_TEST_CA_FILE
    fx.route("/v1/x", Answer(200, headers=[("Content-Type", "text/plain")], body=b"hi"))
    fx.route("/v1/y", lambda request: Answer(201, body=request.body))   # a handler
    ...                                        # drive the app
    fx.requests                                # every request seen, oldest first
    fx.stop()

  Names: fx.names["api"] ("api.orvela.pl"), fx.names["site"] ("orvela.pl"),
    fx.names["public_host"], fx.names["public_suffix"] (one concrete name under
    the public suffix), fx.names["login_suffix"] and fx.names["login_suffix_2"]
    (one name under each sign-in suffix), fx.names["untrusted"] (mapped to the
    fixture but absent from the certificate: a TLS failure). fx.all_names lists
    every name the certificate holds.
  Ports: fx.port (the backend hosts), fx.site_port (the product site; see
    site_down/site_up), fx.silent_port (accepts connections and never speaks),
    fx.closed_port (nothing listens: connections are refused), fx.proxy_port
    (an HTTP proxy that tunnels every CONNECT to the fixture: the backend
    hosts to fx.port, the site hosts to fx.site_port; use it through
    https_proxy=http://127.0.0.1:PORT; fx.tunnels counts the CONNECTs).
  fx.env(overrides=None): the environment for the app; overrides maps a host
    name to a port ("orvela.pl" -> fx.silent_port, say) for that run.
  fx.route(path, answer, host=None, method=None): the answer for requests whose
    path (without query) or whole target equals path; host and method narrow
    it. The answer is an Answer or a callable taking the Request. Later routes
    win. Unrouted requests get 404 {"error":"not_found"}.
  Answer(status, reason=None, headers=(), body=b"", pieces=None, gate=None,
         content_length=None, close=False, abrupt=False, hold=None):
    reason: the reason phrase sent (default: the standard one);
    headers: (name, value) pairs sent in this order, duplicates kept; a value may
      be bytes (sent as they are) or text (sent as UTF-8);
    body or pieces: the body, or its pieces written one by one; with gate set,
      each piece waits for one fx.release(gate) first;
    content_length: the Content-Length sent (default: the body's length; a larger
      one with close=True makes a body that breaks off); "none" sends none and
      ends the body by closing;
    close: close the connection after the answer;
    abrupt: close the connection at once, without any answer;
    hold: wait for fx.release(hold) before sending anything.
  fx.release(gate, n=1): lets n pieces (or held answers) of that gate go.
  fx.site_mode: "up" (HEAD / and GET / answer 200), "hold" (the answer waits for
    fx.release("site")), "close" (abrupt close); fx.site_down() stops listening
    on site_port (connections refused), fx.site_up() listens again.
  fx.requests: Request(method, host, target, path, query, headers, body, port),
    headers as (name, value) text pairs in arrival order; fx.wait_for(pred,
    timeout) waits until some request satisfies pred and returns it;
    fx.seen(pred) lists them, fx.count(pred) counts them; fx.clear_requests().

Run as a program (for node tests):

    /usr/bin/python3 tests/py/https_fixture.py --port-file F [--info-file J]
        [--plugin FILE.py ...]

  prints the backend port on its first line and writes it to F; J receives
  {"port", "site_port", "silent_port", "closed_port", "ca_file", "connect_to",
  "leaf_cert", "leaf_key", "control_port", "names"} (the leaf's certificate and key
  let another test server speak for the same hosts under the same CA). A plugin is a Python file whose install(fixture) may
  add routes. The control port (plain HTTP on 127.0.0.1) takes JSON:
    POST /route   {"path", "host"?, "method"?, "status", "reason"?, "headers"?,
                   "body_b64"? | "body"?}
    POST /site    {"mode": "up" | "hold" | "close" | "down"}
    POST /release {"gate", "n"?}
    POST /reset   (forgets routes and requests)
    GET  /requests -> [{"method", "host", "target", "headers", "body_b64"}]
  It runs until killed (SIGTERM) or its standard input closes.
"""
from __future__ import annotations

import argparse
import base64
import http
import json
import os
import select
import shutil
import signal
import stat
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Callable, Iterable, Optional, Union

SOURCE_DIR = Path(os.environ.get("ORVELA_SOURCE_DIR", Path(__file__).resolve().parents[2]))


def deployment() -> dict:
    return json.loads((SOURCE_DIR / "context" / "deployment.json").read_text(encoding="utf-8"))


@dataclass
class Request:
    method: str
    host: str
    target: str
    headers: list
    body: bytes
    port: int

    @property
    def path(self) -> str:
        return self.target.split("?", 1)[0]

    @property
    def query(self) -> Optional[str]:
        return self.target.split("?", 1)[1] if "?" in self.target else None

    def header(self, name: str) -> Optional[str]:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_values(self, name: str) -> list:
        return [value for key, value in self.headers if key.lower() == name.lower()]


@dataclass
class Answer:
    status: int = 200
    reason: Optional[str] = None
    headers: Iterable = ()
    body: bytes = b""
    pieces: Optional[list] = None
    gate: Optional[str] = None
    content_length: Union[int, str, None] = None
    close: bool = False
    abrupt: bool = False
    hold: Optional[str] = None


Handler = Union[Answer, Callable[[Request], Answer]]


def _reason(status: int) -> str:
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


class _Gates:
    def __init__(self):
        self._lock = threading.Lock()
        self._gates: dict[str, threading.Semaphore] = {}
        self._stopping = threading.Event()

    def get(self, name: str) -> threading.Semaphore:
        with self._lock:
            return self._gates.setdefault(name, threading.Semaphore(0))

    def release(self, name: str, n: int = 1) -> None:
        self.get(name).release(n)

    def wait(self, name: str) -> bool:
        gate = self.get(name)
        while not self._stopping.is_set():
            if gate.acquire(timeout=0.2):
                return True
        return False

    def stop(self) -> None:
        self._stopping.set()


def _make_certificates(folder: Path, names: list) -> tuple:
    ca_key, ca_pem = folder / "ca.key", folder / "ca.pem"
    leaf_key, leaf_csr, leaf_pem = folder / "leaf.key", folder / "leaf.csr", folder / "leaf.pem"
    ext = folder / "leaf.ext"
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", str(ca_key), "-out", str(ca_pem), "-days", "2",
        "-subj", "/CN=Orvela loopback test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", str(leaf_key), "-out", str(leaf_csr), "-subj", f"/CN={names[0]}")
    ext.write_text("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                   "subjectAltName=" + ",".join(f"DNS:{n}" for n in names) + "\n")
    run("x509", "-req", "-in", str(leaf_csr), "-CA", str(ca_pem), "-CAkey", str(ca_key), "-CAcreateserial",
        "-out", str(leaf_pem), "-days", "2", "-extfile", str(ext))
    return ca_pem, leaf_pem, leaf_key


class HttpsFixture:
    def __init__(self):
        d = deployment()
        self.names = {
            "site": d["own_site_hosts"][0],
            "www": d["own_site_hosts"][1] if len(d["own_site_hosts"]) > 1 else d["own_site_hosts"][0],
            "api": d["api_host"],
            "public_host": d["public_hosts"][0],
            "public_host_2": d["public_hosts"][-1],
            "public_suffix": "orvela-test" + d["public_host_suffixes"][0],
            "login_suffix": "abc123" + d["login_host_suffixes"][0],
            "login_suffix_2": "fn" + d["login_host_suffixes"][-1],
            "media": d["media_origin"].split("://", 1)[1],
            "untrusted": "untrusted" + d["login_host_suffixes"][0],
            "outside": "outside.example",
        }
        # Service addresses of the deployment (memory_endpoint, ...): their hosts too.
        for key, value in d.items():
            if key.endswith("_endpoint") and isinstance(value, str) and "://" in value:
                self.names.setdefault(key, value.split("://", 1)[1].split("/", 1)[0])
        self.site_hosts = set(d["own_site_hosts"])
        self.all_names = sorted({v for k, v in self.names.items() if k != "untrusted"})
        self._dir = Path(tempfile.mkdtemp(prefix="orvela-fixture-"))
        self.ca_file, self.leaf_cert, self.leaf_key = _make_certificates(self._dir, self.all_names)
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(str(self.leaf_cert), str(self.leaf_key))
        self._tls.set_alpn_protocols(["http/1.1"])
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._routes: list = []
        self.requests: list[Request] = []
        self._gates = _Gates()
        self.site_mode = "up"
        self._threads: list = []
        self._sockets: set = set()
        self._port_of: dict = {}  # id(socket) -> the listener port it came from
        self._listeners: dict = {}
        self._running = False
        self.port = self.site_port = self.silent_port = self.closed_port = self.proxy_port = 0
        self.tunnels = 0

    # -- lifecycle -------------------------------------------------------------

    def start(self) -> "HttpsFixture":
        self._running = True
        self.port = self._listen("main", 0, self._serve_tls)
        self.site_port = self._listen("site", 0, self._serve_tls)
        self.silent_port = self._listen("silent", 0, self._serve_silent)
        self.proxy_port = self._listen("proxy", 0, self._serve_proxy)
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.closed_port = probe.getsockname()[1]
        probe.close()
        return self

    def stop(self) -> None:
        self._running = False
        self._gates.stop()
        for name in list(self._listeners):
            self._close_listener(name)
        with self._lock:
            for s in list(self._sockets):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        for t in self._threads:
            t.join(timeout=2)
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def site_down(self) -> None:
        """Stops listening on site_port and cuts the connections made to it, so
        that the next probe finds nobody."""
        self._close_listener("site")
        with self._lock:
            cut = [s for s in self._sockets if self._port_of.get(id(s)) == self.site_port]
        for s in cut:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def site_up(self) -> None:
        if "site" not in self._listeners:
            self._listen("site", self.site_port, self._serve_tls)

    # -- configuration ---------------------------------------------------------

    def connect_to(self, overrides: Optional[dict] = None) -> str:
        overrides = overrides or {}
        entries = []
        for name in sorted(set(self.all_names) | {self.names["untrusted"]}):
            port = overrides.get(name, self.site_port if name in self.site_hosts else self.port)
            entries.append(f"{name}:443:127.0.0.1:{port}")
        return ",".join(entries)

    def env(self, overrides: Optional[dict] = None) -> dict:
        return {"ORVELA_TEST_CONNECT_TO": self.connect_to(overrides), "ORVELA_TEST_CA_FILE": str(self.ca_file)}

    def route(self, path: str, answer: Handler, host: Optional[str] = None, method: Optional[str] = None) -> None:
        with self._lock:
            self._routes.append((path, host, method, answer))

    def reset(self) -> None:
        with self._lock:
            self._routes.clear()
            self.requests.clear()

    def release(self, gate: str, n: int = 1) -> None:
        self._gates.release(gate, n)

    # -- requests seen ---------------------------------------------------------

    def clear_requests(self) -> None:
        with self._lock:
            self.requests.clear()

    def seen(self, pred: Callable[[Request], bool] = lambda r: True) -> list:
        with self._lock:
            return [r for r in self.requests if pred(r)]

    def count(self, pred: Callable[[Request], bool] = lambda r: True) -> int:
        with self._lock:
            return sum(1 for r in self.requests if pred(r))

    def wait_for(self, pred: Callable[[Request], bool], timeout: float = 10.0) -> Request:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for r in self.requests:
                    if pred(r):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no such request reached the fixture")
                self._cond.wait(left)

    # -- serving ---------------------------------------------------------------

    def _listen(self, name: str, port: int, serve) -> int:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(64)
        self._listeners[name] = listener
        t = threading.Thread(target=self._accept_loop, args=(listener, serve), daemon=True)
        t.start()
        self._threads.append(t)
        return listener.getsockname()[1]

    def _close_listener(self, name: str) -> None:
        listener = self._listeners.pop(name, None)
        if listener is not None:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()

    def _accept_loop(self, listener: socket.socket, serve) -> None:
        while self._running:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with self._lock:
                self._sockets.add(conn)
                self._port_of[id(conn)] = listener.getsockname()[1]
            t = threading.Thread(target=self._guard, args=(serve, conn, listener.getsockname()[1]), daemon=True)
            t.start()

    def _guard(self, serve, conn, port) -> None:
        try:
            serve(conn, port)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            with self._lock:
                self._sockets.discard(conn)
                self._port_of.pop(id(conn), None)
            try:
                conn.close()
            except OSError:
                pass

    def _serve_silent(self, conn: socket.socket, port: int) -> None:
        while self._running:
            readable, _, _ = select.select([conn], [], [], 0.2)
            if readable and not conn.recv(4096):
                return

    def _serve_proxy(self, conn: socket.socket, port: int) -> None:
        """CONNECT host:port, answered with a head of the proxy's own (a header
        included), then bytes passed both ways."""
        reader = conn.makefile("rb")
        request_line = reader.readline().decode("latin-1").split()
        while reader.readline() not in (b"\r\n", b"\n", b""):
            pass
        if len(request_line) < 2 or request_line[0] != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, target_port = request_line[1].rpartition(":")
        if target_port != "443":
            target = int(target_port)  # already mapped by the client's CONNECT_TO
        else:
            target = self.site_port if host in self.site_hosts else self.port
        with self._lock:
            self.tunnels += 1
        upstream = socket.create_connection(("127.0.0.1", target))
        with self._lock:
            self._sockets.add(upstream)
        try:
            conn.sendall(b"HTTP/1.1 200 Connection established\r\nX-Proxy: tunnel\r\n\r\n")
            ends = [conn, upstream]
            while self._running:
                readable, _, _ = select.select(ends, [], [], 0.2)
                for end in readable:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is conn else conn).sendall(data)
        finally:
            with self._lock:
                self._sockets.discard(upstream)
            upstream.close()

    def _serve_tls(self, raw: socket.socket, port: int) -> None:
        conn = self._tls.wrap_socket(raw, server_side=True)
        with self._lock:
            self._sockets.add(conn)
            self._port_of[id(conn)] = port
        reader = conn.makefile("rb")
        try:
            while self._running:
                request = self._read_request(reader, port)
                if request is None:
                    return
                with self._cond:
                    self.requests.append(request)
                    self._cond.notify_all()
                if not self._answer(conn, request):
                    return
        finally:
            # The wrapped socket owns the connection now; closing it (not the
            # raw one) is what the client sees.
            reader.close()
            with self._lock:
                self._sockets.discard(conn)
                self._port_of.pop(id(conn), None)
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    @staticmethod
    def _read_request(reader, port: int) -> Optional[Request]:
        line = reader.readline(65537)
        if not line:
            return None
        parts = line.decode("latin-1").rstrip("\r\n").split(" ")
        if len(parts) != 3:
            return None
        method, target, _ = parts
        headers = []
        while True:
            h = reader.readline(65537)
            if not h or h in (b"\r\n", b"\n"):
                break
            name, _, value = h.decode("utf-8", "surrogateescape").rstrip("\r\n").partition(":")
            headers.append((name, value.strip(" \t")))
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value)
        body = reader.read(length) if length else b""
        host = next((v for n, v in headers if n.lower() == "host"), "").split(":")[0]
        return Request(method, host, target, headers, body, port)

    def _find(self, request: Request) -> Handler:
        if request.host in self.site_hosts and request.path == "/" and request.method in ("HEAD", "GET"):
            with self._lock:
                routed = any(p == "/" and h in (None, request.host) for p, h, _, _ in self._routes)
            if not routed:
                return self._site_answer
        with self._lock:
            for path, host, method, answer in reversed(self._routes):
                if host not in (None, request.host) or method not in (None, request.method):
                    continue
                if path in (request.path, request.target):
                    return answer
        return Answer(404, headers=[("Content-Type", "application/json")], body=b'{"error":"not_found"}')

    def _site_answer(self, request: Request) -> Answer:
        mode = self.site_mode
        if mode == "close":
            return Answer(abrupt=True)
        return Answer(200, headers=[("Content-Type", "text/html")], body=b"<!doctype html>",
                      hold="site" if mode == "hold" else None)

    def _answer(self, conn, request: Request) -> bool:
        handler = self._find(request)
        answer = handler(request) if callable(handler) else handler
        if answer.hold and not self._gates.wait(answer.hold):
            return False
        if answer.abrupt:
            return False
        pieces = answer.pieces if answer.pieces is not None else ([answer.body] if answer.body else [])
        total = sum(len(p) for p in pieces)
        out = [f"HTTP/1.1 {answer.status} {answer.reason if answer.reason is not None else _reason(answer.status)}\r\n".encode()]
        names = set()
        for name, value in answer.headers:
            names.add(name.lower())
            raw = value if isinstance(value, bytes) else str(value).encode("utf-8")
            out.append(name.encode("latin-1") + b": " + raw + b"\r\n")
        delimited_by_close = answer.content_length == "none"
        if "content-length" not in names and not delimited_by_close:
            length = total if answer.content_length is None else answer.content_length
            out.append(f"Content-Length: {length}\r\n".encode())
        if answer.close or delimited_by_close:
            out.append(b"Connection: close\r\n")
        out.append(b"\r\n")
        conn.sendall(b"".join(out))
        if request.method != "HEAD":
            for piece in pieces:
                if answer.gate and not self._gates.wait(answer.gate):
                    return False
                if piece:
                    conn.sendall(piece)
        return not (answer.close or delimited_by_close)


# -- program mode ------------------------------------------------------------------


def _answer_from_json(spec: dict) -> Answer:
    if "body_b64" in spec:
        body = base64.b64decode(spec["body_b64"])
    else:
        body = spec.get("body", "").encode("utf-8")
    return Answer(status=spec.get("status", 200), reason=spec.get("reason"),
                  headers=[tuple(h) for h in spec.get("headers", [])], body=body,
                  close=spec.get("close", False), abrupt=spec.get("abrupt", False))


class JsonControlHandler(BaseHTTPRequestHandler):
    """Base of the fakes' control endpoints: no request log, JSON in and out."""

    def log_message(self, *args):
        pass

    def reply(self, value) -> None:
        data = json.dumps(value, ensure_ascii=False).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_json(self):
        length = int(self.headers.get("Content-Length", "0"))
        return json.loads(self.rfile.read(length) or b"{}")


def serve_control(handler: type) -> ThreadingHTTPServer:
    """Serves a control handler on a free loopback port, on a thread of its own."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def _control_server(fx: HttpsFixture) -> ThreadingHTTPServer:
    class Control(JsonControlHandler):

        def do_GET(self):
            if self.path == "/requests":
                with fx._lock:
                    seen = [{"method": r.method, "host": r.host, "target": r.target, "headers": r.headers,
                             "body_b64": base64.b64encode(r.body).decode()} for r in fx.requests]
                return self.reply(seen)
            self.send_error(404)

        def do_POST(self):
            spec = self.read_json()
            if self.path == "/route":
                fx.route(spec["path"], _answer_from_json(spec), spec.get("host"), spec.get("method"))
            elif self.path == "/site":
                mode = spec["mode"]
                if mode == "down":
                    fx.site_down()
                else:
                    fx.site_up()
                    fx.site_mode = mode
            elif self.path == "/release":
                fx.release(spec["gate"], spec.get("n", 1))
            elif self.path == "/reset":
                fx.reset()
            else:
                return self.send_error(404)
            self.reply(True)

    return serve_control(Control)


def main() -> None:
    parser = argparse.ArgumentParser(description="Loopback HTTPS fixture")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--info-file")
    parser.add_argument("--plugin", action="append", default=[])
    args = parser.parse_args()

    fx = HttpsFixture().start()
    for plugin in args.plugin:
        scope: dict = {"__file__": plugin, "__name__": "fixture_plugin"}
        exec(compile(Path(plugin).read_text(encoding="utf-8"), plugin, "exec"), scope)
        scope["install"](fx)
    control = _control_server(fx)
    info = {"port": fx.port, "site_port": fx.site_port, "silent_port": fx.silent_port,
            "closed_port": fx.closed_port, "ca_file": str(fx.ca_file), "connect_to": fx.connect_to(),
            "leaf_cert": str(fx.leaf_cert), "leaf_key": str(fx.leaf_key),
            "control_port": control.server_address[1], "names": fx.names}
    if args.info_file:
        Path(args.info_file).write_text(json.dumps(info), encoding="utf-8")
    Path(args.port_file).write_text(f"{fx.port}\n", encoding="utf-8")
    print(fx.port, flush=True)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except (OSError, ValueError):
            return
        done.set()

    if stat.S_ISFIFO(os.fstat(sys.stdin.fileno()).st_mode):
        threading.Thread(target=watch_stdin, daemon=True).start()
    done.wait()
    control.shutdown()
    fx.stop()


if __name__ == "__main__":
    main()

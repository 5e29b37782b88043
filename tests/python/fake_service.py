"""A stand-in for the service's HTTP API, run in its own process on 127.0.0.1.

Run as a script it serves two ports and prints them as one JSON line:
{"port": P, "control_port": C}. The service port answers as scripted; the control port takes
JSON commands (below). The process ends when its standard input closes.

In tests use the FakeService class, which starts the process and wraps the control port:

    svc = FakeService()
    svc.answer("/v1/config", json={"obo": {"enable_obo": False}})
    svc.answer("/v1/queue/APIshdwQueue", method="POST", json={"status": "success"}, times=1)
    svc.answer(status=503, body="busy")     # any method, any path
    svc.drop("/v1/graph/query")              # close the connection without an answer
    svc.drop(nth=2, reset=True)              # reset a kept-alive connection at its second request
    svc.graph({n: ["E1"]}, {"E1": {...}})    # a graph that answers only the n-mers it is asked
    svc.answer(status=401, body='{"path": "{{path}}"}', echo=True)  # a reply that echoes the request
    ... run the client against svc.url ...
    svc.requests()    # [Request(method, path, headers, body, raw_body, connection), ...]
    svc.close_port()  # new connections are refused until open_port()
    svc.stop()

Rules are tried in the order they were added; the first one that matches (method, path and the
request's place on its connection, None matching anything; `path` matches the path without the
query) and has answers left answers. Without a matching rule the answer is 200 with the body "{}".
"""

import base64
import gzip
import http.server
import json
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request
from dataclasses import dataclass, field


# ---------------------------------------------------------------------------------------------
# Server side (runs in the child process).

class _Service:
    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []
        self.requests = []
        self.next_connection = 0
        self.server = None
        self.thread = None
        self.port = 0
        self.open_sockets = set()

    def new_connection(self, sock):
        with self.lock:
            self.next_connection += 1
            self.open_sockets.add(sock)
            return self.next_connection

    def end_connection(self, sock):
        with self.lock:
            self.open_sockets.discard(sock)

    def pick_rule(self, method, path, nth):
        with self.lock:
            for rule in self.rules:
                if rule["method"] not in (None, method) or rule["path"] not in (None, path):
                    continue
                if rule.get("nth") not in (None, nth):
                    continue
                if rule["times"] is not None:
                    if rule["times"] <= 0:
                        continue
                    rule["times"] -= 1
                return dict(rule)
        return None

    def start(self, port=0):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True

            def setup(self):
                super().setup()
                self.connection_id = service.new_connection(self.connection)
                self.served = 0  # requests read on this connection

            def finish(self):
                service.end_connection(self.connection)
                try:
                    super().finish()
                except OSError:
                    pass

            def log_message(self, *args):
                pass

            def handle_any(self):
                self.served += 1
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                body = raw
                if (self.headers.get("Content-Encoding") or "").lower() == "gzip":
                    body = gzip.decompress(raw)
                path = self.path.split("?", 1)[0]
                with service.lock:
                    service.requests.append({
                        "method": self.command,
                        "path": self.path,
                        "headers": [[k, v] for k, v in self.headers.items()],
                        "body": base64.b64encode(body).decode(),
                        "raw_body": base64.b64encode(raw).decode(),
                        "connection": self.connection_id,
                        "time": time.time(),
                    })
                rule = service.pick_rule(self.command, path, self.served)
                if rule is None:
                    rule = {"action": "respond", "status": 200, "body": "{}", "headers": {}, "delay": 0}
                if rule["delay"]:
                    time.sleep(rule["delay"])
                if rule["action"] == "graph":
                    rule = dict(rule, body=_graph_reply(rule, body))
                if rule.get("echo"):
                    # The request's path (with its query) and Authorization header, JSON-escaped.
                    seen = {"path": self.path, "authorization": self.headers.get("Authorization") or ""}
                    text = rule["body"]
                    for name, value in seen.items():
                        text = text.replace("{{%s}}" % name, json.dumps(value)[1:-1])
                    rule = dict(rule, body=text)
                if rule["action"] == "drop":
                    self.close_connection = True
                    if rule.get("reset"):
                        # Closed with no linger: a reset instead of an orderly end. The socket
                        # really closes once the handler's files are closed after this returns.
                        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        self.connection.close()
                        return
                    try:
                        self.connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    return
                payload = rule["body"].encode()
                try:
                    self.send_response(rule["status"])
                    headers = {"Content-Type": "application/json", **rule["headers"]}
                    for k, v in headers.items():
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except OSError:
                    self.close_connection = True

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

        class Server(http.server.ThreadingHTTPServer):
            allow_reuse_address = True
            daemon_threads = True

        self.server = Server(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close_port(self):
        if self.server is None:
            return
        self.server.shutdown()
        self.server.server_close()
        self.server = None
        with self.lock:
            socks = list(self.open_sockets)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def open_port(self):
        if self.server is None:
            self.start(self.port)


def _graph_reply(rule, body):
    """The reply of a graph that knows rule["nmer_map"] (n-mer -> edge ids) and rule["edges"]
    (edge id -> data): the asked n-mers it knows, and the data of the edges they name."""
    try:
        asked = json.loads(body).get("qlist") or []
    except (ValueError, AttributeError):
        asked = []
    nmer_map = {}
    named = set()
    for n in asked:
        ids = rule["nmer_map"].get(str(n))
        if ids is not None:
            nmer_map[str(n)] = {"edge": ids}
            named.update(ids)
    edges = {e: d for e, d in rule["edges"].items() if e in named}
    return json.dumps({"edges": edges, "nmer_map": nmer_map})


def _control_server(service):
    class Control(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def reply(self, value):
            data = json.dumps(value).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/requests":
                with service.lock:
                    self.reply(list(service.requests))
            else:
                self.send_error(404)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            arg = json.loads(self.rfile.read(length) or b"null")
            if self.path == "/rules":
                with service.lock:
                    service.rules.append(arg)
            elif self.path == "/reset":
                with service.lock:
                    service.rules.clear()
                    service.requests.clear()
            elif self.path == "/close_port":
                service.close_port()
            elif self.path == "/open_port":
                service.open_port()
            else:
                self.send_error(404)
                return
            self.reply({"ok": True})

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Control)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    service = _Service()
    service.start()
    control = _control_server(service)
    print(json.dumps({"port": service.port, "control_port": control.server_address[1]}), flush=True)
    # Serve until the parent closes our standard input (or dies).
    sys.stdin.read()


# ---------------------------------------------------------------------------------------------
# Client side (used by the tests).

@dataclass
class Request:
    method: str
    path: str
    headers: dict  # lower-case names
    body: bytes  # after gzip decoding
    raw_body: bytes  # as received
    connection: int  # connections are numbered from 1 in the order they were accepted

    def json(self):
        return json.loads(self.body)


class FakeService:
    def __init__(self):
        self._proc = subprocess.Popen([sys.executable, __file__], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ports = json.loads(self._proc.stdout.readline())
        self.port = ports["port"]
        self._control = "http://127.0.0.1:%d" % ports["control_port"]
        self.url = "http://127.0.0.1:%d" % self.port

    def _call(self, path, arg=None):
        data = json.dumps(arg).encode()
        req = urllib.request.Request(self._control + path, data=data, method="POST")
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read())

    def answer(self, path=None, method=None, status=200, body=None, json_body=None, headers=None,
               delay=0.0, times=None, echo=False, **kw):
        """Scripts an answer. `json` (keyword) or `json_body` gives a JSON body, `body` a text.
        With `echo`, "{{path}}" and "{{authorization}}" in the body stand for the request's path
        (with its query) and its Authorization header."""
        if "json" in kw:
            json_body = kw.pop("json")
        if kw:
            raise TypeError("unexpected arguments: %s" % sorted(kw))
        text = body if body is not None else json.dumps(json_body if json_body is not None else {})
        self._call("/rules", {"action": "respond", "path": path, "method": method, "status": status,
                              "body": text, "headers": headers or {}, "delay": delay, "times": times,
                              "echo": echo})

    def drop(self, path=None, method=None, delay=0.0, times=None, nth=None, reset=False):
        """Reads the request whole, then closes the connection without answering: with `reset`
        by a reset instead of an orderly close; with `nth` only the nth request read on a
        connection (counted from 1), so nth=2 drops what is sent on a kept-alive connection."""
        self._call("/rules", {"action": "drop", "path": path, "method": method, "status": 0, "body": "",
                              "headers": {}, "delay": delay, "times": times, "nth": nth, "reset": reset})

    def graph(self, nmer_edges, edge_data, path="/v1/graph/query", times=None):
        """A graph query endpoint that answers only the n-mers a query asks about: of `nmer_edges`
        (n-mer -> edge ids) the asked ones, and of `edge_data` (edge id -> data) the edges they name."""
        self._call("/rules", {"action": "graph", "path": path, "method": "POST", "status": 200, "body": "",
                              "headers": {}, "delay": 0, "times": times,
                              "nmer_map": {str(n): list(ids) for n, ids in nmer_edges.items()},
                              "edges": edge_data})

    def requests(self):
        with urllib.request.urlopen(self._control + "/requests", timeout=10) as resp:
            raw = json.loads(resp.read())
        return [Request(r["method"], r["path"], {k.lower(): v for k, v in r["headers"]},
                        base64.b64decode(r["body"]), base64.b64decode(r["raw_body"]), r["connection"])
                for r in raw]

    def reset(self):
        self._call("/reset")

    def close_port(self):
        self._call("/close_port")

    def open_port(self):
        self._call("/open_port")

    def stop(self):
        if self._proc.poll() is None:
            self._proc.stdin.close()
            try:
                self._proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


if __name__ == "__main__":
    main()

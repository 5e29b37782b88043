"""A service on 127.0.0.1 that closes idle kept-alive connections, as web servers do, behind a
network with a one-way delay.

It closes a connection that has been idle for IDLE seconds and plays a one-way delay of DELAY
seconds: it answers a request 2 DELAY after it arrived, sends its closing FIN when the client
would see it, and resets a connection on which a request arrives that, by the delay, would have
reached it after it closed (that request is never processed). A client that sends just as the
connection closes meets exactly that: the race of a real network. Every request is answered
with 200 and {"status": "success", ...}.

Run as a script (`idle_closing_server.py IDLE DELAY`) it prints its port, serves until its
standard input closes, then prints one JSON line: {"processed": [[method, path, event key,
connection, place on the connection], ...], "resets": n}. Connections are numbered from 1 in the
order they were accepted, places from 1; the event key is a POSTed event's "R.ID" or
"object.name". In tests and benchmarks use the IdleClosingServer class.
"""

import asyncio
import gzip
import json
import socket
import struct
import subprocess
import sys


def _event_key(body):
    try:
        doc = json.loads(body)
    except ValueError:
        return None
    return doc.get("R.ID") or doc.get("object.name") if isinstance(doc, dict) else None


def _serve(idle, delay):
    processed = []
    resets = 0
    accepted = 0

    class Connection(asyncio.Protocol):
        def connection_made(self, transport):
            nonlocal accepted
            accepted += 1
            self.number = accepted
            self.served = 0
            self.transport = transport
            self.buffer = b""
            self.busy = False      # a request is being read or answered
            self.doomed = False    # a request arrived after the close: reset, nothing processed
            self.loop = asyncio.get_running_loop()
            self.last_out = self.loop.time()
            self.fin = self.loop.call_later(idle, self.close_idle)

        def close_idle(self):
            # The server closed at last_out - delay + idle; its FIN reaches the client now.
            if not self.transport.is_closing() and self.transport.can_write_eof():
                self.transport.write_eof()

        def reset(self):
            nonlocal resets
            resets += 1
            sock = self.transport.get_extra_info("socket")
            if sock is not None and not self.transport.is_closing():
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.transport.abort()

        def connection_lost(self, exc):
            self.fin.cancel()

        def data_received(self, data):
            if self.doomed:
                return
            if not self.busy and not self.buffer:
                # First byte of a request: it reaches the server `delay` later. After the close (at
                # last_out - delay + idle) the server's system answers with a reset, seen `delay` later.
                if self.loop.time() + delay > self.last_out - delay + idle:
                    self.doomed = True
                    self.fin.cancel()
                    self.loop.call_later(2 * delay, self.reset)
                    return
                self.fin.cancel()
                self.busy = True
            self.buffer += data
            self.try_request()

        def try_request(self):
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.buffer[:end].decode("latin-1").split("\r\n")
            method, path = head[0].split(" ")[:2]
            headers = {}
            for line in head[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length") or 0)
            if len(self.buffer) < end + 4 + length:
                return
            body = self.buffer[end + 4:end + 4 + length]
            self.buffer = self.buffer[end + 4 + length:]
            if headers.get("content-encoding") == "gzip":
                body = gzip.decompress(body)
            self.served += 1
            key = _event_key(body) if method == "POST" else None
            processed.append([method, path, key, self.number, self.served])
            reply = b'{"status":"success","response":{"MessageId":"m"}}'
            self.loop.call_later(2 * delay, self.answer, reply)

        def answer(self, reply):
            if self.transport.is_closing():
                return
            self.transport.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                                 % len(reply) + reply)
            self.busy = False
            self.last_out = self.loop.time()
            self.fin = self.loop.call_later(idle, self.close_idle)
            if self.buffer:
                self.busy = True
                self.try_request()

    async def main():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(Connection, "127.0.0.1", 0)
        print(server.sockets[0].getsockname()[1], flush=True)
        await loop.run_in_executor(None, sys.stdin.read)
        print(json.dumps({"processed": processed, "resets": resets}), flush=True)

    asyncio.run(main())


class IdleClosingServer:
    """The server in its own process: `url` while it runs, finish() ends it and returns what it saw."""

    def __init__(self, idle, delay):
        self._proc = subprocess.Popen([sys.executable, __file__, str(idle), str(delay)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        self.url = "http://127.0.0.1:%s" % self._proc.stdout.readline().strip()
        self._seen = None

    def finish(self):
        """{"processed": [[method, path, event key, connection, place], ...], "resets": n}."""
        if self._seen is None:
            self._proc.stdin.close()
            self._seen = json.loads(self._proc.stdout.read())
            self._proc.wait()
            self._proc.stdout.close()
        return self._seen

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._seen is None and self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait()
            self._proc.stdin.close()
            self._proc.stdout.close()


if __name__ == "__main__":
    _serve(float(sys.argv[1]), float(sys.argv[2]))

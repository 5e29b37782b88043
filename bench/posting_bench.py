"""post_event calls per second on one thread with 1 KiB bodies, against a service that answers
at once (a minimal keep-alive HTTP responder in its own process on 127.0.0.1), and against the
tests' fake service for comparison. Each call is two storage PUTs and one queue POST.

    PYTHONPATH=build/python python3 bench/posting_bench.py
"""
import logging
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import vevorav_eduzid as vz  # noqa: E402
from fake_service import FakeService  # noqa: E402

# Answers every request with 200 and {"status":"success"} as soon as its body has arrived.
RESPONDER = r'''
import asyncio, sys
REPLY = b'{"status":"success","response":{"MessageId":"bench"}}'
HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(REPLY)

async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if length:
                await reader.readexactly(length)
            writer.write(HEAD + REPLY)
    except (asyncio.IncompleteReadError, asyncio.CancelledError, ConnectionError):
        writer.close()

async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)

asyncio.run(main())
'''

CALLS = 2000


def rate(n):
    request = vz._vyr_results_for_tests(sha256=bytes(range(32)), input_bytes=1024)
    response = vz._vyr_results_for_tests(sha256=bytes(range(32, 64)), input_bytes=1024)
    body = os.urandom(512).hex().encode()  # 1 KiB, under the gzip threshold
    args = ("api-1", "/v1/chat", request, response, body, body)
    meta = {"method": "POST", "status_code": 200, "latency_ms": 3.5}
    for _ in range(50):
        vz.post_event(*args, metadata=meta)
    start, cpu = time.perf_counter(), time.process_time()
    for _ in range(n):
        vz.post_event(*args, metadata=meta)
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu
    return n / wall, cpu / n * 1e6


def main():
    logging.getLogger().addHandler(logging.NullHandler())  # the module's records are not wanted here
    responder = subprocess.Popen([sys.executable, "-c", RESPONDER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
    try:
        port = int(responder.stdout.readline())
        with tempfile.TemporaryDirectory() as data:
            os.environ["VYR_LOCAL_DATA_DIR"] = data
            vz.configure(api_key="bench-key-0123456789abcdef", quorl_host=[f"http://127.0.0.1:{port}"])
            immediate, cpu_us = rate(CALLS)
            print(f"post_event, 1 KiB bodies, immediate responder: {immediate:8.0f} calls/s "
                  f"({cpu_us:.0f} us CPU per call in the caller)")
    finally:
        responder.stdin.close()
        responder.wait()

    # The tests' fake service records every request and answers from Python's http.server.
    svc = FakeService()
    try:
        svc.answer("/v1/queue/APIshdwQueue", json={"status": "success"})
        code = f"""
import sys, time, os
sys.argv = ["bench"]
import logging
logging.getLogger().addHandler(logging.NullHandler())
import vevorav_eduzid as vz
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from posting_bench import rate
vz.configure(api_key="bench-key-0123456789abcdef", quorl_host=[{svc.url!r}])
print(*rate(500))
"""
        with tempfile.TemporaryDirectory() as data:
            env = dict(os.environ, VYR_LOCAL_DATA_DIR=data)
            out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
        calls, cpu_us = map(float, out.stdout.split())
        print(f"post_event, 1 KiB bodies, tests' fake service: {calls:8.0f} calls/s "
              f"({cpu_us:.0f} us CPU per call in the caller)")
    finally:
        svc.stop()


if __name__ == "__main__":
    main()

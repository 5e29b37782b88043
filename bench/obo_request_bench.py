"""request_obo from Python against a local PostgreSQL server with a warm pool: per-call latency
(median, p99) and calls per second on one thread. The server is the tests' throwaway cluster
(scripts/start-postgres, or the one named by VZ_TEST_PG_*), with the tests' stored functions: each
call runs request_obo in the database (a rule lookup and a logged row) and returns an identity.
The service API is not configured, so no graph lookup is made: this is the database round trip
and the module's own work.

    PYTHONPATH=build/python python3 bench/obo_request_bench.py [calls]
"""
import logging
import os
import statistics
import sys
import time

logging.basicConfig(level=logging.ERROR)  # set before the import: the module reads levels once
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import vevorav_eduzid as vz  # noqa: E402
from pg_server import PgServer  # noqa: E402


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    server = PgServer.for_session()
    try:
        server.reset()
        server.rule("request", "alice", "api", "row", "bob", "api")
        assert vz.configure(config_override=server.config_override())
        # A chunk of 1 KiB with 8 n-mers, as a block of text would give.
        chunk = bytes(range(32, 128)) * 10 + b"x" * 64
        chunk_dict = {1000 + i: chunk[i * 128:(i + 1) * 128] for i in range(8)}
        for _ in range(200):  # warm the pool and the server's plan cache
            vz.request_obo(chunk, chunk_dict, api_user="alice", api_id="api")
        times = []
        start = time.perf_counter()
        for _ in range(calls):
            t = time.perf_counter()
            result = vz.request_obo(chunk, chunk_dict, api_user="alice", api_id="api")
            times.append(time.perf_counter() - t)
        wall = time.perf_counter() - start
        assert result["obo.user.name"] == "bob"
        times.sort()
        print(f"request_obo, {calls} calls on one thread, warm pool, 8 n-mers per call")
        print(f"  median  {statistics.median(times) * 1e3:.3f} ms")
        print(f"  p99     {times[int(len(times) * 0.99)] * 1e3:.3f} ms")
        print(f"  max     {times[-1] * 1e3:.3f} ms")
        print(f"  rate    {calls / wall:.0f} calls/s")
    finally:
        server.stop()


if __name__ == "__main__":
    main()

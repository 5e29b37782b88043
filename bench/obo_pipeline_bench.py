"""stream_process of a 1 MiB text body in the request direction with OBO on, against the same run
with OBO off (api_user "DISABLED"), and the number of OBO statements each run sent. The body is
given whole (one block) and as a file (read in 8 KiB blocks). The database is the tests'
throwaway cluster (scripts/start-postgres, or the one named by VZ_TEST_PG_*); the service API is
not configured, so the decisions make no graph lookups.

    PYTHONPATH=build/python python3 bench/obo_pipeline_bench.py [runs]
"""
import logging
import os
import random
import statistics
import sys
import tempfile
import time

logging.basicConfig(level=logging.ERROR)  # set before the import: the module reads levels once
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import vevorav_eduzid as vz  # noqa: E402
from pg_server import PgServer  # noqa: E402


def text_mib():
    rng = random.Random(5)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(5000)]
    out, size = [], 0
    while size < 1 << 20:
        w = words[min(int(len(words) ** rng.random()), len(words)) - 1] + rng.choice(" " * 12 + ",.\n")
        out.append(w)
        size += len(w)
    return "".join(out).encode()[:1 << 20]


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    server = PgServer.for_session()
    body = text_mib()
    with tempfile.TemporaryDirectory() as tmp:
        os.environ.setdefault("VYR_LOCAL_DATA_DIR", os.path.join(tmp, "data"))
        path = os.path.join(tmp, "body.txt")
        with open(path, "wb") as f:
            f.write(body)
        try:
            server.reset()
            assert vz.configure(config_override=server.config_override())
            print(f"stream_process of {len(body)} bytes of text, request direction, median of {runs} runs")
            for label, source in (("bytes (one block)", lambda: body), ("file (8 KiB blocks)", lambda: path)):
                figures = {}
                for obo, user in (("off", "DISABLED"), ("on", "alice")):
                    times = []
                    before = len(server.calls("request_obo"))
                    for _ in range(runs):
                        t = time.perf_counter()
                        vz.stream_process(source(), mime_type="text/plain", direction="request", api_user=user,
                                          api_id="api")
                        times.append(time.perf_counter() - t)
                    statements = (len(server.calls("request_obo")) - before) / runs
                    figures[obo] = (statistics.median(times), statements)
                off, on = figures["off"], figures["on"]
                print(f"  {label:20s} OBO off {off[0] * 1e3:8.1f} ms   OBO on {on[0] * 1e3:8.1f} ms   "
                      f"({on[0] / off[0]:.2f}x)   statements per run: {on[1]:.0f}")
        finally:
            server.stop()


if __name__ == "__main__":
    main()

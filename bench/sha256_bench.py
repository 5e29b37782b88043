"""process_sha256 against `openssl dgst -sha256` on the same 256 MiB file, and the per-call cost of
process_sha256 on a 1 KiB input.

    make bench-python   (or: PYTHONPATH=build/python python3 bench/sha256_bench.py)
"""
import os
import subprocess
import sys
import tempfile
import time

import vevorav_eduzid as vz

SIZE = 256 * 1024 * 1024


def best_of(n, fn):
    best = float("inf")
    for _ in range(n):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    with tempfile.NamedTemporaryFile(delete=False) as f:
        chunk = os.urandom(1 << 20)
        for _ in range(SIZE >> 20):
            f.write(chunk)
        path = f.name
    try:
        ours = best_of(3, lambda: vz.process_sha256(path))
        theirs = best_of(3, lambda: subprocess.run(["openssl", "dgst", "-sha256", path], check=True,
                                                   stdout=subprocess.DEVNULL))
        mb = SIZE / 1e6
        print(f"process_sha256(file 256 MiB): {mb / ours:8.1f} MB/s")
        print(f"openssl dgst -sha256:         {mb / theirs:8.1f} MB/s")
        print(f"ratio:                        {theirs / ours:8.2f}")
        data = b"x" * 1024
        n = 20000
        t = time.perf_counter()
        for _ in range(n):
            vz.process_sha256(data)
        print(f"process_sha256(b'x' * 1024):  {(time.perf_counter() - t) / n * 1e6:8.2f} us per call")
    finally:
        os.unlink(path)


if __name__ == "__main__":
    sys.exit(main())

"""process_sha256 against `openssl dgst -sha256` on the same 256 MiB file, and the per-call cost of
process_sha256 on a 1 KiB input.

    PYTHONPATH=build/python python3 bench/sha256_bench.py

Both wall-clock and CPU time are reported (best of five runs each): on a machine shared with other
work the CPU figures are the steadier ones. The file is read from the page cache in both cases.
"""
import os
import resource
import subprocess
import sys
import tempfile
import time

import vevorav_eduzid as vz

SIZE = 256 * 1024 * 1024
RUNS = 5


def child_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def best_of(fn, cpu_clock):
    """Best wall-clock and best CPU time of RUNS calls of fn."""
    wall, cpu = float("inf"), float("inf")
    for _ in range(RUNS):
        w, c = time.perf_counter(), cpu_clock()
        fn()
        wall = min(wall, time.perf_counter() - w)
        cpu = min(cpu, cpu_clock() - c)
    return wall, cpu


def main():
    with tempfile.NamedTemporaryFile(delete=False) as f:
        chunk = os.urandom(1 << 20)
        for _ in range(SIZE >> 20):
            f.write(chunk)
        path = f.name
    try:
        vz.process_sha256(path)  # warm the page cache
        ours = best_of(lambda: vz.process_sha256(path), time.process_time)
        theirs = best_of(lambda: subprocess.run(["openssl", "dgst", "-sha256", path], check=True,
                                                stdout=subprocess.DEVNULL), child_cpu)
        mb = SIZE / 1e6
        print(f"{'':30} {'wall MB/s':>10} {'CPU MB/s':>10}")
        print(f"{'process_sha256(file 256 MiB)':30} {mb / ours[0]:10.1f} {mb / ours[1]:10.1f}")
        print(f"{'openssl dgst -sha256':30} {mb / theirs[0]:10.1f} {mb / theirs[1]:10.1f}")
        print(f"{'ratio (ours / openssl)':30} {theirs[0] / ours[0]:10.2f} {theirs[1] / ours[1]:10.2f}")
        data = b"x" * 1024
        n = 20000
        per_call = []
        for _ in range(RUNS):
            w, c = time.perf_counter(), time.process_time()
            for _ in range(n):
                vz.process_sha256(data)
            per_call.append(((time.perf_counter() - w) / n * 1e6, (time.process_time() - c) / n * 1e6))
        print(f"process_sha256(b'x' * 1024):  {min(p[0] for p in per_call):.2f} us per call (wall), "
              f"{min(p[1] for p in per_call):.2f} us (CPU)")
    finally:
        os.unlink(path)


if __name__ == "__main__":
    sys.exit(main())

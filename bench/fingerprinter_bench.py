"""Peak memory of Fingerprinter().ae on 64 MiB of random bytes.

Run: PYTHONPATH=build/python python3 bench/fingerprinter_bench.py
Prints the process's peak resident size (ru_maxrss) against the input size, both for the whole
process and for the growth during the call (the input already allocated).
"""
import os
import resource
import time

import vevorav_eduzid as vz

MIB = 1 << 20


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # kilobytes on Linux


def main():
    size = 64 * MIB
    data = os.urandom(size)
    before = peak_mib()
    start = time.perf_counter()
    chunks = vz.Fingerprinter().ae(data)
    elapsed = time.perf_counter() - start
    peak = peak_mib()
    print(f"input {size / MIB:.0f} MiB, {len(chunks)} chunks, {elapsed * 1000:.0f} ms")
    print(f"peak RSS of the process: {peak:.0f} MiB = {peak * MIB / size:.2f}x the input")
    print(f"growth during the call:  {peak - before:.0f} MiB = {(peak - before) * MIB / size:.2f}x the input")


if __name__ == "__main__":
    main()

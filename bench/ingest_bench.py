"""ingest_and_parse_documents with the parser branch disabled: documents per second of many small
documents, MB/s of large ones, the argument collection of one very large document, and how much of
its solo rate a Python thread counting in a loop keeps while batches run, with what of a call of
many small documents holds the interpreter lock.

    PYTHONPATH=build/python python3 bench/ingest_bench.py

Times are the best of five calls (wall clock). Argument collection is timed by a call whose
document list fails right after the large document, so the call ends once that document has been
collected.
"""
import hashlib
import os
import threading
import time

import vevorav_eduzid as vz

ingest = vz.ingest_and_parse_documents
OFF = {"doc_parser_enabled": False}
RUNS = 5


def best(fn, runs=RUNS):
    out = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        out = min(out, time.perf_counter() - t)
    return out


def docs_of(payloads):
    return [{"bytes": p, "metadata": {"i": i}} for i, p in enumerate(payloads)]


def count_for(seconds, stop=None):
    """Increments a counter in a Python loop; returns increments per second."""
    n = 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end and not (stop and stop.is_set()):
        for _ in range(1000):
            n += 1
    return n / seconds


def counting_share(batch, seconds=2.0):
    """The counting thread's rate while `batch` runs over and over, against its solo rate."""
    solo = count_for(seconds)
    stop = threading.Event()
    rate = []
    t = threading.Thread(target=lambda: rate.append(count_for(seconds)))
    t.start()
    calls = 0
    while t.is_alive():
        batch()
        calls += 1
    t.join()
    return rate[0] / solo, calls


def main():
    small = docs_of([os.urandom(1024) for _ in range(10_000)])
    t = best(lambda: ingest(small, OFF))
    print(f"10,000 x 1 KB, one call:       {t * 1e3:8.1f} ms   {10_000 / t:12,.0f} documents/s")

    # Where the interpreter lock is held in such a call: collecting the documents, building the
    # result, and the caller dropping it; the rest of the call (the batch) runs without it.
    rows = []
    for _ in range(15):
        t0 = time.perf_counter()
        try:
            ingest(small + [None], OFF)
        except TypeError:
            pass
        t1 = time.perf_counter()
        r = ingest(small, OFF)
        t2 = time.perf_counter()
        batch_s = r["elapsed_ms"] / 1e3
        del r
        t3 = time.perf_counter()
        rows.append((t1 - t0, batch_s, t2 - t1 - batch_s - (t1 - t0), t3 - t2))
    collect, batch_s, result, drop = (sorted(c)[len(c) // 2] * 1e3 for c in zip(*rows))
    print(f"  per call (medians): collection {collect:.2f} ms, batch without the lock {batch_s:.2f} ms, "
          f"rest of the call with it {result:.2f} ms, dropping the result {drop:.2f} ms")

    large = docs_of([os.urandom(1 << 20) for _ in range(100)])
    t = best(lambda: ingest(large, OFF))
    print(f"100 x 1 MB, one call:          {t * 1e3:8.1f} ms   {100 * (1 << 20) / 1e6 / t:12,.0f} MB/s")
    for n in (1, 8, 16):
        opts = dict(OFF, max_concurrency=n)
        t = best(lambda: ingest(large, opts))
        print(f"  max_concurrency={n:<2}:           {t * 1e3:8.1f} ms   {100 * (1 << 20) / 1e6 / t:12,.0f} MB/s")

    for kind in (bytes, bytearray):
        huge = kind(os.urandom(50 << 20))

        def collect_only():
            try:
                ingest([{"bytes": huge, "metadata": None}, None], OFF)
            except TypeError:
                pass

        c = best(collect_only)
        w = best(lambda: ingest([{"bytes": huge, "metadata": None}], OFF))
        print(f"1 x 50 MB {kind.__name__:<9}: collection {c * 1e3:7.2f} ms, whole call {w * 1e3:7.1f} ms")

    # A like load without the module: four Python threads hashing 12 x 1 MB with hashlib (calls of
    # a length like the batches below), which releases the interpreter lock while it hashes. On a
    # busy machine the counting thread loses CPU time to any such load; the difference from this
    # row is what the module costs it. Each share is the median of five two-second runs.
    payloads = [d["bytes"] for d in large]

    def hashlib_batch():
        threads = [threading.Thread(target=lambda part: [hashlib.sha256(p).digest() for p in part],
                                    args=(payloads[k:12:4],)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    for label, batch in [("hashlib 4 threads, 12 x 1 MB", hashlib_batch),
                         ("100 x 1 MB", lambda: ingest(large, OFF)),
                         ("100 x 1 MB, max_concurrency=1", lambda: ingest(large, dict(OFF, max_concurrency=1))),
                         ("10,000 x 1 KB", lambda: ingest(small, OFF))]:
        shares = sorted(counting_share(batch)[0] for _ in range(5))
        print(f"counting thread during {label:<30}: {shares[2] * 100:5.1f} % of its solo rate "
              f"(median; {shares[0] * 100:.1f} to {shares[-1] * 100:.1f} %)")


if __name__ == "__main__":
    main()

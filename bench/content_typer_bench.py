"""The content typer from Python: classify_content_type calls per second on one thread, and
classify_and_decode_content of 100 MB of text (ASCII and mixed UTF-8) and of base64(gzip) of 50 MB
of text, with the time and the peak memory beyond the input (each case in a fresh interpreter, so
that the peak belongs to that case alone).

    PYTHONPATH=build/python python3 bench/content_typer_bench.py
"""
import os
import subprocess
import sys
import time

CASE = r"""
import base64, gzip, random, resource, sys, time
import vevorav_eduzid as vz

kind = sys.argv[1]
words = {
    "ascii": "the shipment left the harbour on monday and reached its port after nine days, with every "
             "container sealed and checked. Invoices follow later.",
    "utf8": "the caf\u00e9 na\u00efve Stra\u00dfe shipment \u043f\u0440\u0438\u0432\u0435\u0442 left port "
            "\u65e5\u672c\u8a9e r\u00e9sum\u00e9 and reached \u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac",
}
size = 100_000_000 if kind != "b64gzip" else 50_000_000
# 1 MB of words in random order and lines of random length, repeated: text that compresses the way
# prose does (gzip sees 32 KiB at a time).
rng = random.Random(1)
vocabulary = words["utf8" if kind == "utf8" else "ascii"].split()
pieces = []
length = 0
while length < 1_000_000:
    line = " ".join(rng.choices(vocabulary, k=rng.randint(6, 16))) + "\n"
    pieces.append(line)
    length += len(line.encode())
block = "".join(pieces).encode()
text = block * (size // len(block))
del pieces
data = text
if kind == "b64gzip":
    data = base64.b64encode(gzip.compress(text, 6))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
t0 = time.perf_counter()
r = vz.classify_and_decode_content(data)
elapsed = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
out_len = len(r.text.encode()) if r.metadata.unwrap_iterations else len(data)
print(f"{kind}: input {len(data) / 1e6:.1f} MB, {elapsed * 1000:.0f} ms, "
      f"{out_len / 1e6 / elapsed:.0f} MB/s of output, peak beyond the input {peak / 1e6:.0f} MB "
      f"({peak / len(data):.2f} x input), mime {r.mime_type}, layers {r.metadata.unwrap_iterations}")
"""


def calls_per_second():
    import vevorav_eduzid as vz
    f = vz.classify_content_type
    types = ["application/json", "image/png", "application/pdf", "text/plain; charset=utf-8"] * 250_000
    t0 = time.perf_counter()
    for t in types:
        f(t)
    elapsed = time.perf_counter() - t0
    print(f"classify_content_type: {len(types) / elapsed / 1e6:.2f} M calls/s on one thread")


def main():
    calls_per_second()
    env = dict(os.environ)
    for kind in ["ascii", "utf8", "b64gzip"]:
        subprocess.run([sys.executable, "-c", CASE, kind], env=env, check=True)


if __name__ == "__main__":
    main()

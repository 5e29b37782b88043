"""How soon classify_and_decode_content of a 250 MiB text body gives way to a signal, and how long
the whole call takes: for each form (plain text declared "text/plain", gzip with that type and a
gzip Content-Encoding, gzip with neither), the median of --runs whole calls, then one call per
point of the call (5 %, 10 %, 20 % ... 90 %, 95 % of the median) at which a timer signal arrives
whose handler raises KeyboardInterrupt, as Ctrl-C's does: the time from the signal to the
exception. Each form runs in a fresh interpreter.

    PYTHONPATH=build/python python3 bench/content_typer_interrupt_bench.py [--runs 5] [--text ascii|mixed]
"""
import argparse
import json
import os
import subprocess
import sys

CASE = r"""
import gzip, json, random, signal, statistics, sys, time
import vevorav_eduzid as vz

form, kind, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
words = {
    "ascii": "the shipment left the harbour on monday and reached its port after nine days, with every "
             "container sealed and checked. Invoices follow later.",
    "mixed": "the caf\u00e9 na\u00efve Stra\u00dfe shipment \u043f\u0440\u0438\u0432\u0435\u0442 left port "
             "\u65e5\u672c\u8a9e r\u00e9sum\u00e9 and reached \u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac",
}[kind].split()
# 1 MiB of words in random order and lines of random length, repeated: prose as gzip sees it.
rng = random.Random(1)
block = []
length = 0
while length < 1 << 20:
    line = " ".join(rng.choices(words, k=rng.randint(6, 16))) + "\n"
    block.append(line)
    length += len(line.encode())
block = "".join(block).encode()
text = (block * ((250 << 20) // len(block) + 1))[:250 << 20]
if form == "plain":
    data, kwargs = text, {"content_type": "text/plain"}
elif form == "gzip_typed":
    data, kwargs = gzip.compress(text, 1), {"content_type": "text/plain", "content_encoding": "gzip"}
else:
    data, kwargs = gzip.compress(text, 1), {}
del text

def call():
    return vz.classify_and_decode_content(data, **kwargs)

whole = []
for _ in range(runs):
    t0 = time.perf_counter()
    r = call()
    whole.append(time.perf_counter() - t0)
    del r
median = statistics.median(whole)
signal.signal(signal.SIGALRM, signal.default_int_handler)
latency = {}
for point in (0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95):
    start = time.perf_counter()
    signal.setitimer(signal.ITIMER_REAL, point * median)
    try:
        call()
        signal.setitimer(signal.ITIMER_REAL, 0)
        latency[point] = None  # the call ended before the signal came
    except KeyboardInterrupt:
        latency[point] = (time.perf_counter() - start - point * median) * 1000
print(json.dumps({"form": form, "input": len(data), "whole": whole, "median": median, "latency_ms": latency}))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--text", choices=["ascii", "mixed"], default="ascii")
    args = parser.parse_args()
    for form in ("plain", "gzip_typed", "gzip_untyped"):
        out = subprocess.run([sys.executable, "-c", CASE, form, args.text, str(args.runs)], env=dict(os.environ),
                             check=True, capture_output=True, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        seen = [v for v in r["latency_ms"].values() if v is not None]
        points = ", ".join(f"{float(p) * 100:.0f}%: " + ("ended" if v is None else f"{v:.0f}")
                           for p, v in r["latency_ms"].items())
        print(f"{form}: input {r['input'] / 2**20:.0f} MiB, whole call median {r['median'] * 1000:.0f} ms "
              f"({', '.join(f'{t * 1000:.0f}' for t in r['whole'])}); signal to KeyboardInterrupt, ms: {points}; "
              f"longest {max(seen):.0f} ms")


if __name__ == "__main__":
    main()

"""The content typer from Python: classify_content_type calls per second on one thread, and
classify_and_decode_content of 100 MB of text (ASCII and mixed UTF-8) and of base64(gzip) of 50 MB
of text, with the time and the peak memory beyond the input (each case in a fresh interpreter, so
that the peak belongs to that case alone).

Then what the reader order (structured parsing) adds to about 16 MiB of "text/plain" bodies of several
shapes, tab-free and with tabs, carriage returns or trailing white space: the median of five calls
with structured parsing and without it (CONTENT_TYPER_PARSE_STRUCTURED=false), each in a fresh
interpreter; --shapes runs only these, --shape NAME one of them.

    PYTHONPATH=build/python python3 bench/content_typer_bench.py [--shapes] [--shape tsv,csv]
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


SHAPES = ("prose", "prose_tabs", "csv", "tsv", "space_led", "tab_led", "crlf", "cr", "one_line", "one_line_space")

SHAPE_CASE = r"""
import random, statistics, sys, time
import vevorav_eduzid as vz

shape, structured = sys.argv[1], sys.argv[2] == "on"
if not structured:
    vz.configure()  # CONTENT_TYPER_PARSE_STRUCTURED=false in the environment
rng = random.Random(1)
vocabulary = ("the shipment left the harbour on monday and reached its port after nine days with every "
              "container sealed and checked Invoices follow later").split()
lines = []
length = 0
while length < 1 << 20:
    if shape in ("csv", "tsv"):
        fields = [rng.choice(vocabulary), str(rng.randint(0, 99999)), " ".join(rng.choices(vocabulary, k=3)),
                  f"{rng.random() * 1000:.2f}", rng.choice(vocabulary), "2026-12-15"]
        line = ("," if shape == "csv" else "\t").join(fields)
    else:
        ws = rng.choices(vocabulary, k=rng.randint(6, 16))
        sep = [("\t" if shape == "prose_tabs" and rng.random() < 0.15 else " ") for _ in ws[1:]]
        line = ws[0] + "".join(s + w for s, w in zip(sep, ws[1:]))
        line = {"space_led": "    ", "tab_led": "\t"}.get(shape, "") + line
    lines.append(line)
    length += len(line) + 1
end = {"crlf": "\r\n", "cr": "\r", "one_line": " ", "one_line_space": " "}.get(shape, "\n")
block = (end.join(lines) + end).encode()
data = block * ((16 << 20) // len(block))
if shape == "one_line":
    data = data.rstrip()
times = []
for _ in range(5):
    t0 = time.perf_counter()
    r = vz.classify_and_decode_content(data, content_type="text/plain")
    times.append(time.perf_counter() - t0)
print(statistics.median(times), 0 if r.structured_data is None else len(r.structured_data))
"""


def shapes(names):
    print("about 16 MiB text/plain bodies, median of 5 calls: with structured parsing, without, what it adds")
    for shape in names:
        row = {}
        for structured in ("on", "off"):
            env = dict(os.environ)
            if structured == "off":
                env["CONTENT_TYPER_PARSE_STRUCTURED"] = "false"
            out = subprocess.run([sys.executable, "-c", SHAPE_CASE, shape, structured], env=env, check=True,
                                 capture_output=True, text=True).stdout.split()
            row[structured] = float(out[0]) * 1000
        print(f"{shape:15s} {row['on']:8.1f} ms {row['off']:8.1f} ms   adds {row['on'] - row['off']:8.1f} ms",
              flush=True)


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
    args = sys.argv[1:]
    if "--shape" in args:
        return shapes(args[args.index("--shape") + 1].split(","))
    if "--shapes" in args:
        return shapes(SHAPES)
    calls_per_second()
    env = dict(os.environ)
    for kind in ["ascii", "utf8", "b64gzip"]:
        subprocess.run([sys.executable, "-c", CASE, kind], env=env, check=True)
    shapes(SHAPES)


if __name__ == "__main__":
    main()

"""How soon classify_and_decode_content of a 250 MiB body gives way to a signal, how long the whole
call takes and how much memory it peaks at: for each form, the median of --runs whole calls, the
process's peak resident size (ru_maxrss) after them, then one call per point of the call (5 %,
10 %, 20 % ... 90 %, 95 % of the median) at which a timer signal arrives whose handler raises
KeyboardInterrupt, as Ctrl-C's does: the time from the signal to the exception. Each form runs in a
fresh interpreter.

Text forms: plain text declared "text/plain", gzip with that type and a gzip Content-Encoding,
gzip with neither. Structured forms, each with its type declared ("_typed") and without one
("_untyped"): JSON, YAML, TOML and XML holding millions of small values ("_many": records of a
few short fields) or a few large ones ("_few": 25 strings of 10 MiB).

    PYTHONPATH=build/python python3 bench/content_typer_interrupt_bench.py [--runs 5] [--text ascii|mixed]
        [--forms plain,json_many_typed,...] [--points 0.05,0.5,0.95]
"""
import argparse
import json
import os
import subprocess
import sys

TEXT_FORMS = ("plain", "gzip_typed", "gzip_untyped")
STRUCTURED = {"json": "application/json", "yaml": "application/yaml", "toml": "application/toml",
              "xml": "application/xml"}
STRUCTURED_FORMS = tuple(f"{kind}_{shape}_{typed}" for kind in STRUCTURED for shape in ("many", "few")
                         for typed in ("typed", "untyped"))
POINTS = (0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95)

CASE = r"""
import gzip, json, random, resource, signal, statistics, sys, time
import vevorav_eduzid as vz

form, kind, runs, points = sys.argv[1], sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4])
types = json.loads(sys.argv[5])
size = 250 << 20
words = {
    "ascii": "the shipment left the harbour on monday and reached its port after nine days, with every "
             "container sealed and checked. Invoices follow later.",
    "mixed": "the caf\u00e9 na\u00efve Stra\u00dfe shipment \u043f\u0440\u0438\u0432\u0435\u0442 left port "
             "\u65e5\u672c\u8a9e r\u00e9sum\u00e9 and reached \u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac",
}[kind].replace(",", "").replace(".", "").split()
rng = random.Random(1)


def repeat(unit, head=b"", tail=b""):
    # head, unit repeated to fill the body, tail
    return head + unit * ((size - len(head) - len(tail)) // len(unit)) + tail


def records(record):
    # about 1 MiB of records made by record(i) with random words and numbers, one string
    out, length, i = [], 0, 0
    while length < 1 << 20:
        r = record(i, " ".join(rng.choices(words, k=rng.randint(8, 14))), rng.randint(0, 10**6))
        out.append(r)
        length += len(r.encode())
        i += 1
    return "".join(out).encode()


def large(i):
    # a 10 MiB string of words
    line = " ".join(rng.choices(words, k=4000))
    return (line * ((10 << 20) // len(line) + 1))[:10 << 20].rstrip()


fmt, _, shape_typed = form.partition("_")
shape, _, typed = shape_typed.partition("_")
kwargs = {}
if form == "plain" or form.startswith("gzip"):
    # 1 MiB of words in random order and lines of random length, repeated: prose as gzip sees it.
    block = []
    length = 0
    while length < 1 << 20:
        line = " ".join(rng.choices(words, k=rng.randint(6, 16))) + "\n"
        block.append(line)
        length += len(line.encode())
    block = "".join(block).encode()
    text = (block * (size // len(block) + 1))[:size]
    if form == "plain":
        data, kwargs = text, {"content_type": "text/plain"}
    elif form == "gzip_typed":
        data, kwargs = gzip.compress(text, 1), {"content_type": "text/plain", "content_encoding": "gzip"}
    else:
        data = gzip.compress(text, 1)
    del text
elif shape == "many":
    if fmt == "json":
        unit = records(lambda i, w, n: f'{{"name": "{w}", "count": {n}, "ok": true}},')
        data = repeat(unit, b"[", b'{"name": "last one"}]')
    elif fmt == "yaml":
        data = repeat(records(lambda i, w, n: f"- name: {w}\n  count: {n}\n  ok: true\n"))
    elif fmt == "toml":
        data = repeat(records(lambda i, w, n: f'[[item]]\nname = "{w}"\ncount = {n}\nok = true\n'))
    else:
        unit = records(lambda i, w, n: f'<item ok="true"><name>{w}</name><count>{n}</count></item>')
        data = repeat(unit, b'<?xml version="1.0"?><items>', b"</items>")
else:
    values = [large(i) for i in range(25)]
    if fmt == "json":
        data = ("{" + ", ".join(f'"key{i}": "{v}"' for i, v in enumerate(values)) + "}").encode()
    elif fmt == "yaml":
        data = "".join(f"key{i}: {v}\n" for i, v in enumerate(values)).encode()
    elif fmt == "toml":
        data = "".join(f'key{i} = "{v}"\n' for i, v in enumerate(values)).encode()
    else:
        data = ('<?xml version="1.0"?><doc>' + "".join(f"<key{i}>{v}</key{i}>" for i, v in enumerate(values))
                + "</doc>").encode()
    del values
if typed == "typed":
    kwargs["content_type"] = types[fmt]


def call():
    return vz.classify_and_decode_content(data, **kwargs)

whole = []
values = None
for _ in range(runs):
    t0 = time.perf_counter()
    r = call()
    whole.append(time.perf_counter() - t0)
    values = None if r.structured_data is None else len(r.structured_data)
    del r
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
median = statistics.median(whole)
signal.signal(signal.SIGALRM, signal.default_int_handler)
latency = {}
for point in points:
    start = time.perf_counter()
    signal.setitimer(signal.ITIMER_REAL, point * median)
    try:
        call()
        signal.setitimer(signal.ITIMER_REAL, 0)
        latency[point] = None  # the call ended before the signal came
    except KeyboardInterrupt:
        latency[point] = (time.perf_counter() - start - point * median) * 1000
vz.classify_and_decode_content(b'{"after": "the signal"}')  # the module still works
print(json.dumps({"form": form, "input": len(data), "whole": whole, "median": median, "peak": peak,
                  "values": values, "latency_ms": latency}))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--text", choices=["ascii", "mixed"], default="ascii")
    parser.add_argument("--forms", default=",".join(TEXT_FORMS + STRUCTURED_FORMS),
                        help="comma-separated: " + ", ".join(TEXT_FORMS + STRUCTURED_FORMS))
    parser.add_argument("--points", default=",".join(map(str, POINTS)), help="fractions of the call")
    args = parser.parse_args()
    points = json.dumps([float(p) for p in args.points.split(",")])
    for form in args.forms.split(","):
        if form not in TEXT_FORMS + STRUCTURED_FORMS:
            parser.error(f"unknown form {form}")
        out = subprocess.run([sys.executable, "-c", CASE, form, args.text, str(args.runs), points,
                              json.dumps(STRUCTURED)], env=dict(os.environ), check=True, capture_output=True,
                             text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        seen = [v for v in r["latency_ms"].values() if v is not None]
        points_text = ", ".join(f"{float(p) * 100:.0f}%: " + ("ended" if v is None else f"{v:.0f}")
                                for p, v in r["latency_ms"].items())
        values = "" if r["values"] is None else f", {r['values']:,} values"
        print(f"{form}: input {r['input'] / 2**20:.0f} MiB{values}, whole call median {r['median'] * 1000:.0f} ms "
              f"({', '.join(f'{t * 1000:.0f}' for t in r['whole'])}), peak {r['peak'] / 2**20:.0f} MiB; "
              f"signal to KeyboardInterrupt, ms: {points_text}; longest {max(seen, default=0):.0f} ms", flush=True)


if __name__ == "__main__":
    main()

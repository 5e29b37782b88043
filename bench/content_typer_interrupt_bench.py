"""How soon classify_and_decode_content of a 250 MiB body gives way to a signal, how long the whole
call takes and how much memory it peaks at: for each form, the median of --runs whole calls, the
process's peak resident size (ru_maxrss) after them, then one call per point of the call (5 %,
10 %, 20 % ... 90 %, 95 % of the median) at which a timer signal arrives whose handler raises
KeyboardInterrupt, as Ctrl-C's does: the time from the signal to the exception. Each form runs in a
fresh interpreter.

Text forms: plain text declared "text/plain", gzip with that type and a gzip Content-Encoding,
gzip with neither; the words without punctuation, or ("_punct") as prose: sentences with commas,
full stops, quotes, parentheses and dashes (ASCII ones with --text ascii, typographic quotes,
dashes and ellipses with --text mixed or nfd); plain text whose lines begin with a tab
("plain_tab_led"), and plain text of one line that ends in a space ("plain_one_line"). Structured forms, each with its type declared
("_typed") and without one ("_untyped"): JSON, YAML, TOML and XML holding millions of small values
("_many": records of a few short fields; "_nested": records holding an object in an object with a
list of three values, and a list of two tags) or a few large ones ("_few": 25 strings of 10 MiB).
The words are ASCII (--text ascii) or of several scripts (--text mixed), the accented letters
precomposed or, with --text nfd, decomposed (a letter and a combining mark, as NFD writes them).

    PYTHONPATH=build/python python3 bench/content_typer_interrupt_bench.py [--runs 5] [--text ascii|mixed|nfd]
        [--forms plain,json_many_typed,...] [--points 0.05,0.5,0.95]
"""
import argparse
import json
import os
import subprocess
import sys

TEXT_FORMS = ("plain", "gzip_typed", "gzip_untyped", "plain_punct", "gzip_typed_punct", "gzip_untyped_punct",
              "plain_tab_led", "plain_one_line")
STRUCTURED = {"json": "application/json", "yaml": "application/yaml", "toml": "application/toml",
              "xml": "application/xml"}
STRUCTURED_FORMS = tuple(f"{kind}_{shape}_{typed}" for kind in STRUCTURED for shape in ("many", "few", "nested")
                         for typed in ("typed", "untyped"))
POINTS = (0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95)

CASE = r"""
import gzip, json, random, resource, signal, statistics, sys, time, unicodedata
import vevorav_eduzid as vz

form, kind, runs, points = sys.argv[1], sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4])
types = json.loads(sys.argv[5])
size = 250 << 20
words = {
    "ascii": "the shipment left the harbour on monday and reached its port after nine days, with every "
             "container sealed and checked. Invoices follow later.",
    "mixed": "the caf\u00e9 na\u00efve Stra\u00dfe shipment \u043f\u0440\u0438\u0432\u0435\u0442 left port "
             "\u65e5\u672c\u8a9e r\u00e9sum\u00e9 and reached \u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac",
}[kind.replace("nfd", "mixed")].replace(",", "").replace(".", "").split()
if kind == "nfd":
    words = [unicodedata.normalize("NFD", w) for w in words]
# Prose punctuation: (opening, closing) marks around a phrase, a dash between clauses, the ends of
# sentences and an apostrophe.
marks = {
    "ascii": {"quotes": [('"', '"'), ("'", "'"), ("(", ")")], "dash": [" - ", " -- ", "-"],
              "ends": [".", ".", ".", "?", "!", ":", ";"], "apostrophe": "'"},
    "mixed": {"quotes": [("\u201c", "\u201d"), ("\u2018", "\u2019"), ("(", ")"), ("\u00ab", "\u00bb")],
              "dash": [" \u2014 ", " \u2013 ", "-"], "ends": [".", ".", ".", "?", "!", "\u2026", ";"],
              "apostrophe": "\u2019"},
}[kind.replace("nfd", "mixed")]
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


def sentence():
    # 6 to 20 words, the first capitalised, now and then a dash, an apostrophe and a quoted or
    # bracketed phrase, commas, and an end mark
    ws = rng.choices(words, k=rng.randint(6, 20))
    ws[0] = ws[0][:1].upper() + ws[0][1:]
    if rng.random() < 0.3:
        k = rng.randrange(len(ws) - 1)
        ws[k] += rng.choice(marks["dash"]) + ws.pop(k + 1)
    if rng.random() < 0.2:
        k = rng.randrange(len(ws))
        ws[k] += marks["apostrophe"] + "s"
    if rng.random() < 0.4:
        k = rng.randrange(1, len(ws))
        j = min(len(ws) - 1, k + rng.randint(0, 3))
        opening, closing = rng.choice(marks["quotes"])
        ws[k] = opening + ws[k]
        ws[j] += closing
    for k in rng.sample(range(len(ws) - 1), min(len(ws) - 1, rng.randint(0, 3))):
        ws[k] += ","
    return " ".join(ws) + rng.choice(marks["ends"])


def large(i):
    # a 10 MiB string of words
    line = " ".join(rng.choices(words, k=4000))
    return (line * ((10 << 20) // len(line) + 1))[:10 << 20].rstrip()


fmt, _, shape_typed = form.partition("_")
shape, _, typed = shape_typed.partition("_")
kwargs = {}
if form.startswith(("plain", "gzip")):
    # 1 MiB of words in random order and lines of random length, repeated: prose as gzip sees it.
    # With punctuation: paragraphs of sentences, one a line, an empty line between some.
    punct = form.endswith("_punct")
    tab_led = form.endswith("_tab_led")
    one_line = form.endswith("_one_line")
    base = form.removesuffix("_punct").removesuffix("_tab_led").removesuffix("_one_line")
    block = []
    length = 0
    while length < 1 << 20:
        if punct:
            line = " ".join(sentence() for _ in range(rng.randint(1, 5))) + ("\n\n" if rng.random() < 0.3 else "\n")
        else:
            line = ("\t" if tab_led else "") + " ".join(rng.choices(words, k=rng.randint(6, 16))) + "\n"
        block.append(line)
        length += len(line.encode())
    block = "".join(block).encode()
    text = (block * (size // len(block) + 1))[:size]
    if one_line:
        text = text.replace(b"\n", b" ")[:-1] + b" "
    if base == "plain":
        data, kwargs = text, {"content_type": "text/plain"}
    elif base == "gzip_typed":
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
elif shape == "nested":
    # Each record holds an object holding an object holding a list of three values, a string beside
    # it, and a list of two tags: 8 values in 5 containers.
    def parts(w, n):
        ws = w.split()
        return ws[0], ws[-1], ws[1], n % 977
    # The record of each format (str.format fields), and what comes before and after the records.
    nested_forms = {
        "json": ('{{"name": "{w}", "count": {n}, "meta": {{"a": {{"b": [{m}, {i}, "{b}"]}}, "ref": "id-{i}"}}, '
                 '"tags": ["{t1}", "{t2}"], "ok": true}},', b"[", b'{"name": "last one"}]'),
        "yaml": ("- name: {w}\n  count: {n}\n  meta:\n    a:\n      b:\n      - {m}\n      - {i}\n      - {b}\n"
                 "    ref: id-{i}\n  tags: [{t1}, {t2}]\n  ok: true\n", b"", b""),
        "toml": ('[[item]]\nname = "{w}"\ncount = {n}\ntags = ["{t1}", "{t2}"]\nok = true\n'
                 '[item.meta]\nref = "id-{i}"\n[item.meta.a]\nb = [{m}, {i}, "{b}"]\n', b"", b""),
        "xml": ('<item ok="true"><name>{w}</name><count>{n}</count><meta><a><b>{m}</b><b>{i}</b><b>{b}</b></a>'
                '<ref>id-{i}</ref></meta><tags><tag>{t1}</tag><tag>{t2}</tag></tags></item>',
                b'<?xml version="1.0"?><items>', b"</items>"),
    }
    template, head, tail = nested_forms[fmt]

    def nested(i, w, n):
        t1, t2, b, m = parts(w, n)
        return template.format(i=i, w=w, n=n, t1=t1, t2=t2, b=b, m=m)
    data = repeat(records(nested), head, tail)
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
    parser.add_argument("--text", choices=["ascii", "mixed", "nfd"], default="ascii",
                        help="the words of text and records: ASCII, or mixed scripts, precomposed or decomposed (NFD)")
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

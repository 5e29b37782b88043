"""Compares two builds of the module on the benchmark inputs: everything a caller can see must be
the same.

    python3 bench/compare_builds.py OLD_MODULE_DIR NEW_MODULE_DIR [--sizes 65536,3145728,25165824]
                                    [--jobs 3] [--debug-max 4194304] [--only TEXT]

Inputs: those of bench/pipeline_bench.py (random bytes, English text, prose, a JSON document) and of
bench/real_inputs.py (English with markup, non-Latin prose, JSON records, service models), at each
size, given to `stream_process` as bytes, as a file, as an iterator of 100,003-byte blocks and as an
iterator of blocks of mixed sizes (1 byte to 1 MiB), the text ones also as a str to
`stream_process_text`, and the first 1,001 bytes of each (a cut-off start, often inside a
character); then small calls: 50 JSON bodies of real text, an empty body, a short JSON document and
short strs (empty, ASCII, mixed scripts). Each case runs in each build in a fresh interpreter in the
same directory, with the module's records at DEBUG (inputs up to --debug-max bytes) and at WARNING.

It compares the digest, the input blocks, every n-mer and its chunk bytes in their order, the raw
fingerprints, the JSON and its value paths, the redacted content, the OBO and enrichment results,
the file names and the bytes of the index and DAVA files written (the ingestion time aside), and
every log record (logger, level, message; durations, rates and the working directory masked).
Prints every difference, naming the case and the field, and exits 1 when there is one. Copy the old
build's module directory aside first.
"""
import argparse
import concurrent.futures
import difflib
import os
import pickle
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_inputs  # noqa: E402
from pipeline_bench import english, json_document, prose, random_input  # noqa: E402

INPUTS = (
    ("random", random_input, "application/octet-stream"),
    ("english", english, "text/plain"),
    ("prose", prose, "text/plain"),
    ("json", json_document, "application/json"),
    ("english-markup", real_inputs.english_markup, "text/plain"),
    ("non-latin", real_inputs.non_latin, "text/plain"),
    ("json-records", real_inputs.json_records, "application/json"),
    ("service-models", real_inputs.service_models, "application/json"),
)

# A case: (form, value, keyword arguments). Forms "bytes", "file", "iter", "iter-mixed", "text" and
# "head" read the file the value names; "bytes-value" and "text-value" give the value itself.
CHILD = r"""
import hashlib, json, logging, os, pickle, random, re, sys
cases_path, level = sys.argv[1:3]
WORK = os.getcwd()
TIME = re.compile(r"\b\d+(\.\d+)?(e[+-]?\d+)?( ?)(ns|us|\u00b5s|ms|s|[KMG]B/s|MiB/s)(?![\w])"
                  r"|\d+(\.\d+)?e[-+]?\d+|\binf\b|elapsed[^,]*|\d+\.\d+")  # durations, rates
TIMED = re.compile(r"^(\s*(total_time|throughput):).*$")  # the run's metrics lines of times and rates
records = []
class Keep(logging.Handler):
    def emit(self, r):
        msg = r.getMessage().replace(WORK, "<work>")
        records.append((r.name, r.levelname, TIME.sub("#", TIMED.sub(r"\1 #", msg))))
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(getattr(logging, level))
import vevorav_eduzid as vz

def h(b):
    return hashlib.sha256(b).hexdigest()

def mixed_blocks(data):
    rng, out, i = random.Random(len(data)), [], 0
    while i < len(data):
        n = rng.choice((1, 7, 100, 4096, 8192, 65536, 1 << 20))
        out.append(data[i:i + n])
        i += n
    return out

def view(r):
    fp = r.fingerprints
    out = {
        "sha256": r.sha256.hex() if isinstance(r.sha256, bytes) else repr(r.sha256),
        "input_blocks": h(b"".join(h(b).encode() for b in r.input_blocks)),
        "input_bytes": r.input_bytes,
        "nmers": h(repr(list(fp.keys())).encode()),
        "chunks": h(b"".join(len(v).to_bytes(8, "little") + v for v in fp.values())),
        "count": len(fp),
        "json": h(json.dumps(r.json, sort_keys=False, default=repr).encode()),
        "json_value_paths": h(json.dumps(list(r.json_value_paths.items())).encode()),
        "obo": repr(r.obo),
        "nmer_to_edges": repr(r.nmer_to_edges),
        "enriched_results": repr(r.enriched_results),
    }
    rc = r.redacted_content
    out["redacted_content"] = None if rc is None else h(rc if isinstance(rc, bytes) else repr(rc).encode())
    raw = r.raw_fingerprints
    out["raw_fingerprints"] = None if raw is None else h(repr(list(raw.items())).encode())
    for name in ("index_filename", "dava_filename", "raw_index_filename", "raw_dava_filename"):
        v = getattr(r, name)
        out[name] = None if v is None else os.path.basename(v)
        if v:  # the ingestion time lies in the head: the head whole, the rest as a digest
            with open(v, "rb") as f:
                data = f.read()
            out[name + ":bytes"] = (len(data), data[:4096], h(data[4096:]))
    return out

results = []
for form, value, kwargs in pickle.load(open(cases_path, "rb")):
    try:
        if form in ("bytes-value", "text-value", "file"):
            payload = value
        else:
            with open(value, "rb") as f:
                data = f.read()
            if form == "iter":
                payload = iter([data[i:i + 100003] for i in range(0, len(data), 100003)])
            elif form == "iter-mixed":
                payload = iter(mixed_blocks(data))
            elif form == "text":
                payload = data.decode("utf-8", "replace")
            else:
                payload = data[:1001] if form == "head" else data
        if form in ("text", "text-value"):
            r = vz.stream_process_text(payload, **kwargs)
        else:
            r = vz.stream_process(payload, **kwargs)
        results.append(("ok", view(r)))
    except Exception as e:
        results.append(("error", type(e).__name__, str(e).replace(WORK, "<work>")))
pickle.dump((results, records), sys.stdout.buffer)
"""


def run(module, cases_path, level, workdir):
    data_dir = os.path.join(workdir, "data")
    shutil.rmtree(data_dir, ignore_errors=True)
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module), VYR_LOCAL_DATA_DIR=data_dir)
    proc = subprocess.run([sys.executable, "-c", CHILD, cases_path, level], capture_output=True, cwd=workdir,
                          env=env)
    if proc.returncode != 0:
        return None, proc.stderr.decode(errors="replace")[-2000:]
    return pickle.loads(proc.stdout), None


def same_file(a, b):
    """Index and DAVA bytes equal apart from the ingestion time: the differing bytes of the head lie
    in one span of at most 9 bytes, and the rest is the same."""
    (na, ha, ra), (nb, hb, rb) = a, b
    if na != nb or ra != rb or len(ha) != len(hb):
        return False
    diff = [i for i in range(len(ha)) if ha[i] != hb[i]]
    return not diff or diff[-1] - diff[0] < 9


def differences(old, new):
    (ro, lo), (rn, ln) = old, new
    problems = []
    for i, (a, b) in enumerate(zip(ro, rn)):
        if a[0] != b[0] or (a[0] == "error" and a != b):
            problems.append(f"case {i}: {a if a[0] == 'error' else 'ok'} vs {b if b[0] == 'error' else 'ok'}")
            continue
        if a[0] == "error":
            continue
        va, vb = a[1], b[1]
        for k in sorted(set(va) | set(vb)):
            x, y = va.get(k), vb.get(k)
            if k.endswith(":bytes") and x is not None and y is not None and same_file(x, y):
                continue
            if x != y:
                problems.append(f"case {i}: {k} differs" + ("" if k.endswith(":bytes") else
                                                            f"\n   old {str(x)[:300]}\n   new {str(y)[:300]}"))
    if len(ro) != len(rn):
        problems.append(f"cases: {len(ro)} vs {len(rn)} results")
    if lo != ln:
        problems.append(f"log records: {len(lo)} vs {len(ln)}")
        lines = difflib.unified_diff([repr(x) for x in lo], [repr(x) for x in ln], lineterm="", n=0)
        problems += ["   " + line[:300] for line in list(lines)[2:14]]
    return problems


def compare(job):
    old, new, cases_path, level, label, work = job
    results = []
    for module in (old, new):  # in the same directory, which paths in records name
        os.makedirs(work, exist_ok=True)
        results.append(run(module, cases_path, level, work))
        shutil.rmtree(work)
    (a, ea), (b, eb) = results
    if ea or eb:
        return label, [f"a build failed:\n   old: {ea}\n   new: {eb}"] if (ea is None) != (eb is None) or ea != eb \
            else [], None
    ok = [r for r in a[0] if r[0] == "ok"]
    return label, differences(a, b), (len(a[0]), len(ok), sum(r[1]["count"] for r in ok), len(a[1]))


def small_cases():
    cases = [("bytes-value", real_inputs.json_body(i), {"mime_type": "application/json"}) for i in range(50)]
    cases += [("bytes-value", b"", {}),
              ("bytes-value", b"{\"a\": [1, 2, {\"b\": \"c\"}]}", {"mime_type": "application/json"}),
              ("text-value", "", {}), ("text-value", "ascii only", {}),
              ("text-value", "zwölf Ökonomen – 東京 🎉" * 1000, {})]
    return cases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--sizes", default="65536,3145728,25165824", help="sizes of the inputs in bytes")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--debug-max", type=int, default=4 << 20, help="records at DEBUG only up to this size")
    ap.add_argument("--only", help="only the inputs whose name holds this text (\"small\": the small calls)")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        jobs = []

        def add(cases, label, levels):
            path = os.path.join(tmp, f"cases-{len(jobs)}.pickle")
            with open(path, "wb") as f:
                pickle.dump(cases, f)
            for level in levels:
                jobs.append((args.old, args.new, path, level, f"{label} {level}", os.path.join(tmp, f"work-{len(jobs)}")))

        for name, make, mime in INPUTS:
            if args.only and args.only not in name:
                continue
            for n in sizes:
                path = os.path.join(tmp, f"{name}-{n}")
                with open(path, "wb") as f:
                    f.write(make(n))
                kw = {"mime_type": mime}
                forms = ["bytes", "file", "iter", "iter-mixed", "head"] + (["text"] if mime == "text/plain" else [])
                levels = ("DEBUG", "WARNING") if n <= args.debug_max else ("WARNING",)
                for form in forms:
                    add([(form, path, {} if form == "text" else kw)], f"{name} {n} {form}", levels)
        if not args.only or args.only in "small":
            add(small_cases(), "small calls", ("DEBUG", "WARNING"))
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for label, diffs, counts in pool.map(compare, jobs):
                if diffs:
                    failed += 1
                    print(f"DIFFERENT {label}:")
                    for line in diffs[:40]:
                        print("   " + line)
                elif counts is None:
                    print(f"same {label}: both fail the same way", flush=True)
                else:
                    cases, ok, nmers, nrec = counts
                    errors = f", {cases - ok} failing alike" if ok < cases else ""
                    print(f"same {label} ({cases} case{'s' if cases > 1 else ''}{errors}, {nmers} n-mers, "
                          f"{nrec} records)", flush=True)
    print(f"{len(jobs) - failed} of {len(jobs)} the same")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

"""Compares two builds of the module on the benchmark inputs: everything a call gives must be the same.

    python3 bench/compare_builds.py OLD_MODULE_DIR NEW_MODULE_DIR [--sizes 65536,3145728,25165824] [--jobs 3]

For every input of bench/pipeline_bench.py and bench/real_text.py (random bytes, English text, prose,
a JSON document, English with markup, non-Latin prose), at each size, it runs `stream_process` on
the bytes, the file and an iterator of blocks, and `stream_process_text` on the text, with the
module's records at DEBUG (sizes up to --debug-max) and at WARNING, each build in a fresh
interpreter, and compares the digest, every n-mer and its chunk bytes in their order, the input
blocks, the redacted content, the JSON, the value paths, the DAVA file's name and every log record
(logger, level, message; durations and rates masked). Prints every difference, naming the field,
and exits 1 when there is one.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pipeline_bench import english, json_document, prose, random_input  # noqa: E402
from real_text import markup_text, non_latin_text  # noqa: E402

INPUTS = (
    ("random", random_input, "application/octet-stream"),
    ("english", english, "text/plain"),
    ("prose", prose, "text/plain"),
    ("json", json_document, "application/json"),
    ("markup", markup_text, "text/plain"),
    ("non-latin", non_latin_text, "text/plain"),
)

CHILD = r"""
import hashlib, json, logging, re, sys
path, mime, form, level = sys.argv[1:5]
records = []
TIME = re.compile(r"\b\d+(\.\d+)?(e[+-]?\d+)?( ?)(ns|us|\u00b5s|ms|s|[KMG]B/s)(?![\w])")  # durations, rates
class H(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelname, TIME.sub("<time>", record.getMessage())))
logging.getLogger().addHandler(H())
logging.getLogger().setLevel(getattr(logging, level))
import vevorav_eduzid as vz

def h(*parts):
    d = hashlib.sha256()
    for p in parts:
        d.update(p if isinstance(p, bytes) else repr(p).encode())
    return d.hexdigest()

with open(path, "rb") as f:
    data = f.read()
if form == "bytes":
    r = vz.stream_process(data, mime_type=mime)
elif form == "file":
    r = vz.stream_process(path, mime_type=mime)
elif form == "iter":
    r = vz.stream_process(iter([data[i:i + 100003] for i in range(0, len(data), 100003)]), mime_type=mime)
else:
    r = vz.stream_process_text(data.decode("utf-8", "replace"))
fp = r.fingerprints
out = {
    "sha256": h(r.sha256),
    "nmers": h(list(fp.keys())),
    "chunks": h(*[v for v in fp.values()]),
    "count": len(fp),
    "input_blocks": h(*r.input_blocks),
    "input_bytes": r.input_bytes,
    "redacted_content": h(r.redacted_content),
    "json": h(json.dumps(r.json, sort_keys=False)),
    "json_value_paths": h(sorted(r.json_value_paths.items())),
    "dava_filename": r.dava_filename,
    "records": h(records),
    "record_count": len(records),
    "normaliser_records": [m for n, l, m in records if "normalizer" in n][:20],
    "record_list": records[:400],
}
print(json.dumps(out))
"""


def run(module, path, mime, form, level, workdir):
    data_dir = os.path.join(workdir, "data")
    shutil.rmtree(data_dir, ignore_errors=True)
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module), VYR_LOCAL_DATA_DIR=data_dir)
    proc = subprocess.run([sys.executable, "-c", CHILD, path, mime, form, level], capture_output=True, text=True,
                          cwd=workdir, env=env)
    if proc.returncode != 0:
        return {"error": proc.stderr[-2000:]}
    return json.loads(proc.stdout)


def compare(job):
    old, new, path, mime, form, level, label, work = job
    results = []
    for module in (old, new):  # in the same directory, which paths in records name
        os.makedirs(work, exist_ok=True)
        results.append(run(module, path, mime, form, level, work))
        shutil.rmtree(work)
    a, b = results
    diffs = [k for k in sorted(set(a) | set(b)) if a.get(k) != b.get(k)]
    return label, diffs, a, b


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--sizes", default="65536,3145728,25165824")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--debug-max", type=int, default=4 << 20, help="records at DEBUG only up to this size")
    ap.add_argument("--only", help="only the inputs whose name holds this text")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        jobs = []
        for name, make, mime in INPUTS:
            if args.only and args.only not in name:
                continue
            for n in sizes:
                path = os.path.join(tmp, f"{name}-{n}")
                with open(path, "wb") as f:
                    f.write(make(n))
                forms = ["bytes", "file", "iter"] + (["text"] if mime == "text/plain" else [])
                for form in forms:
                    for level in ("DEBUG", "WARNING") if n <= args.debug_max else ("WARNING",):
                        jobs.append((args.old, args.new, path, mime, form, level, f"{name} {n} {form} {level}",
                                     os.path.join(tmp, f"work-{len(jobs)}")))
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for label, diffs, a, b in pool.map(compare, jobs):
                if diffs:
                    failed += 1
                    print(f"DIFFERENT {label}: {diffs}")
                    if "record_list" in diffs:
                        import difflib
                        for line in list(difflib.unified_diff([repr(x) for x in a.get("record_list", [])],
                                                              [repr(x) for x in b.get("record_list", [])],
                                                              lineterm="", n=0))[:12]:
                            print("   " + line[:300])
                    for k in diffs[:4]:
                        print(f"   old {k}: {str(a.get(k))[:300]}\n   new {k}: {str(b.get(k))[:300]}")
                elif "error" in a:
                    print(f"same {label}: both fail with {a['error'].strip().splitlines()[-1][:200]}", flush=True)
                else:
                    print(f"same {label} ({a['count']} n-mers, {a['record_count']} records)", flush=True)
    print(f"{len(jobs) - failed} of {len(jobs)} the same")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

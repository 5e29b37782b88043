"""Runs two builds of the module over the same inputs, each in its own interpreter, and compares
everything a caller can see: every property of the results (digest, blocks, n-mers in their
order with their chunk bytes, JSON values and paths, redacted content, file names), the bytes of
the DAVA files written (the ingestion time aside), and every log record (elapsed times aside).

    python3 bench/compare_results.py OLD_MODULE_DIR NEW_MODULE_DIR [--mib 1]

Inputs: random bytes, English with markup, non-Latin prose, JSON records and service models
(bench/real_inputs.py), each as bytes, as a file and as an iterator of blocks, the text ones also
through stream_process_text; a cut-off start of each; small JSON bodies.
"""
import argparse
import hashlib
import os
import random
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import hashlib, json, logging, os, pickle, sys
records = []
WORK = os.getcwd()
class Keep(logging.Handler):
    def emit(self, r):
        records.append((r.name, r.levelno, r.getMessage().replace(WORK, "<work>")))
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)
import vevorav_eduzid as vz

def h(b):
    return hashlib.sha256(b).hexdigest()

def view(r):
    out = {}
    out["sha256"] = r.sha256.hex()
    out["input_blocks"] = [h(b) for b in r.input_blocks]
    out["input_bytes"] = r.input_bytes
    fp = r.fingerprints
    out["fingerprints"] = h(b"".join(k.to_bytes(8, "little") + len(v).to_bytes(8, "little") + v for k, v in fp.items()))
    out["n"] = len(fp)
    out["json"] = h(json.dumps(r.json, sort_keys=False, default=repr).encode())
    out["json_value_paths"] = h(json.dumps(list(r.json_value_paths.items())).encode())
    out["obo"] = r.obo
    rc = r.redacted_content
    out["redacted_content"] = None if rc is None else h(rc)
    raw = r.raw_fingerprints
    out["raw_fingerprints"] = None if raw is None else h(repr(list(raw.items())).encode())
    out["nmer_to_edges"] = r.nmer_to_edges
    out["enriched_results"] = r.enriched_results
    for name in ("index_filename", "dava_filename", "raw_index_filename", "raw_dava_filename"):
        v = getattr(r, name)
        out[name] = None if v is None else os.path.basename(v)
        if v:
            with open(v, "rb") as f:
                out[name + ":bytes"] = f.read()
    return out

cases = pickle.load(open(sys.argv[1], "rb"))
results = []
for kind, payload, kwargs in cases:
    try:
        if kind == "text":
            r = vz.stream_process_text(payload, **kwargs)
        elif kind == "iter":
            r = vz.stream_process(iter(payload), **kwargs)
        else:
            r = vz.stream_process(payload, **kwargs)
        results.append(("ok", view(r)))
    except BaseException as e:
        results.append(("error", type(e).__name__, str(e)))
pickle.dump((results, records), sys.stdout.buffer)
"""


def run(module_dir, cases_path, workdir):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir), VYR_LOCAL_DATA_DIR=os.path.join(workdir, "data"))
    proc = subprocess.run([sys.executable, "-c", CHILD, cases_path], capture_output=True, cwd=workdir, env=env)
    if proc.returncode != 0:
        sys.exit(proc.stderr.decode(errors="replace"))
    import pickle
    return pickle.loads(proc.stdout)


def same_dava(a, b):
    """DAVA bytes equal apart from the ingestion time: the differing bytes lie in one 9-byte span."""
    if len(a) != len(b):
        return False
    diff = [i for i in range(min(len(a), 4096)) if a[i] != b[i]]
    if a[4096:] != b[4096:]:
        return False
    return not diff or diff[-1] - diff[0] < 9


TIMES = re.compile(r"\d+(\.\d+)?e[-+]?\d+|\binf\b|\d+(\.\d+)?\s*(ms|s|µs|us|ns|MB/s|MiB/s|GB/s)\b|elapsed[^,]*|\d+\.\d+")


# The run's metrics lines whose figures are times or rates.
TIMED = re.compile(r"^(\s*(total_time|throughput):).*$")


def norm_record(r):
    name, level, msg = r
    return name, level, TIMES.sub("#", TIMED.sub(r"\1 #", msg))


def compare(old, new):
    problems = []
    (ro, lo), (rn, ln) = old, new
    for i, (a, b) in enumerate(zip(ro, rn)):
        if a[0] != b[0] or (a[0] == "error" and a != b):
            problems.append(f"case {i}: {a[:3] if a[0] == 'error' else 'ok'} vs {b[:3] if b[0] == 'error' else 'ok'}")
            continue
        if a[0] == "error":
            continue
        va, vb = a[1], b[1]
        for k in sorted(set(va) | set(vb)):
            x, y = va.get(k), vb.get(k)
            if k.endswith(":bytes") and x is not None and y is not None and same_dava(x, y):
                continue
            if x != y:
                problems.append(f"case {i}: {k} differs")
    la, lb = [norm_record(r) for r in lo], [norm_record(r) for r in ln]
    if la != lb:
        for j, (x, y) in enumerate(zip(la, lb)):
            if x != y:
                problems.append(f"log record {j}: {x} vs {y}")
                break
        if len(la) != len(lb):
            problems.append(f"log records: {len(la)} vs {len(lb)}")
    return problems, len(ro), len(lo)


def blocks(data, seed):
    rng = random.Random(seed)
    out, i = [], 0
    while i < len(data):
        n = rng.choice((1, 7, 100, 4096, 8192, 65536, 1 << 20))
        out.append(data[i:i + n])
        i += n
    return out


def build_cases(mib, tmp):
    sys.path.insert(0, HERE)
    import real_inputs
    from pipeline_bench import random_input
    n = mib << 20
    inputs = {
        "random": (random_input(n), "application/octet-stream"),
        "english_markup": (real_inputs.english_markup(n), "text/plain"),
        "non_latin": (real_inputs.non_latin(n), "text/plain"),
        "json_records": (real_inputs.json_records(n), "application/json"),
        "service_models": (real_inputs.service_models(n), "application/json"),
        "small": (b"", "application/octet-stream"),
    }
    cases = []
    for name, (data, mime) in inputs.items():
        if name == "small":
            continue
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        kw = {"mime_type": mime}
        cases += [("bytes", data, kw), ("file", path, kw), ("iter", blocks(data, len(name)), kw)]
        if mime == "text/plain":
            cases.append(("text", data.decode("utf-8", "replace"), {}))
        # Edge forms: an empty input, a short one, one cut inside a character.
        cases.append(("bytes", data[:1001], kw))
    cases.append(("text", "", {}))
    cases.append(("text", "ascii only", {}))
    cases.append(("text", "zwölf Ökonomen – 東京 🎉" * 1000, {}))
    for i in range(50):
        cases.append(("bytes", real_inputs.json_body(i), {"mime_type": "application/json"}))
    cases.append(("bytes", b"", {}))
    cases.append(("bytes", b"{\"a\": [1, 2, {\"b\": \"c\"}]}", {"mime_type": "application/json"}))
    return cases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--mib", type=int, default=1)
    args = ap.parse_args()
    import pickle
    with tempfile.TemporaryDirectory() as tmp:
        cases = build_cases(args.mib, tmp)
        cases_path = os.path.join(tmp, "cases.pickle")
        with open(cases_path, "wb") as f:
            pickle.dump(cases, f)
        results = []
        for i, module in enumerate((args.old, args.new)):
            work = os.path.join(tmp, f"run{i}")
            os.makedirs(work)
            results.append(run(module, cases_path, work))
        problems, n, nlog = compare(*results)
        for p in problems[:40]:
            print(p)
        print(f"{n} cases, {nlog} log records: {'IDENTICAL' if not problems else f'{len(problems)} DIFFERENCES'}")
        sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()

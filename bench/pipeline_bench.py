"""stream_process throughput and peak memory on 64 MiB inputs (random bytes, English text, prose as
documents have it, a JSON document; as bytes objects and file paths), each as a ratio to
`openssl dgst -sha256` over the same file in the same run, the cost per byte at 256 MiB against
64 MiB's, and the rate of small calls (a 1 KiB JSON body, DAVA file and workspace registration
included).

Each measurement runs in a fresh interpreter, so its peak RSS is that of one run; DAVA files and
the workspace go to a temporary directory. The two sizes of an input take turns run by run, so
that a machine whose speed drifts moves both alike in the cost per byte.

    PYTHONPATH=build/python python3 bench/pipeline_bench.py [--mib 64] [--large-mib 256] [--repeat 3] [--real]

Every row also gives the time of one read of `fingerprints` after the run (a new dict of every
n-mer and its chunk bytes) and its multiple of the run's time. `--real` adds inputs built from the
machine's own files (bench/real_inputs.py): English with markup and non-Latin prose as bytes, file,
iterator of 1 MiB blocks and str (`stream_process_text`, with its speed against the bytes form),
JSON records and service models as files; and small calls with bodies of real text.

`--large-mib 0` leaves the large row out; `--only-small` runs the small calls alone.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import textwrap
import time

WORDS = ("the of and to in is was that for it with as his on be at by had are but from or have an they which "
         "one you were all her she there would their we him been has when who will more no if out so said what "
         "up its about into than them can only other new some could time these two may then do first any my now "
         "such like our over man me even most made after also did many before must through back years where much "
         "your way well down should because each just those people how too little state good very make world "
         "still own see men work long get here between both life being under never day same another know while "
         "last might us great old year off come since against go came right used take three").split()


def english(n, seed=1):
    rng = random.Random(seed)
    out, size = [], 0
    while size < n:
        words = [rng.choice(WORDS) for _ in range(rng.randint(6, 18))]
        sentence = " ".join(words).capitalize() + (". " if rng.random() > 0.1 else ".\n\n")
        out.append(sentence)
        size += len(sentence)
    return "".join(out).encode()[:n]


ACCENTED = "éèàüöñçåø"


def prose(n, seed=3):
    """English prose as real documents have it: indented and tab-led lines, trailing spaces, and
    a few accented letters (about 3 in 10,000 characters)."""
    rng = random.Random(seed)
    words = english(n + n // 4, seed).decode().split()
    out, line, size, w = [], [], 0, 0
    while size < n and w < len(words):
        word = words[w]
        w += 1
        if rng.random() < 0.0012:  # a word is about 5 characters: 3 accents in 10,000 characters
            k = rng.randrange(len(word))
            word = word[:k] + rng.choice(ACCENTED) + word[k + 1:]
        line.append(word)
        if sum(len(x) + 1 for x in line) > rng.randint(60, 90):
            lead = rng.choice(("", "", "", "    ", "\t", "        "))
            tail = rng.choice(("", "", "", " ", "  ", "\t"))
            text = lead + " ".join(line) + tail + ("\n\n" if rng.random() < 0.1 else "\n")
            out.append(text)
            size += len(text.encode())
            line = []
    return "".join(out).encode()[:n]


def random_input(n, seed=7):
    rng = random.Random(seed)  # in 16 MiB pieces: one call cannot give more than 2**31 bits
    return b"".join(rng.randbytes(min(1 << 24, n - i)) for i in range(0, n, 1 << 24))


def json_document(n, seed=2):
    rng = random.Random(seed)
    text = english(n // 2 + 4096, seed).decode()
    records, size, pos = [], 2, 0
    while size < n - 512:
        length = rng.randint(40, 600)
        body = text[pos:pos + length]
        pos = (pos + length) % (len(text) - 700)
        record = {"id": len(records), "user": f"user-{rng.randint(1, 10**6)}", "score": rng.random(),
                  "tags": [rng.choice(WORDS) for _ in range(3)], "message": {"role": "user", "content": body}}
        item = json.dumps(record)
        records.append(item)
        size += len(item) + 2
    return ("[" + ", ".join(records) + "]").encode()


CHILD = """
import os, sys, time
import vevorav_eduzid as vz

def hwm():  # peak RSS of this process image (ru_maxrss would include the parent's at fork time)
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))

path, mime, form = sys.argv[1], sys.argv[2], sys.argv[3]
if form in ("bytes", "text"):
    with open(path, "rb") as f:
        data = f.read()
    if form == "text":
        data = data.decode("utf-8", "replace")
elif form == "iter":  # blocks of 1 MiB, read as the call asks for them
    def blocks(f=open(path, "rb")):
        while block := f.read(1 << 20):
            yield block
    data = blocks()
else:
    data = path  # read in 8 KiB blocks
before = hwm()
t0 = time.perf_counter()
r = vz.stream_process_text(data) if form == "text" else vz.stream_process(data, mime_type=mime)
elapsed = time.perf_counter() - t0
peak = hwm()  # before the fingerprints become a dict
t0 = time.perf_counter()
fingerprints = r.fingerprints  # one read: a new dict of every n-mer and its chunk bytes
read = time.perf_counter() - t0
print(elapsed, before, peak, len(fingerprints), read)
"""

SMALL = """
import json, sys, time
import vevorav_eduzid as vz
seconds, same = float(sys.argv[1]), sys.argv[2] == "same"
text = ("Please summarise the attached quarterly figures for the board and keep it short. " * 12)[:900]
def body(i):
    return json.dumps({"id": f"req-{i:012d}", "model": "m", "messages": [{"role": "user", "content": text}]}).encode()
if sys.argv[2] == "real":  # real text, a different body each call
    sys.path.insert(0, sys.argv[3])
    import real_inputs
    body = real_inputs.json_body
bodies = [body(0)] if same else [body(i) for i in range(int(seconds * 40000) + 400)]
for i in range(200):
    vz.stream_process(bodies[i % len(bodies)], mime_type="application/json")
n, t0 = 200, time.perf_counter()
while time.perf_counter() - t0 < seconds:
    vz.stream_process(bodies[n % len(bodies)], mime_type="application/json")
    n += 1
print((n - 200) / (time.perf_counter() - t0), len(bodies[0]))
"""


def _real(kind):
    def make(n):
        import real_inputs  # built from the machine's own files
        return getattr(real_inputs, kind)(n)
    return make


# (name, generator, mime type, form, ratio target, peak RSS target as a multiple of the input)
# Form "text" runs stream_process_text on the input decoded (its ratio is also given against the
# bytes form's time of the same input, when that row ran before it).
REAL_CASES = (
    ("English markup", _real("english_markup"), "text/plain", "bytes", 0.35, 2.5),
    ("English markup", _real("english_markup"), "text/plain", "file", 0.35, 2.5),
    ("English markup", _real("english_markup"), "text/plain", "iter", 0.35, 2.5),
    ("English markup", _real("english_markup"), "text/plain", "text", 0.0, 3.0),
    ("non-Latin", _real("non_latin"), "text/plain", "bytes", 0.30, 2.5),
    ("non-Latin", _real("non_latin"), "text/plain", "file", 0.30, 2.5),
    ("non-Latin", _real("non_latin"), "text/plain", "iter", 0.30, 2.5),
    ("non-Latin", _real("non_latin"), "text/plain", "text", 0.0, 3.0),
    ("JSON records", _real("json_records"), "application/json", "file", 0.30, 2.5),
    ("service models", _real("service_models"), "application/json", "file", 0.30, 2.5),
)

CASES = (
    ("random bytes", random_input, "application/octet-stream", "bytes", 0.9, 2.0),
    ("English text", english, "text/plain", "bytes", 0.45, 2.5),
    ("prose", prose, "text/plain", "bytes", 0.35, 2.5),
    # One block may hold at most json.max_buffer_size (16 MiB) in JSON mode: read the file.
    ("JSON document", json_document, "application/json", "file", 0.25, 2.5),
    ("random bytes", random_input, "application/octet-stream", "file", 0.7, 2.0),
    ("English text", english, "text/plain", "file", 0.35, 2.5),
)


def openssl_seconds(path, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        subprocess.run(["openssl", "dgst", "-sha256", path], check=True, capture_output=True)
        best = min(best, time.perf_counter() - t0)
    return best


def child(code, args, workdir):
    env = dict(os.environ, VYR_LOCAL_DATA_DIR=os.path.join(workdir, "data"))
    paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in paths)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          cwd=workdir, env=env)
    if proc.returncode != 0:
        sys.exit(proc.stderr)
    return [float(x) for x in proc.stdout.split()]


def measure(cases, sizes, repeat, tmp):
    """Runs every case on an input of each size in bytes, the sizes taking turns run by run (so that
    a machine whose speed drifts moves them alike); prints a table row per size and case and returns,
    per size, (name, form, run seconds / byte) rows."""
    results = {n: [] for n in sizes}
    bytes_time = {}
    for name, make, mime, form, target, peak_target in cases:
        paths, shas = {}, {}
        for n in sizes:
            paths[n] = os.path.join(tmp, f"input-{n}")
            with open(paths[n], "wb") as f:
                f.write(make(n))
            shas[n] = openssl_seconds(paths[n], repeat)
        runs = {n: [] for n in sizes}
        for _ in range(repeat):
            for n in sizes:
                runs[n].append(child(CHILD, [paths[n], mime, form], tmp))
        for n in sizes:
            size = os.path.getsize(paths[n])
            os.remove(paths[n])
            best = min(runs[n], key=lambda r: r[0])
            peak = max(r[2] for r in runs[n])
            read = min(r[4] for r in runs[n])
            if form == "bytes":
                bytes_time[(name, n)] = best[0]
            vs_bytes = (f" text at {bytes_time[(name, n)] / best[0]:.2f} x the bytes form's speed (target 0.80)"
                        if form == "text" and (name, n) in bytes_time else "")
            results[n].append((f"{name:<14} {form:>5} {size / 2**20:6.1f} {best[0]:8.3f} {shas[n]:9.3f} "
                               f"{shas[n] / best[0]:7.2f} {target:7.2f} {peak / 2**20:8.0f}M {peak / size:8.2f} "
                               f"{peak_target:7.2f} {int(best[3]):9d} {read:7.3f} {read / best[0]:6.2f}{vs_bytes}",
                               (name, form, best[0] / size)))
    for n in sizes:
        for line, _ in results[n]:
            print(line, flush=True)
    return {n: [row for _, row in results[n]] for n in sizes}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--large-mib", type=int, default=256)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--small-seconds", type=float, default=3.0)
    ap.add_argument("--only-small", action="store_true", help="the small calls alone")
    ap.add_argument("--real", action="store_true",
                    help="also the inputs built from the machine's own files (bench/real_inputs.py): English with "
                         "markup and non-Latin prose as bytes, file, iterator and str, JSON records and service "
                         "models as files")
    ap.add_argument("--case", help="only the inputs whose name holds this text (e.g. JSON), without the small calls")
    args = ap.parse_args()
    all_cases = CASES + (REAL_CASES if args.real else ())
    cases = [c for c in all_cases if args.case is None or args.case.lower() in c[0].lower()]
    with tempfile.TemporaryDirectory() as tmp:
        if args.only_small:
            small_calls(args, tmp)
            return
        print(f"{'input':<14} {'form':>5} {'MiB':>6} {'run s':>8} {'sha256 s':>9} {'ratio':>7} {'target':>7} "
              f"{'peak RSS':>9} {'x input':>8} {'target':>7} {'n-mers':>9} {'read s':>7} {'x run':>6}")
        print("(read s: one read of `fingerprints` after the run, a new dict; x run: that as a multiple of the "
              "run's own time, target at most 1.00)")
        sizes = [args.mib << 20] + ([args.large_mib << 20] if args.large_mib else [])
        rows = measure(cases, sizes, args.repeat, tmp)
        if args.large_mib:
            for (name, form, small), (_, _, big) in zip(rows[sizes[0]], rows[sizes[1]]):
                print(f"{name:<14} {form:>5}: cost per byte at {args.large_mib} MiB is {big / small:.2f} x that at "
                      f"{args.mib} MiB (target at most 1.10)")
        if args.case is None:
            small_calls(args, tmp)


def small_calls(args, tmp):
    modes = (("new", "a different body each call, as on API traffic"),
             ("real", "a different body of real text each call"),
             ("same", "the same body again and again: its DAVA file is rewritten only when its bytes change"))
    for mode, what in modes if args.real else (modes[0], modes[2]):
        rate, size = child(SMALL, [str(args.small_seconds), mode, os.path.dirname(os.path.abspath(__file__))], tmp)
        target = "5,000" if mode == "same" else "25,000"
        print(f"small calls: {rate:,.0f} stream_process calls/s on one thread ({int(size)}-byte JSON body, "
              f"DAVA file and workspace registration included; {what}; target {target})")


if __name__ == "__main__":
    main()

"""JSON mode: the chunks of a value are the same wherever its bytes come from (a block that holds
the value as it stands, or a copy), and stay readable once the input is gone.

Runs write DAVA files and register them in the process's workspace, which is set up once per
process: each test runs the module in a fresh interpreter with directories of its own."""
import json
import random

import pytest

from subproc import run_python


def document(records=120, seed=11, extra_rate=0.15):
    """Values plain, with escapes (new lines, quotes, \\u forms, surrogate pairs), with white space
    around them (normalising trims it) and with multi-byte characters; bare literals beside them,
    which block boundaries cut as often as strings. Words are drawn at random, so that no two values
    share a chunk: which of two values sharing one names its path depends on how blocks group them."""
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    extras = ["é", "日本語", "😀", "line\nbreak", 'a "quote"', "back\\slash", "\t", "caf\u00e9"]
    items = []
    for i in range(records):
        text = " ".join("".join(rng.choice(letters) for _ in range(rng.randint(2, 9))) if rng.random() >= extra_rate
                        else rng.choice(extras) for _ in range(rng.randint(12, 90)))
        if i % 5 == 0:
            text = "   " + text + "  "
        items.append({"id": f"r{i}", "message": {"content": text}, "note": "short",
                      "n": i * 7919 - 400000, "x": i / 7, "ok": i % 3 == 0, "gone": None})
    return json.dumps(items, ensure_ascii=bool(seed % 2)).encode()



CHECK_FORMS = r"""
import gc, sys
import vevorav_eduzid as vz
path = sys.argv[1]
data = open(path, "rb").read()
def summary(r):
    return r.fingerprints, r.json, r.json_value_paths, r.sha256
# One byte per block: no value stands in a block, every chunk is a copy.
reference = summary(vz.stream_process(iter([data[i:i + 1] for i in range(len(data))]), mime_type="application/json"))
assert len(reference[2]) > 100
forms = {"bytes": lambda: bytes(data), "file": lambda: path}
for size in (7, 100, 333, 4096, 50000):
    forms[f"blocks of {size}"] = lambda size=size: iter([data[i:i + size] for i in range(0, len(data), size)])
for name, make in forms.items():
    source = make()
    r = vz.stream_process(source, mime_type="application/json")
    del source
    gc.collect()
    assert summary(r) == reference, name
print("ok")
"""

CHECK_LIFETIME = r"""
import gc, json, sys
import vevorav_eduzid as vz
data = open(sys.argv[1], "rb").read()
r = vz.stream_process(bytes(data), mime_type="application/json")
gc.collect()
fingerprints = r.fingerprints
del r
gc.collect()
fp = vz.Fingerprinter()
texts = [v["message"]["content"] for v in json.loads(data)]
# Every plain value (nothing to normalise) is cut exactly as a chunker of its own cuts it.
plain = [t for t in texts if len(t) > 64 and t == t.strip() and "\\" not in t and "\t" not in t and t.isascii()]
assert plain
for t in plain:
    for nmer, chunk in fp.ae(t.encode()).items():
        assert fingerprints[nmer] == chunk
print("ok")
"""


def run_check(code, tmp_path, data):
    path = tmp_path / "doc.json"
    path.write_bytes(data)
    code = code.replace("sys.argv[1]", repr(str(path)))
    out = run_python(code, env={"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")}, cwd=str(tmp_path))
    assert out.strip() == "ok"


@pytest.mark.parametrize("seed", [11, 12])  # odd: \u forms for every non-ASCII character
def test_value_chunks_alike_for_every_input_form(tmp_path, seed):
    data = document(seed=seed)
    assert len(data) > 3 * 8192  # read from a file in several blocks
    run_check(CHECK_FORMS, tmp_path, data)


def test_value_chunks_outlive_the_input(tmp_path):
    run_check(CHECK_LIFETIME, tmp_path, document(records=40, seed=12, extra_rate=0.03))


def long_document():
    """Over a MiB of values read from a file in blocks. Every seventh value holds an escaped
    backslash (its text is normalised, which writes debug records of the normaliser), and one byte
    past the first MiB is not UTF-8 (the JSON reader warns of it, once)."""
    rng = random.Random(5)
    words = ["alpha", "beta", "gamma", "delta", "omega", "kappa", "sigma", "theta"]
    items = []
    for i in range(6000):
        text = " ".join(rng.choice(words) + str(rng.randint(0, 10**6)) for _ in range(rng.randint(15, 60)))
        if i % 7 == 0:
            text = text.replace(" ", "\\n", 2)
        items.append({"id": i, "content": text})
    data = bytearray(json.dumps(items).encode())
    data[data.index(b'"content": "', 7 * len(data) // 12) + 13] = 0xFF
    return bytes(data)


CHECK_ORDER = r"""
import json, logging, sys
import vevorav_eduzid as vz
records = []
class Keep(logging.Handler):
    def emit(self, r):
        if r.name != "voroved.ae_processor":
            records.append((r.name, r.levelname, r.getMessage()))
logging.basicConfig(level=logging.WARNING, handlers=[Keep()])
logging.getLogger("voroved.text_normalizer").setLevel(logging.DEBUG)
if sys.argv[2] == "chunker records":
    logging.getLogger("voroved.ae_processor").setLevel(logging.DEBUG)
def blocks(path):  # the caller's own records between blocks
    data = open(path, "rb").read()
    for k, at in enumerate(range(0, len(data), 8192)):
        if k % 50 == 0:
            logging.getLogger("caller").warning("block %d", k)
        yield data[at:at + 8192]
source = sys.argv[1] if sys.argv[3] == "file" else blocks(sys.argv[1])
r = vz.stream_process(source, mime_type="application/json")
print(json.dumps({"records": records, "fingerprints": sorted(r.fingerprints.items()),
                  "paths": sorted(r.json_value_paths.items()), "json": r.json}, default=repr))
"""


@pytest.mark.parametrize("form", ["file", "iterator"])
def test_long_document_alike_whichever_thread_fingerprints_its_values(tmp_path, form):
    # A long document's values are fingerprinted beside the reading of its blocks unless the
    # chunker's own records are wanted (then every value is cut on the run's thread). Both give the
    # same results, and the records come in the same order: the reader's warning among the
    # normaliser's records of the values before and after it, and an iterator's own records
    # between them.
    path = tmp_path / "doc.json"
    data = long_document()
    assert len(data) > 2 << 20
    path.write_bytes(data)
    runs = {}
    for mode in ("quiet", "chunker records"):
        code = (CHECK_ORDER.replace("sys.argv[1]", repr(str(path))).replace("sys.argv[2]", repr(mode))
                .replace("sys.argv[3]", repr(form)))
        runs[mode] = json.loads(run_python(code, env={"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")},
                                           cwd=str(tmp_path)).strip().splitlines()[-1])
    quiet, here = runs["quiet"], runs["chunker records"]
    warning = [i for i, r in enumerate(quiet["records"]) if r[0] == "voroved.json_processor"]
    assert len(warning) == 1 and 100 < warning[0] < len(quiet["records"]) - 100
    assert any(r[0] == "caller" for r in quiet["records"]) == (form == "iterator")
    assert quiet["records"] == here["records"]
    for key in ("fingerprints", "paths", "json"):
        assert quiet[key] == here[key], key

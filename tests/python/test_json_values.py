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
    around them (normalising trims it) and with multi-byte characters. No bare literals (a block
    boundary splits one in two) and words drawn at random, so that no two values share a chunk:
    which of two values sharing one names its path depends on how blocks group them."""
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    extras = ["é", "日本語", "😀", "line\nbreak", 'a "quote"', "back\\slash", "\t", "caf\u00e9"]
    items = []
    for i in range(records):
        text = " ".join("".join(rng.choice(letters) for _ in range(rng.randint(2, 9))) if rng.random() >= extra_rate
                        else rng.choice(extras) for _ in range(rng.randint(12, 90)))
        if i % 5 == 0:
            text = "   " + text + "  "
        items.append({"id": f"r{i}", "message": {"content": text}, "note": "short"})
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

"""JSON mode: the chunks of a value are the same wherever its bytes come from (a block that holds
the value as it stands, or a copy), and stay readable once the input is gone."""
import gc
import json
import os
import random

import pytest

import vevorav_eduzid as vz


@pytest.fixture(scope="module", autouse=True)
def output_dirs(tmp_path_factory):
    base = tmp_path_factory.mktemp("json_values")
    old_cwd, old_env = os.getcwd(), os.environ.get("VYR_LOCAL_DATA_DIR")
    os.environ["VYR_LOCAL_DATA_DIR"] = str(base / "data")
    os.chdir(base)
    try:
        yield base
    finally:
        os.chdir(old_cwd)
        if old_env is None:
            os.environ.pop("VYR_LOCAL_DATA_DIR", None)
        else:
            os.environ["VYR_LOCAL_DATA_DIR"] = old_env


def document(records=120, seed=11):
    """Values plain, with escapes (new lines, quotes, \\u forms, surrogate pairs), with white space
    around them (normalising trims it) and with multi-byte characters. No bare literals (a block
    boundary splits one in two) and words drawn at random, so that no two values share a chunk:
    which of two values sharing one names its path depends on how blocks group them."""
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    extras = ["é", "日本語", "😀", "line\nbreak", 'a "quote"', "back\\slash", "\t", "caf\u00e9"]
    items = []
    for i in range(records):
        text = " ".join("".join(rng.choice(letters) for _ in range(rng.randint(2, 9))) if rng.random() < 0.85
                        else rng.choice(extras) for _ in range(rng.randint(12, 90)))
        if i % 5 == 0:
            text = "   " + text + "  "
        items.append({"id": f"r{i}", "message": {"content": text}, "note": "short"})
    return json.dumps(items, ensure_ascii=bool(seed % 2)).encode()


def summary(r):
    return r.fingerprints, r.json, r.json_value_paths, r.sha256


@pytest.mark.parametrize("ensure_ascii_seed", [11, 12])
def test_value_chunks_alike_for_every_input_form(tmp_path, ensure_ascii_seed):
    data = document(seed=ensure_ascii_seed)
    assert len(data) > 3 * 8192  # read from a file in several blocks
    # One byte per block: no value stands in a block, every chunk is a copy.
    reference = summary(vz.stream_process(iter([data[i:i + 1] for i in range(len(data))]),
                                          mime_type="application/json"))
    assert len(reference[2]) > 100
    path = tmp_path / "doc.json"
    path.write_bytes(data)
    forms = {"bytes": lambda: bytes(data), "file": lambda: str(path)}
    for size in (7, 100, 333, 4096, 50000):
        forms[f"blocks of {size}"] = lambda size=size: iter([data[i:i + size] for i in range(0, len(data), size)])
    for name, make in forms.items():
        source = make()
        r = vz.stream_process(source, mime_type="application/json")
        del source
        gc.collect()
        assert summary(r) == reference, name


def test_value_chunks_outlive_the_input():
    data = document(records=40)
    r = vz.stream_process(bytes(data), mime_type="application/json")
    gc.collect()
    fingerprints = r.fingerprints
    del r
    gc.collect()
    fp = vz.Fingerprinter()
    values = json.loads(data)
    texts = [v["message"]["content"] for v in values if len(v["message"]["content"].encode()) > 64]
    # Every plain value (nothing to normalise) is cut exactly as a chunker of its own cuts it.
    plain = [t for t in texts if t == t.strip() and "\\" not in t and "\t" not in t and t.isascii()]
    assert plain
    for t in plain:
        for nmer, chunk in fp.ae(t.encode()).items():
            assert fingerprints[nmer] == chunk

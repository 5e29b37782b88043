import inspect
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import vevorav_eduzid as vz

make_results = vz._vyr_results_for_tests
make_lazy = vz._lazy_fingerprints_for_tests

SHA = bytes(range(32))
SHA_HEX = SHA.hex()


def run_python(code):
    """Runs code in a fresh interpreter (logging levels are cached per process) and returns its
    last stdout line parsed as JSON."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         env=os.environ.copy(), check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# --- the classes -----------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [vz.VyrResults, vz.LazyFingerprints])
def test_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()
    assert cls.__module__ == "builtins"
    assert "Made by the module only" in cls.__doc__


def test_registered_first_and_helpers_stay_private():
    assert vz.__all__[:2] == ["VyrResults", "LazyFingerprints"]
    assert not any(name.startswith("_") for name in vz.__all__)


def test_method_signatures():
    assert VyrSig("merge_fingerprints") == "($self, other)"
    assert VyrSig("merge_index") == "($self, dava_path)"
    assert VyrSig("write_index") == "($self, output_path, file_suffix=None)"
    assert str(inspect.signature(vz.VyrResults.write_index)) == "(self, /, output_path, file_suffix=None)"
    assert vz.VyrResults.merge_index.__doc__.startswith(
        "Read an DAVA file and merge its chunk fingerprints into this result.")
    assert vz.LazyFingerprints.get_batch.__text_signature__ == "($self, start_index, end_index)"
    assert vz.LazyFingerprints.values.__doc__ == (
        "Get all values as bytes (converts all at once - use with caution for large datasets)")


def VyrSig(name):
    return getattr(vz.VyrResults, name).__text_signature__


# --- VyrResults properties -------------------------------------------------------------------

def test_properties_of_a_full_result():
    r = make_results(
        sha256=SHA, input_blocks=[b"ab", b"cd"], input_bytes=4, json={"k": [1, "v"]},
        fingerprints={7: b"seven", 3: b"three"}, obo=("alice", "api-1", [3, 7]),
        index_filename="i.ccqfb", nmer_to_edges={7: ["e1", "e2"]}, edge_to_auth={"e1": {"auth": {"allow": ["a"]}}},
        enriched_results={"matches": 1}, json_value_paths={7: "/k/1"}, redacted_content=b"xx",
        dava_filename="d.rbixb", raw_fingerprints={9: b"nine"}, raw_index_filename="ri.ccqfb",
        raw_dava_filename="rd.rbixb")
    assert r.sha256 == SHA
    assert r.input_blocks == [b"ab", b"cd"]
    assert r.input_bytes == 4
    assert r.json == {"k": [1, "v"]}
    assert list(r.fingerprints.items()) == [(7, b"seven"), (3, b"three")]
    assert r.json_value_paths == {7: "/k/1"}
    assert r.obo == {"obo.user.name": "alice", "obo.api.id": "api-1", "obo.redact.nmers": [3, 7]}
    assert r.index_filename == "i.ccqfb"
    assert r.dava_filename == "d.rbixb"
    assert r.raw_fingerprints == {9: b"nine"}
    assert r.raw_index_filename == "ri.ccqfb"
    assert r.raw_dava_filename == "rd.rbixb"
    assert r.nmer_to_edges == {7: ["e1", "e2"]}
    assert r.edge_to_auth == {"e1": {"auth": {"allow": ["a"]}}}
    assert r.redacted_content == b"xx"
    assert r.enriched_results == {"matches": 1}


def test_absent_and_empty_fields():
    r = make_results(obo=("", "", []), index_filename="", dava_filename="")
    assert r.obo == {"obo.user.name": "", "obo.api.id": ""}
    assert (r.index_filename, r.dava_filename) == ("", "")
    for name in ("json", "raw_fingerprints", "raw_index_filename", "raw_dava_filename", "redacted_content",
                 "enriched_results"):
        assert getattr(r, name) is None, name
    assert make_results().obo is None
    assert (r.sha256, r.input_blocks, r.input_bytes, r.fingerprints) == (b"", [], 0, {})
    assert (r.nmer_to_edges, r.edge_to_auth, r.json_value_paths) == ({}, {}, {})


def test_properties_are_read_only_and_convert_afresh():
    r = make_results(fingerprints={1: b"a"})
    with pytest.raises(AttributeError):
        r.fingerprints = {}
    got = r.fingerprints
    got[2] = b"b"
    assert r.fingerprints == {1: b"a"}
    assert r.fingerprints is not got
    assert vz.VyrResults.sha256.__doc__.splitlines()[0] == "Get the SHA256 hash as bytes"


# --- merges ----------------------------------------------------------------------------------

def test_merge_fingerprints():
    mine = make_results(fingerprints={1: b"a", 2: b"b"}, input_bytes=2**64 - 1)
    other = make_results(fingerprints={2: b"B", 3: b"c"}, input_bytes=2)
    assert mine.merge_fingerprints(other) == 1
    assert mine.fingerprints == {1: b"a", 2: b"b", 3: b"c"}
    assert mine.input_bytes == 1  # wraps at 64 bits
    assert other.fingerprints == {2: b"B", 3: b"c"}
    assert mine.merge_fingerprints(other=other) == 0
    assert mine.input_bytes == 3
    assert mine.merge_fingerprints(make_results()) == 0


def test_merge_fingerprints_refusals():
    r = make_results(fingerprints={1: b"a"})
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        r.merge_fingerprints(r)
    assert r.fingerprints == {1: b"a"}
    with pytest.raises(TypeError, match="^argument 'other': 'dict' object cannot be converted to 'VyrResults'$"):
        r.merge_fingerprints({})
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'other'"):
        r.merge_fingerprints()


def test_write_index_then_merge_index(tmp_path):
    r = make_results(sha256=SHA, fingerprints={5: b"five", 3: b"three"})
    path = r.write_index(str(tmp_path / "out"))
    assert path == str(tmp_path / "out" / f"{SHA_HEX}-2-2.rbixb")
    assert r.write_index(str(tmp_path / "out"), None) == path
    data = open(path, "rb").read()
    assert data[:4] == b"DAVA" and len(data) == 319
    assert r.write_index(str(tmp_path), file_suffix=".rbixk").endswith("-2-2.rbixk")

    target = make_results(fingerprints={3: b"kept"}, input_bytes=9)
    assert target.merge_index(path) == 1
    assert target.fingerprints == {3: b"kept", 5: b""}
    assert target.input_bytes == 9
    assert target.merge_index(dava_path=path) == 0


def test_write_index_without_fingerprints_writes_nothing(tmp_path):
    assert make_results(sha256=SHA).write_index(str(tmp_path / "never")) == ""
    assert not (tmp_path / "never").exists()


def test_index_method_failures(tmp_path):
    r = make_results(sha256=SHA, fingerprints={1: b"a"})
    bad = tmp_path / "bad.rbixb"
    bad.write_bytes(b"RBIX" + bytes(100))
    with pytest.raises(IOError) as e:
        r.merge_index(str(bad))
    assert str(e.value) == "Failed to open DAVA file: invalid data format: Invalid magic bytes in .dava file"
    with pytest.raises(OSError, match="^Failed to open DAVA file: I/O error: No such file or directory"):
        r.merge_index(str(tmp_path / "missing.rbixb"))
    truncated = tmp_path / "cut.rbixb"
    truncated.write_bytes(open(r.write_index(str(tmp_path)), "rb").read()[:-10])
    with pytest.raises(OSError, match="^Failed to read DAVA documents: I/O error: failed to fill whole buffer$"):
        r.merge_index(str(truncated))
    assert r.fingerprints == {1: b"a"}

    with pytest.raises(OSError, match="^Failed to write DAVA file: invalid data format: file name suffix"):
        r.write_index(str(tmp_path), "/../escape.rbixb")
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError, match="^Failed to write DAVA file: I/O error: "):
        r.write_index(str(tmp_path / "file"))
    with pytest.raises(TypeError, match="^argument 'output_path': 'int' object cannot be converted to 'PyString'$"):
        r.write_index(1)
    with pytest.raises(TypeError, match="^argument 'file_suffix'"):
        r.write_index(str(tmp_path), 5)
    with pytest.raises(TypeError, match="^argument 'dava_path'"):
        r.merge_index(None)


# --- LazyFingerprints ------------------------------------------------------------------------

def test_lazy_lookups():
    view = make_lazy({10: b"ten", 20: b"twenty", 30: b""}, 100)
    assert len(view) == 3
    first = view[20]
    assert first == b"twenty" and view[20] is first
    assert 20 in view and 42 not in view
    with pytest.raises(KeyError) as e:
        view[42]
    assert e.value.args == ("Key 42 not found",)
    with pytest.raises(OverflowError):
        view[-1]
    with pytest.raises(OverflowError):
        view[2**64]
    with pytest.raises(TypeError, match="^argument 'key'"):
        view["20"]
    with pytest.raises(TypeError, match="^argument 'key'"):
        "20" in view


def test_lazy_listings_and_batches():
    entries = {n * 7919: bytes([n]) for n in range(1, 6)}
    view = make_lazy(entries, 100)
    keys = view.keys()
    assert sorted(keys) == sorted(entries)
    assert view.values() == [entries[k] for k in keys]
    assert view.items() == [(k, entries[k]) for k in keys]
    assert view.to_dict() == entries
    assert view.get_batch(0, len(view)) == view.to_dict()
    assert list(view.get_batch(1, 3)) == keys[1:3]
    assert view.get_batch(0, 10) == entries
    assert view.get_batch(5, 2) == {} and view.get_batch(3, 3) == {}
    assert view.get_batch(end_index=2, start_index=0) == {k: entries[k] for k in keys[:2]}
    with pytest.raises(TypeError, match="^argument 'start_index'"):
        view.get_batch("0", 1)
    with pytest.raises(OverflowError):
        view.get_batch(0, -1)


def test_lazy_logging_thresholds():
    records = run_python("""
        import json, logging
        import vevorav_eduzid as vz
        got = []
        class Keep(logging.Handler):
            def emit(self, record):
                got.append([record.name, record.levelname, record.getMessage()])
        logger = logging.getLogger("voroved.py_vyr_results")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(Keep())
        view = vz._lazy_fingerprints_for_tests({n: b"" for n in range(3)}, 3)
        view.values(); view.items()
        got.append("exact")
        view = vz._lazy_fingerprints_for_tests({n: b"" for n in range(4)}, 3)
        view.values(); view.items()
        got.append("above")
        vz._lazy_fingerprints_for_tests({n: b"" for n in range(10000)}, 0).to_dict()
        got.append("10000")
        vz._lazy_fingerprints_for_tests({n: b"" for n in range(10001)}, 0).to_dict()
        print(json.dumps(got))
    """)
    name = "voroved.py_vyr_results"
    assert records == [
        "exact",
        [name, "WARNING", "Converting 4 fingerprints to Python. Consider using iter_values() or get_batch() for "
                          "better performance."],
        [name, "WARNING", "Converting 4 fingerprints to Python. Consider using iter_items() or get_batch() for "
                          "better performance."],
        "above",
        "10000",
        [name, "INFO", "Converting 10001 fingerprints to Python dict. This may take a moment..."],
        [name, "DEBUG", "Processed 10000/10001 fingerprints..."],
        [name, "INFO", "Fingerprint conversion complete."],
    ]


def test_to_dict_stops_for_a_signal_handler():
    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop()

    view = make_lazy({n: b"" for n in range(2_000_000)}, 0)
    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        with pytest.raises(Stop):
            view.to_dict()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)

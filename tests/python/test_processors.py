import asyncio
import inspect
import json
import logging
import os
import random
import subprocess
import sys

import pytest

import vevorav_eduzid as vz


def random_bytes(n, seed=5):
    return random.Random(seed).randbytes(n)


def blocks_of(data, sizes):
    out, i = [], 0
    for size in sizes:
        out.append(data[i:i + size])
        i += size
    out.append(data[i:])
    return out


# ---- Fingerprinter ------------------------------------------------------------------------------


def test_fingerprinter_class_shape():
    fp = vz.Fingerprinter()
    assert type(fp).__module__ == "builtins"
    assert str(inspect.signature(vz.Fingerprinter)) == "()"
    assert str(inspect.signature(fp.ae)) == "(input)"
    with pytest.raises(TypeError):
        vz.Fingerprinter(1)
    with pytest.raises(TypeError, match="Fingerprinter"):
        vz.Fingerprinter.ae(object(), b"")


def test_ae_default_window_and_key_bits():
    fp = vz.Fingerprinter()
    assert fp.ae(b"") == {}
    assert fp.ae(b"x" * 64) == {}
    chunks = fp.ae(b"x" * 1000)  # fifteen equal chunks of 64 bytes, the 40-byte tail is dropped
    assert list(chunks.values()) == [b"x" * 64]
    data = random_bytes(200_000)
    chunks = fp.ae(data)
    assert len(chunks) > 100
    assert all(type(k) is int and 0 <= k < 2**32 for k in chunks)
    assert all(type(v) is bytes and v in data for v in chunks.values())


def test_ae_large_input_chunks_cover_it_in_order():
    # Enough chunks that the dict is built from a list larger than its release step.
    data = random_bytes(6 << 20, seed=3)
    chunks = vz.Fingerprinter().ae(data)
    assert len(chunks) > 20_000
    joined = b"".join(chunks.values())  # no two chunks share an n-mer in this input
    assert joined == data[:len(joined)]
    assert len(data) - len(joined) <= 64


def test_ae_same_chunks_for_bytes_iterator_and_file(tmp_path):
    data = random_bytes(100_000, seed=9) + "naïve café ✓ 😀".encode() * 500
    fp = vz.Fingerprinter()
    whole = fp.ae(data)
    rng = random.Random(1)
    sizes = [rng.choice([1, 7, 100, 5000, 9000]) for _ in range(60)]
    assert fp.ae(iter(blocks_of(data, sizes))) == whole
    assert fp.ae(x for x in [b"", data, b""]) == whole
    path = tmp_path / "input.bin"
    path.write_bytes(data)
    assert fp.ae(str(path)) == whole


def test_ae_input_errors():
    fp = vz.Fingerprinter()
    with pytest.raises(RuntimeError, match="Path does not exist or is not a file: 'no such file'"):
        fp.ae("no such file")
    with pytest.raises(RuntimeError, match="Input must be a bytes object"):
        fp.ae(12)
    with pytest.raises(TypeError):
        fp.ae(iter([b"abc", "text"]))

    def failing():
        yield b"a" * 500
        raise ValueError("source broke")

    with pytest.raises(ValueError, match="source broke"):
        fp.ae(failing())


def test_ae_empty_block_warning(caplog):
    with caplog.at_level(logging.WARNING):
        assert vz.Fingerprinter().ae(b"") == {}
    assert "Empty chunk provided to AE processor" in caplog.text


def test_each_call_reads_the_configuration_stored_then(tmp_path):
    # A fresh interpreter: configure stores the environment's window, key bits and JSON limit.
    code = """
import vevorav_eduzid as vz
fp = vz.Fingerprinter()
before = fp.ae(b"x" * 100)
vz.configure()
after = fp.ae(b"x" * 100)
wide = max(fp.ae(bytes(range(256)) * 100)) >= 2**32
try:
    vz.process_json(b" " * 101)
    limit = "accepted"
except RuntimeError as e:
    limit = str(e)
print(repr((list(before.values()), list(after.values()), wide, limit)))
"""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VYR_", "QUORL_"))}
    env.update(CHUNKER_AE_WINDOW="16", CQF_KEY_BITS="64", JSON_MAX_BUFFER_SIZE="100",
               VYR_LOCAL_DATA_DIR=str(tmp_path))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    before, after, wide, limit = eval(proc.stdout.strip().splitlines()[-1])
    assert before == [b"x" * 64]
    assert after == [b"x" * 16]
    assert wide
    assert limit == "JSON processing error: Buffer size limit exceeded: 0 + 101 > 100"


def test_ae_awaitable():
    data = random_bytes(50_000)
    expected = vz.Fingerprinter().ae(data)

    async def main():
        pending = vz.Fingerprinter().ae(iter([data[:1000], data[1000:]]))
        assert inspect.isawaitable(pending)
        return await pending

    assert asyncio.run(main()) == expected


# ---- process_json -------------------------------------------------------------------------------


LONG_A = "a" * 70
LONG_B = "b" * 80


def test_process_json_values_by_path():
    doc = {"user": {"name": LONG_A, "short": "x"}, "items": [{"text": LONG_B}, 1], "n": 5}
    assert vz.process_json(json.dumps(doc).encode()) == {b"user.name": LONG_A, b"items.0.text": LONG_B}
    assert vz.process_json(b"") == {}
    assert vz.process_json(b'{"a": 1, "b": "short"}') == {}


def test_process_json_nested_document_in_a_string():
    inner = json.dumps({"deep": LONG_A, "more": {"x": LONG_B}})
    got = vz.process_json(json.dumps({"payload": inner}).encode())
    assert got == {b"payload": inner, b"payload.deep": LONG_A, b"payload.more.x": LONG_B}


def test_process_json_blocks_and_first_report_wins(tmp_path):
    first, later = "1" * 10 + "é" * 40, "2" * 10 + "é" * 40
    doc = ('{"k": "%s", "other": "%s"}' % (first, LONG_A)).encode()
    # The same key reported again with a newer value keeps the value first reported.
    again = ('{"k": "%s"}' % later).encode()
    got = vz.process_json(iter([doc[:13], doc[13:31], doc[31:], again]))
    assert got == {b"k": first, b"other": LONG_A}
    path = tmp_path / "doc.json"
    path.write_bytes(doc)
    assert vz.process_json(str(path)) == {b"k": first, b"other": LONG_A}
    # An unfinished value at the end is dropped.
    assert vz.process_json(doc + b'{"late": "' + LONG_B.encode()) == {b"k": first, b"other": LONG_A}


def test_process_json_buffer_limit():
    with pytest.raises(RuntimeError) as err:
        vz.process_json(b" " * (16777216 + 1))
    assert str(err.value) == "JSON processing error: Buffer size limit exceeded: 0 + 16777217 > 16777216"


def test_process_json_awaitable():
    doc = json.dumps({"v": LONG_A}).encode()

    async def main():
        pending = vz.process_json(doc)
        assert inspect.isawaitable(pending)
        return await pending

    assert asyncio.run(main()) == {b"v": LONG_A}

import asyncio
import codecs
import gc
import hashlib
import inspect
import json
import os
import random
import re
import sys

import pytest

from subproc import run_python

import vevorav_eduzid as vz


@pytest.fixture(scope="module", autouse=True)
def output_dirs(tmp_path_factory):
    """Runs write their DAVA files under .voroved of the current directory and register them in the
    workspace of VYR_LOCAL_DATA_DIR: point both at a throwaway directory for this module."""
    base = tmp_path_factory.mktemp("pipeline")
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


def random_bytes(n, seed=3):
    return random.Random(seed).randbytes(n)


# Strictly falling printable bytes: the AE chunker finds no cut inside, so the whole text is one
# chunk (it is longer than the window); no backslash, so escape decoding leaves it alone.
ONE_CHUNK = bytes(b for b in range(122, 32, -1) if b != 0x5C)

LONG_TEXT = ("The quick brown fox jumps over the lazy dog near the riverbank at dawn. " * 400).encode()

DOC = {
    "title": "A document title that is long enough to be fingerprinted by the pipeline core",
    "body": {"text": "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. " * 4},
    "short": "too short",
    "n": 12345,
}


def staged(name):
    return os.path.join(os.environ["VYR_LOCAL_DATA_DIR"], "intersector", "staging", os.path.basename(name))


def test_registered_with_signatures():
    names = vz.__all__
    assert names[3:6] == ["stream_process", "stream_process_text", "rehash_document"]
    assert str(inspect.signature(vz.stream_process)) == (
        "(input, mime_type=None, direction=None, api_user=None, api_id=None, obo_user=None, obo_api=None, "
        "dual_fingerprint=None)")
    assert str(inspect.signature(vz.stream_process_text)) == "(text, api_user=None, api_id=None)"
    assert str(inspect.signature(vz.rehash_document)) == "(doc_bytes, target_nmers, mime_type=None)"
    assert "Processes data through a pipeline of processors: SHA256, JSON (optional), and chunking." in (
        vz.stream_process.__doc__)
    assert "Process extracted text (e.g. from PDF) through the fingerprinting pipeline." in (
        vz.stream_process_text.__doc__)


def test_binary_input_with_defaults(output_dirs):
    data = random_bytes(300_000) + b"\xff\xfe"  # not UTF-8: chunked as is
    r = vz.stream_process(data)
    assert r.sha256 == hashlib.sha256(data).digest()
    assert r.input_bytes == len(data)
    assert r.input_blocks == [data]
    assert r.redacted_content == data
    assert r.json == {}
    assert r.json_value_paths == {}
    assert r.obo == {"obo.user.name": "", "obo.api.id": ""}
    assert r.nmer_to_edges == {} and r.edge_to_auth == {} and r.enriched_results is None
    assert r.raw_fingerprints is None and r.raw_dava_filename is None
    assert r.index_filename == ""
    # The same chunks as the single-stage chunker, the tail included.
    assert dict(r.fingerprints) == vz.Fingerprinter().ae(data)
    n = len(r.fingerprints)
    assert r.dava_filename == os.path.join(".voroved", f"{r.sha256.hex()}-{n}-{n}.rbixb")
    assert os.path.isfile(output_dirs / r.dava_filename)
    assert os.path.isfile(staged(r.dava_filename))
    # The file holds exactly the run's n-mers.
    empty = vz.stream_process(b"")
    assert empty.merge_index(str(output_dirs / r.dava_filename)) == n


def index_file_nmers(path, n):
    """The n-mers of a DAVA file of one document, as stored: its n-mer list ends where the document
    table begins (offset in the header's fourth word)."""
    data = open(path, "rb").read()
    table = int.from_bytes(data[36:44], "little")
    assert int.from_bytes(data[table - 8 * n - 8:table - 8 * n], "little") == n
    return [int.from_bytes(data[i:i + 8], "little") for i in range(table - 8 * n, table, 8)]


def test_long_binary_file_chunked_in_pieces(tmp_path, output_dirs):
    # Megabytes of a file's blocks are chunked together, in pieces side by side; the index is
    # sorted before the digest is done and takes the chunks found at the end as well.
    data = random_bytes(9 << 20, seed=11)
    path = tmp_path / "long.bin"
    path.write_bytes(data)
    from_file = vz.stream_process(str(path))
    assert from_file.sha256 == hashlib.sha256(data).digest()
    assert dict(from_file.fingerprints) == vz.Fingerprinter().ae(data)
    from_bytes = vz.stream_process(data)
    assert list(from_bytes.fingerprints.items()) == list(from_file.fingerprints.items())
    assert from_bytes.dava_filename == from_file.dava_filename
    n = len(from_file.fingerprints)
    assert index_file_nmers(output_dirs / from_file.dava_filename, n) == sorted(from_file.fingerprints)


def test_inputs_bytes_iterator_and_file_agree(tmp_path):
    data = LONG_TEXT + random_bytes(20_000)
    path = tmp_path / "input.bin"
    path.write_bytes(data)
    whole = vz.stream_process(data)
    from_file = vz.stream_process(str(path))
    from_iter = vz.stream_process(iter([data[:10_000], b"", data[10_000:]]))
    for r in (from_file, from_iter):
        assert r.sha256 == whole.sha256 and r.input_bytes == len(data)
    assert len(from_file.input_blocks) == (len(data) + 8191) // 8192
    assert len(from_iter.input_blocks) == 3 and from_iter.input_blocks[1] == b""
    # Files read ahead in large reads still come in 8192-byte blocks, across the reads too.
    for size in (2 * 1024 * 1024 + 3 * 8192 + 5, 1024 * 1024, 8191):
        big = random_bytes(size, seed=size)
        path.write_bytes(big)
        blocks = vz.stream_process(str(path)).input_blocks
        assert [len(b) for b in blocks[:-1]] == [8192] * (len(blocks) - 1) and 0 < len(blocks[-1]) <= 8192
        assert b"".join(blocks) == big
    # A long file (read on a thread of its own, chunked from its contiguous copy, its fingerprint map
    # sized from the file's size)
    # gives what the same blocks given one by one give, in the same order.
    words = b"the quick brown fox jumps over a lazy dog while it rains  \n".split(b" ")
    rng = random.Random(5)
    text = b" ".join(rng.choice(words) for _ in range(1_800_000))[: 10 * 1024 * 1024 + 5]
    # Normalising that changes lengths both ways (escapes, accents, runs of white space), from the first block on.
    changed = b" ".join(rng.choice(words + [b"caf\\u00e9", "na\u00efve".encode(), b"\t\t x", b"\\n"])
                        for _ in range(500_000))[: 3 * 1024 * 1024 + 11]
    # Blocks that normalising only trims: at both edges, down to a few words, down to nothing, and
    # blocks left as they are between them.
    def edged_block(i):
        body = b" ".join(rng.choice(words[:9]) for _ in range(2000))
        return (b" " + body[:8190] + b"\n", b"\t" * 8000 + b"a few words".ljust(192), b" " * 8192,
                body[:8192])[i % 4]
    edged = b"".join(edged_block(i) for i in range(400)) + b"  tail"
    for big, mime in ((text, "text/plain"), (changed, "text/plain"), (edged, "text/plain"),
                      (random_bytes(9 * 1024 * 1024 + 77, seed=9), "application/octet-stream")):
        path.write_bytes(big)
        r = vz.stream_process(str(path), mime_type=mime)
        blocks = vz.stream_process(iter([big[i:i + 8192] for i in range(0, len(big), 8192)]), mime_type=mime)
        assert r.sha256 == blocks.sha256 and r.input_blocks == blocks.input_blocks
        assert r.redacted_content == blocks.redacted_content
        assert list(r.fingerprints.items()) == list(blocks.fingerprints.items())


def test_long_iterator_items_are_kept_as_the_callers_bytes():
    # Long items are held as the caller's bytes objects, not copied, and normalised a batch at a
    # time side by side: dropping them after the call changes nothing, and the result is the one of
    # the same bytes given afresh in items of their own, empty items and short ones among them.
    rng = random.Random(31)
    words = [b"plain", b"caf\\u00e9", "na\u00efve".encode(), "\u043c\u0438\u0440".encode(), b"\\n", b"\t x", b" \n"]
    items = [b" ".join(rng.choice(words) for _ in range(rng.choice((30, 40_000)))) for _ in range(40)]
    items[7] = b""
    r = vz.stream_process(iter(items), mime_type="text/plain")
    fresh = vz.stream_process(iter([bytes(bytearray(item)) for item in items]), mime_type="text/plain")
    del items
    gc.collect()
    assert len(r.input_blocks) == 40 and r.input_blocks[7] == b""
    assert r.sha256 == fresh.sha256 and r.input_blocks == fresh.input_blocks
    assert list(r.fingerprints.items()) == list(fresh.fingerprints.items())
    assert b"\xc3\xa9" not in b"".join(r.input_blocks)  # a lone \u00e9 reads as U+FFFD


def test_text_is_normalised_and_matches_stream_process_text():
    text = "\u201cCurly quotes\u201d and\ttabs in a text that goes on for a while. " * 50
    data = text.encode()
    r = vz.stream_process(data, mime_type="text/plain")
    assert r.input_blocks[0] != data
    assert r.redacted_content == r.input_blocks[0]  # the normalised text, although nothing was redacted
    assert b"\xe2\x80\x9c" not in r.input_blocks[0]
    t = vz.stream_process_text(text)
    assert dict(t.fingerprints) == dict(r.fingerprints)
    assert t.sha256 == r.sha256 and t.input_blocks == r.input_blocks and t.input_bytes == len(data)
    assert t.dava_filename == r.dava_filename
    assert t.json is None and t.redacted_content is None and t.raw_fingerprints is None
    assert t.obo == {"obo.user.name": "", "obo.api.id": ""}
    assert t.json_value_paths == {} and t.nmer_to_edges == {}


class _OwnIsascii(str):
    def isascii(self):  # never asked: the run reads the text, not the subclass's answers
        raise AssertionError("asked")


@pytest.mark.parametrize("text, make", [
    ("plain ASCII text, its own UTF-8 form " * 400, "".join),
    ("zwölf Ökonomen – 東京 🎉 Кириллица " * 400, "".join),  # not ASCII: encoded for the run
    ("zwölf Ökonomen – 東京 🎉 Кириллица " * 10000, "".join),  # long: encoded a slice at a time
    ("zwölf Ökonomen – 東京 🎉 Кириллица " * 400, lambda chars: _OwnIsascii("".join(chars))),
    ("plain ASCII text in a subclass " * 400, lambda chars: _OwnIsascii("".join(chars))),
])
def test_stream_process_text_results_outlive_the_str(text, make):
    data = text.encode()
    expected = vz.stream_process(data, mime_type="text/plain")
    t = vz.stream_process_text(make(list(text)))  # a str of its own, dropped below
    del text
    gc.collect()
    assert t.input_blocks == expected.input_blocks
    assert list(t.fingerprints.items()) == list(expected.fingerprints.items())


@pytest.mark.parametrize("before", [3, 200_000])  # a short text, and a long one encoded in slices
def test_stream_process_text_refuses_a_lone_surrogate(before):
    with pytest.raises(UnicodeEncodeError, match=f"in position {before}: surrogates not allowed"):
        vz.stream_process_text("\u00e9" * before + "\ud800def")


def test_json_mode_fingerprints_string_values_by_path():
    data = json.dumps(DOC).encode()
    r = vz.stream_process(data, mime_type="application/json")
    assert r.json == {"title": DOC["title"], "body.text": DOC["body"]["text"]}
    assert set(r.json_value_paths.values()) == {"title", "body.text"}
    assert set(r.fingerprints) == set(r.json_value_paths)
    assert r.input_blocks == [data] and r.redacted_content == data
    # A value's chunks come from a chunker of its own.
    title_chunks = vz.Fingerprinter().ae(DOC["title"].encode())
    assert set(title_chunks) <= set(r.fingerprints)
    # Only the exact MIME type selects JSON mode.
    for mime in ("application/json; charset=utf-8", "Application/JSON"):
        other = vz.stream_process(data, mime_type=mime)
        assert other.json == {} and other.json_value_paths == {}


def test_json_values_sharing_chunks_keep_the_later_path():
    rng = random.Random(5)
    words = "alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega".split()
    shared = " ".join(rng.choice(words) for _ in range(120))
    doc = {"a": shared + " first ending " + "x" * 40, "b": shared + " second ending " + "y" * 40}
    r = vz.stream_process(json.dumps(doc).encode(), mime_type="application/json")
    fp = vz.Fingerprinter()
    first, second = set(fp.ae(doc["a"].encode())), set(fp.ae(doc["b"].encode()))
    assert first & second and first - second  # some chunks shared, some not
    paths = r.json_value_paths
    assert set(paths) == first | second == set(r.fingerprints)
    assert all(paths[n] == "b" for n in second) and all(paths[n] == "a" for n in first - second)


def test_json_blocks_keep_one_snapshot():
    data = json.dumps({f"k{i}": f"value number {i} " + "x" * 70 for i in range(40)}).encode()
    blocks = [data[i:i + 97] for i in range(0, len(data), 97)]
    r = vz.stream_process(iter(blocks), mime_type="application/json")
    assert r.json == {f"k{i}": f"value number {i} " + "x" * 70 for i in range(40)}
    assert len(set(r.json_value_paths.values())) == 40


@pytest.mark.parametrize("mode, files", [
    (None, [".rbixb"]),
    ("off", [".rbixb"]),
    ("merged", [".rbixb"]),
    ("separate", [".rbixb", ".rbixk"]),
])
def test_dual_fingerprint_modes(output_dirs, mode, files):
    data = json.dumps(DOC).encode()
    r = vz.stream_process(data, mime_type="application/json", dual_fingerprint=mode)
    fp = set(r.fingerprints)
    hexd = r.sha256.hex()
    if mode in (None, "off"):
        assert r.raw_fingerprints is None
        assert r.dava_filename.endswith(f"{hexd}-{len(fp)}-{len(fp)}.rbixb")
        return
    raw = set(r.raw_fingerprints)
    assert raw and all(chunk in data for chunk in dict(r.raw_fingerprints).values())  # the whole block's chunks
    if mode == "merged":
        assert r.raw_dava_filename is None
        assert r.dava_filename.endswith(f"{hexd}-{len(raw)}-{len(fp) + len(raw)}.rbixb")
        assert vz.stream_process(b"").merge_index(str(output_dirs / r.dava_filename)) == len(fp | raw)
    else:
        assert r.raw_dava_filename.endswith(f"{hexd}-{len(raw)}-{len(raw)}.rbixb")
        assert r.dava_filename.endswith(f"{hexd}-{len(fp)}-{len(fp)}.rbixk")
        for name in (r.raw_dava_filename, r.dava_filename):
            assert os.path.isfile(staged(name))


def test_dual_request_outside_json_mode():
    data = LONG_TEXT
    merged = vz.stream_process(data, dual_fingerprint="merged")
    n = len(merged.fingerprints)
    assert merged.raw_fingerprints is None
    assert merged.dava_filename.endswith(f"-0-{n}.rbixb")
    separate = vz.stream_process(data, dual_fingerprint="separate")
    assert separate.raw_dava_filename is None
    assert separate.dava_filename.endswith(f"-{n}-{n}.rbixk")


def test_short_input_writes_no_file():
    r = vz.stream_process(b"short text")
    assert r.fingerprints == {} and r.dava_filename == ""
    # Empty bytes are one empty block.
    nothing = vz.stream_process(b"")
    assert nothing.input_blocks == [b""] and nothing.input_bytes == 0 and nothing.redacted_content == b""
    assert nothing.sha256 == hashlib.sha256(b"").digest() and nothing.dava_filename == ""
    empty = vz.stream_process(iter([]))
    assert empty.sha256 == hashlib.sha256(b"").digest()
    assert empty.input_blocks == [] and empty.redacted_content == b"" and empty.dava_filename == ""


@pytest.mark.parametrize("call, exc, message", [
    (lambda: vz.stream_process(b"x", dual_fingerprint="Merged"), RuntimeError,
     "Invalid dual_fingerprint value 'Merged': must be 'off', 'merged', or 'separate'"),
    (lambda: vz.stream_process(12), RuntimeError,
     "Input must be a bytes object, generator/iterator, or valid file path. For text content, convert to "
     "bytes using: your_text.encode('utf-8')"),
    (lambda: vz.stream_process("/no/such/file"), RuntimeError,
     "Path does not exist or is not a file: '/no/such/file'. If you intended to process text content rather "
     "than a filename, convert it to bytes first using: your_text.encode('utf-8')"),
    (lambda: vz.stream_process(iter([b"ok", "text"])), RuntimeError,
     "Input error: TypeError: 'str' object cannot be converted to 'PyBytes'"),
    (lambda: vz.stream_process(b"{" + b" " * 16777216, mime_type="application/json"), RuntimeError,
     "JSON processing error: JSON processing error: Buffer size limit exceeded: 0 + 16777217 > 16777216"),
    (lambda: vz.stream_process(b"x", mime_type=3), TypeError, "argument 'mime_type'"),
    (lambda: vz.stream_process_text(b"x"), TypeError, "argument 'text'"),
    (lambda: vz.rehash_document("text", [1]), TypeError, "argument 'doc_bytes'"),
    (lambda: vz.rehash_document(b"x", "123"), TypeError, "argument 'target_nmers'"),
    (lambda: vz.rehash_document(b"x", [-1]), OverflowError, ""),
    (lambda: vz.rehash_document(b"x", [2**64]), OverflowError, ""),
])
def test_error_texts(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(message)


def raising_after_a_block(exc):
    yield b"first block " * 20
    raise exc


def at_characters(blocks):  # the README's: refuses bytes that are not UTF-8
    decoder = codecs.getincrementaldecoder("utf-8")()
    for block in blocks:
        if text := decoder.decode(block):
            yield text.encode()
    if text := decoder.decode(b"", final=True):
        yield text.encode()


@pytest.mark.parametrize("awaited", [False, True], ids=["blocking", "awaitable"])
@pytest.mark.parametrize("make_input, message, cause", [
    (lambda: raising_after_a_block(ValueError("bad block")), "Input error: ValueError: bad block", ValueError),
    (lambda: at_characters([b"plain text ", b"\xff"]), "Input error: UnicodeDecodeError: 'utf-8' codec can't "
     "decode byte 0xff in position 0: invalid start byte", UnicodeDecodeError),
    # A text that UTF-8 cannot hold (a file name's byte as os.fsdecode gives it) shows escaped.
    (lambda: raising_after_a_block(FileNotFoundError(2, "No such file", os.fsdecode(b"o\xff"))),
     "Input error: FileNotFoundError: [Errno 2] No such file: 'o\\udcff'", FileNotFoundError),
], ids=["exception", "README-helper", "surrogate-text"])
def test_the_iterators_exception_is_the_cause_of_the_input_error(make_input, message, cause, awaited):
    async def awaiting(source):
        return await vz.stream_process(source)

    source = make_input()
    with pytest.raises(RuntimeError) as info:
        asyncio.run(awaiting(source)) if awaited else vz.stream_process(source)
    assert type(info.value) is RuntimeError and str(info.value) == message
    assert type(info.value.__cause__) is cause and info.value.__suppress_context__
    # The exception the iterator raised, with its traceback through the caller's generator.
    frames, tb = set(), info.value.__cause__.__traceback__
    while tb is not None:
        frames.add(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert frames & {"raising_after_a_block", "at_characters"}, frames


def test_awaitables():
    data = LONG_TEXT

    async def main():
        pending = [vz.stream_process(data), vz.stream_process_text(data.decode()),
                   vz.rehash_document(ONE_CHUNK, [1])]
        assert all(asyncio.isfuture(p) for p in pending)
        return await asyncio.gather(*pending)

    r, t, rehash = asyncio.run(main())
    assert r.sha256 == hashlib.sha256(data).digest()
    assert dict(t.fingerprints) == dict(r.fingerprints)
    assert rehash == []

    async def nothing_to_select():
        # Settled without a run, but still awaitable on a running loop.
        pending = [vz.rehash_document(b"", [1]), vz.rehash_document(ONE_CHUNK, [])]
        assert all(asyncio.isfuture(p) for p in pending)
        return await asyncio.gather(*pending)

    assert asyncio.run(nothing_to_select()) == [[], []]

    async def failing():
        return await vz.stream_process(iter([1]))

    with pytest.raises(RuntimeError, match="^Input error: TypeError"):
        asyncio.run(failing())


def test_rehash_document_selects_a_single_chunk_document():
    (nmer, chunk), = vz.Fingerprinter().ae(ONE_CHUNK).items()
    assert chunk == ONE_CHUNK
    expected = [{"start_byte": 0, "end_byte": len(ONE_CHUNK), "nmer_hash": nmer, "chunk_bytes": ONE_CHUNK}]
    assert vz.rehash_document(ONE_CHUNK, [nmer, 5, nmer]) == expected
    assert vz.rehash_document(ONE_CHUNK, (nmer,), mime_type="text/plain") == expected
    # Offsets count the document as given: trailing white space is trimmed by normalisation only.
    padded = ONE_CHUNK + b"   \n"
    assert vz.rehash_document(padded, [nmer]) == [
        {"start_byte": 0, "end_byte": len(padded), "nmer_hash": nmer, "chunk_bytes": padded}]
    assert vz.rehash_document(ONE_CHUNK, [nmer + 1]) == []
    assert vz.rehash_document(ONE_CHUNK, []) == []
    assert vz.rehash_document(b"", [nmer]) == []
    many = vz.Fingerprinter().ae(LONG_TEXT)
    assert len(many) > 1 and vz.rehash_document(LONG_TEXT, list(many)) == []


CORE_LOGS = """
    import json, logging, os
    records = []
    class H(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage()))
    logging.getLogger("voroved.stream_process_core").addHandler(H())
    logging.getLogger().setLevel(logging.DEBUG)
    import vevorav_eduzid as vz
    SETUP
    text = ("plain words for a text long enough to be cut into several chunks " * 40 + "end").encode()
    try:
        r = vz.stream_process(text, **KWARGS)
        print(json.dumps({"dava_filename": r.dava_filename, "nmers": len(r.fingerprints),
                          "edges": len(r.nmer_to_edges), "auth": len(r.edge_to_auth)}))
        print(json.dumps(None))
    except RuntimeError as e:
        print(json.dumps(None))
        print(json.dumps(str(e)))
    print(json.dumps(records))
"""


def core_run(cwd, env, setup="pass", kwargs="{}"):
    """Runs CORE_LOGS; returns (result summary or None, error text or None, log messages, records)."""
    out = run_python(CORE_LOGS.replace("SETUP", setup).replace("KWARGS", kwargs), cwd=str(cwd), env=env)
    summary, error, records = [json.loads(line) for line in out.splitlines()[-3:]]
    return summary, error, [m for _, m in records], records


def core_logs(cwd, env, setup="pass", kwargs="{}"):
    _, error, lines, records = core_run(cwd, env, setup, kwargs)
    return error, lines, records


def test_run_log_lines(tmp_path):
    error, lines, records = core_logs(tmp_path, {"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")})
    assert error is None
    assert all(level == "DEBUG" for level, _ in records)
    for line in [">>>> BEGIN stream_process with enable_json=true, enable_obo=false, enable_cqf=true, enable_throm=false",
                 "Disabling OBO: invalid parameters, direction=request, api_user=DISABLED, api_id=DISABLED",
                 "Processing parameters: api_user=DISABLED, api_id=DISABLED, obo_user=, obo_api=, dual_fp_mode=Off, "
                 "direction=request",
                 "Using AE chunker for processing pipeline",
                 "Global OBO processor not available, using disabled instance",
                 "Processing block #1 of size 2603",
                 "Finalizing processors after processing 1 blocks",
                 "No redactions needed, returning original content",
                 "Original content returned: 2603 bytes",
                 "THROM lookups disabled, skipping transformer step"]:
        assert line in lines
    i = lines.index("pipeline metrics:")
    assert re.fullmatch(r"  total_time:    [0-9.]+(s|ms|µs|ns)", lines[i + 1])
    assert lines[i + 2] == "  input_bytes:   2603"
    assert re.fullmatch(r"  chunks:        \d+", lines[i + 3])
    assert lines[i + 4:i + 6] == ["  json_values:   0", "  cqf_file:      none"]
    assert lines[i + 6].startswith("  dava_file:     .voroved/")
    assert lines[i + 7].startswith("  throughput:    ") and lines[i + 7].endswith(" MB/s")


def test_dava_write_failure_ends_the_run(tmp_path):
    (tmp_path / ".voroved").write_text("a file where the output directory should be")
    error, lines, _ = core_logs(tmp_path, {"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")})
    assert error.startswith("DAVA creation error: DAVA creation failed: I/O error: ")
    assert "pipeline metrics:" not in lines


def test_lookups_switched_on_without_a_configured_client(tmp_path):
    error, lines, _ = core_logs(tmp_path, {"VYR_LOCAL_DATA_DIR": str(tmp_path / "data"), "CQF_ENABLE_THROM": "true"},
                                setup="vz.configure()")
    assert error is None
    assert any(re.fullmatch(r"API not initialized, skipping throm_lookup for \d+ nmers", m) for m in lines)
    assert "THROM lookups disabled, skipping transformer step" not in lines


def test_cancelled_awaitable_writes_nothing(tmp_path):
    out = run_python("""
        import asyncio, os, threading, time
        import vevorav_eduzid as vz
        started = threading.Event()
        def blocks():
            yield os.urandom(50_000)
            started.set()
            time.sleep(0.5)
            yield os.urandom(50_000)
        async def main():
            pending = vz.stream_process(blocks())
            while not started.is_set():
                await asyncio.sleep(0.01)
            pending.cancel()
            await asyncio.sleep(1.0)
            done = await vz.stream_process(os.urandom(50_000))
            return done.dava_filename
        print(asyncio.run(main()))
        print(len([n for n in os.listdir(".voroved") if n != ".tmp"]))
    """, cwd=str(tmp_path), env={"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")})
    name, count = out.split()
    assert name.startswith(".voroved/") and count == "1"  # only the run that was not cancelled


def test_obo_switched_on_runs_with_a_disabled_processor(tmp_path):
    error, lines, records = core_logs(tmp_path, {"VYR_LOCAL_DATA_DIR": str(tmp_path / "data"), "ENABLE_OBO": "true"},
                                      setup="vz.configure()",
                                      kwargs='{"api_user": "alice", "api_id": "api-1", "obo_user": "bob"}')
    assert error is None
    assert ">>>> BEGIN stream_process with enable_json=true, enable_obo=true, enable_cqf=true, enable_throm=false" in lines
    assert not any(m.startswith("Disabling OBO: invalid parameters") for m in lines)
    # No processor is stored (configure could not initialise one): the run's own fails the same way.
    assert ["WARNING", "Failed to initialize OBO processor: Error building connection URL: Missing postgres_host in "
                       "config. Disabling OBO for this pipeline."] in records
    assert "Initial OBO values: api_user=alice, api_id=api-1, obo_user=bob, obo_api=" in lines
    assert not any(m.startswith("Processing OBO for") for m in lines)


def test_result_outlives_its_input(tmp_path):
    """A result's chunks and blocks stay readable after the caller drops the input, through merges
    and index writes."""
    data = random_bytes(200_000, seed=11) + b"\xff"
    want = vz.Fingerprinter().ae(data)
    refs = sys.getrefcount(data)
    r = vz.stream_process(data)
    assert sys.getrefcount(data) > refs  # the result holds the bytes object instead of a copy
    del data
    junk = [random_bytes(200_000, seed=s) for s in range(5)]  # reuse of freed memory shows up as changed chunks
    assert dict(r.fingerprints) == want
    target = vz.stream_process(b"")
    assert target.merge_fingerprints(r) == len(want)
    del r, junk
    assert dict(target.fingerprints) == want
    path = target.write_index(str(tmp_path))
    assert vz.stream_process(b"").merge_index(path) == len(want)


def test_chunks_of_normalised_text_outlive_the_run(tmp_path):
    """Chunks of a normalised text point into the processed blocks the result keeps: they stay
    readable once the run, its input and the result's other parts are gone."""
    text = ("\tIndented line with trailing spaces   \n" + "Plain words of a sentence here. " * 3 + "\n") * 12_000
    data = text.encode()
    path = tmp_path / "input.txt"
    path.write_bytes(data)
    for source in (data, str(path)):
        r = vz.stream_process(source, mime_type="text/plain")
        blocks = list(r.input_blocks)
        assert blocks[0] != data[:len(blocks[0])]  # normalised
        del source
        junk = [random_bytes(len(data), seed=s) for s in range(3)]  # reuse of freed memory shows up
        fingerprints = dict(r.fingerprints)
        if len(blocks) == 1:
            assert fingerprints == vz.Fingerprinter().ae(blocks[0])
        assert all(any(chunk in b for b in blocks) or chunk in b"".join(blocks) for chunk in fingerprints.values())
        del r, junk


def test_blocks_as_read_outlive_the_input(tmp_path):
    """A result keeps its blocks where the input was read to (the caller's bytes object, a file's
    contiguous copy) instead of copying them: they stay intact after the caller drops the input,
    and a file's blocks stay as read where normalised text is written over the copy later on."""
    rng = random.Random(11)
    plain = b"-".join(rng.choice((b"alpha", b"beta", b"gamma", b"delta")) for _ in range(8_000))  # no white space
    words = (b"plain", b"caf\\u00e9", "na\u00efve".encode(), b"\t\t x", b"tail  ", b"\\n")
    changed = b" ".join(rng.choice(words) for _ in range(250_000))
    cases = [
        ("binary", random_bytes(3 * 1024 * 1024 + 5, seed=21), "application/octet-stream"),
        # Blocks chunked as read first, then blocks that normalising shortens, then plain ones again.
        ("plain then changed", plain[: 5 * 8192] + changed[: 2 * 1024 * 1024] + plain, "text/plain"),
        ("changed from the start", changed + plain, "text/plain"),
    ]
    path = tmp_path / "input.bin"
    for name, data, mime in cases:
        want = bytes(bytearray(data))  # a copy of its own
        want_whole = vz.stream_process(want, mime_type=mime)
        want_blocks = vz.stream_process(iter([want[i:i + 8192] for i in range(0, len(want), 8192)]), mime_type=mime)
        path.write_bytes(data)
        base = sys.getrefcount(data)
        runs = [vz.stream_process(data, mime_type=mime), vz.stream_process(str(path), mime_type=mime)]
        assert sys.getrefcount(data) > base, name  # held, not copied
        path.unlink()
        del data
        gc.collect()
        junk = [random_bytes(len(want), seed=s) for s in range(2)]  # reuse of freed memory shows up
        from_bytes, from_file = runs
        assert from_bytes.sha256 == from_file.sha256 == hashlib.sha256(want).digest(), name
        for got, expected in ((from_bytes, want_whole), (from_file, want_blocks)):
            assert got.input_blocks == expected.input_blocks, name
            assert got.redacted_content == expected.redacted_content, name
            assert dict(got.fingerprints) == dict(expected.fingerprints), name
        if mime == "application/octet-stream":
            assert from_bytes.input_blocks == [want] and b"".join(from_file.input_blocks) == want, name
        del junk
    # The bytes object is let go with the result that held it.
    data = random_bytes(100_000, seed=4)
    base = sys.getrefcount(data)
    r = vz.stream_process(data)
    assert sys.getrefcount(data) > base
    del r
    gc.collect()
    assert sys.getrefcount(data) == base


def test_soft_failures_leave_the_run_going(tmp_path, fake_service):
    # A graph query that fails: a warning, no edges, and the run still writes its file.
    fake_service.answer("/v1/graph/query", method="POST", status=400, body="bad query")
    setup = f"vz.configure(api_key='sk-pipeline-0123456789abcdef', quorl_host=[{fake_service.url!r}], max_retries=0)"
    summary, error, _, records = core_run(
        tmp_path, {"VYR_LOCAL_DATA_DIR": str(tmp_path / "data"), "CQF_ENABLE_THROM": "true"}, setup=setup)
    assert error is None and summary["nmers"] > 0 and (summary["edges"], summary["auth"]) == (0, 0)
    assert os.path.isfile(summary["dava_filename"])
    warnings = [m for level, m in records if level == "WARNING"]
    assert len(warnings) == 1 and warnings[0].startswith("Failed to lookup nmer data: ")
    assert warnings[0].endswith(". Continuing without edge/auth data.")
    assert any(r.path == "/v1/graph/query" for r in fake_service.requests())

    # A workspace that cannot be set up: the file is written and named, its registration only warned about.
    (tmp_path / "blocked").write_text("a file where the data directory should be")
    summary, error, _, records = core_run(tmp_path, {"VYR_LOCAL_DATA_DIR": str(tmp_path / "blocked")})
    assert error is None and summary["dava_filename"].startswith(".voroved/")
    assert os.path.isfile(tmp_path / summary["dava_filename"])
    assert [level for level, m in records if m.startswith("Failed to register/push DAVA file: ")] == ["WARNING"]


CONFIGURED_RUN = """
    import json
    import vevorav_eduzid as vz
    vz.configure()
    doc = json.dumps({"a": "some words of a value long enough to be fingerprinted " * 4, "b": "short"}).encode()
    r = vz.stream_process(doc, mime_type="application/json", dual_fingerprint="separate")
    t = vz.stream_process(doc, mime_type="text/plain")
    print(json.dumps([r.dava_filename, r.raw_dava_filename, r.json, len(r.json_value_paths),
                      r.raw_fingerprints is None, sorted(r.fingerprints) == sorted(t.fingerprints),
                      len(r.fingerprints), r.raw_fingerprints and len(r.raw_fingerprints), r.sha256.hex()]))
"""


def test_configured_output_directory_suffixes_and_json_switch(tmp_path):
    # A present but empty DAVA directory is the current one: bare file names, the configured suffixes.
    out = run_python(CONFIGURED_RUN, cwd=str(tmp_path),
                     env={"VYR_LOCAL_DATA_DIR": "", "SUFFIX_INDEX_RB": ".one", "SUFFIX_INDEX_RK": ".two"})
    name, raw_name, doc, paths, no_raw, _, n, n_raw, hexd = json.loads(out.splitlines()[-1])
    assert not no_raw and paths == n
    assert (name, raw_name) == (f"{hexd}-{n}-{n}.two", f"{hexd}-{n_raw}-{n_raw}.one")
    assert os.path.isfile(tmp_path / name) and os.path.isfile(tmp_path / raw_name)

    # JSON switched off: "application/json" content is text, and the dual request is ignored.
    work = tmp_path / "nojson"
    work.mkdir()
    out = run_python(CONFIGURED_RUN, cwd=str(work), env={"VYR_LOCAL_DATA_DIR": str(work), "ENABLE_JSON": "false"})
    name, raw_name, doc, paths, no_raw, same, n, _, hexd = json.loads(out.splitlines()[-1])
    assert doc == {} and paths == 0 and no_raw and same and raw_name is None
    assert name == os.path.join(str(work), f"{hexd}-{n}-{n}.rbixk")

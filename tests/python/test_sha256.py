"""process_sha256 over every kind of input, blocking and awaitable, and the input errors."""
import asyncio
import hashlib
import threading

import pytest

import vevorav_eduzid as vz
from subproc import run_python

EMPTY = hashlib.sha256(b"").digest()


class Boom(Exception):
    pass


def raising_iter():
    yield b"a"
    raise Boom("broken source")


@pytest.mark.parametrize(
    "make_input, expected",
    [
        (lambda p: b"", EMPTY),
        (lambda p: iter([]), EMPTY),
        (lambda p: b"abc", hashlib.sha256(b"abc").digest()),
        (lambda p: iter([b"a", b"", b"bc"]), hashlib.sha256(b"abc").digest()),
        (lambda p: (bytes([i % 256]) * 100 for i in range(50)),
         hashlib.sha256(b"".join(bytes([i % 256]) * 100 for i in range(50))).digest()),
    ],
)
def test_digests(make_input, expected, tmp_path):
    assert vz.process_sha256(make_input(tmp_path)) == expected


def test_file_input_reads_whole_file(tmp_path):
    data = bytes(range(256)) * 79  # 20224 bytes: three blocks
    path = tmp_path / "f.bin"
    path.write_bytes(data)
    assert vz.process_sha256(str(path)) == hashlib.sha256(data).digest()
    link = tmp_path / "link"
    link.symlink_to(path)
    assert vz.process_sha256(str(link)) == hashlib.sha256(data).digest()
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    assert vz.process_sha256(str(empty)) == EMPTY


def test_a_binary_file_object_is_read_as_an_iterator(tmp_path):
    path = tmp_path / "lines"
    path.write_bytes(b"one\ntwo\nthree")
    with open(path, "rb") as f:
        assert vz.process_sha256(f) == hashlib.sha256(b"one\ntwo\nthree").digest()


@pytest.mark.parametrize("bad", [[b"a"], bytearray(b"a"), memoryview(b"a"), 3, None])
def test_unsupported_inputs(bad):
    with pytest.raises(RuntimeError) as e:
        vz.process_sha256(bad)
    assert str(e.value) == (
        "Input must be a bytes object, generator/iterator, or valid file path. For text content, convert to bytes "
        "using: your_text.encode('utf-8')"
    )


def test_paths_that_are_not_regular_files(tmp_path):
    for path in (str(tmp_path), str(tmp_path / "missing"), "hello world"):
        with pytest.raises(RuntimeError) as e:
            vz.process_sha256(path)
        assert str(e.value) == (
            f"Path does not exist or is not a file: '{path}'. If you intended to process text content rather than a "
            "filename, convert it to bytes first using: your_text.encode('utf-8')"
        )


def test_unreadable_file_raises_os_error(tmp_path):
    import os
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    path = tmp_path / "secret"
    path.write_bytes(b"x")
    path.chmod(0)
    with pytest.raises(PermissionError):
        vz.process_sha256(str(path))


def test_iterator_errors_propagate():
    with pytest.raises(TypeError, match="'str' object cannot be converted to 'PyBytes'"):
        vz.process_sha256(iter([b"a", "b"]))
    with pytest.raises(Boom, match="broken source"):
        vz.process_sha256(raising_iter())


def test_awaitable_form_inside_a_running_loop():
    async def main():
        fut = vz.process_sha256(b"abc")
        assert isinstance(fut, asyncio.Future)
        ok = await fut
        with pytest.raises(Boom):
            await vz.process_sha256(raising_iter())
        return ok

    assert asyncio.run(main()) == hashlib.sha256(b"abc").digest()


def test_argument_errors_are_raised_synchronously_in_a_loop():
    async def main():
        with pytest.raises(RuntimeError, match="^Input must be"):
            vz.process_sha256(5)

    asyncio.run(main())


def test_cancelling_the_awaitable_sets_nothing():
    release = threading.Event()

    def slow():
        release.wait(5)
        yield b"x"

    async def main():
        fut = vz.process_sha256(slow())
        fut.cancel()
        release.set()
        with pytest.raises(asyncio.CancelledError):
            await fut
        await asyncio.sleep(0.2)  # a late completion must not touch the cancelled future
        return fut.cancelled()

    assert asyncio.run(main())


def test_a_loop_in_another_thread_does_not_make_the_call_awaitable():
    loop = asyncio.new_event_loop()
    t = threading.Thread(target=loop.run_forever)
    t.start()
    try:
        assert vz.process_sha256(b"abc") == hashlib.sha256(b"abc").digest()
    finally:
        loop.call_soon_threadsafe(loop.stop)
        t.join()
        loop.close()


def test_a_call_from_inside_a_running_body_takes_the_nested_path():
    def nested():
        yield vz.process_sha256(b"inner")

    assert vz.process_sha256(nested()) == hashlib.sha256(hashlib.sha256(b"inner").digest()).digest()


def test_many_concurrent_awaitables():
    async def main():
        datas = [bytes([i]) * (i * 1000) for i in range(64)]
        results = await asyncio.gather(*(vz.process_sha256(d) for d in datas))
        return all(r == hashlib.sha256(d).digest() for r, d in zip(results, datas))

    assert asyncio.run(main())


def test_file_blocks_and_processor_records(tmp_path):
    data = tmp_path / "f.bin"
    data.write_bytes(b"z" * 20000)
    out = run_python(
        f"""
        import hashlib, logging
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append((r.name, r.levelno, r.getMessage()))
        logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)
        import vevorav_eduzid as vz

        def run(arg):
            records.clear()
            digest = vz.process_sha256(arg)
            sizes = [int(m.rsplit(" ", 1)[1]) for n, l, m in records
                     if n == "voroved.sha256_processor" and m.startswith("Processing SHA256 chunk of size: ")]
            warnings = [(n, m) for n, l, m in records if l == 30]
            final = [(n, l) for n, l, m in records if m == "Final hash with chunk size: 32"]
            return digest, sizes, warnings, final

        print(run({str(data)!r})[1:])
        print(run(b"")[1:])
        vz.configure(config_override={{"RKCQF": {{"includeChunkSize": True}}}})
        digest, *rest = run(b"abc")
        print(rest, digest == hashlib.sha256(b"abc").digest())
        """,
        env={"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")},
        unset=("VYR_API_KEY", "VYR_QUORL_HOST", "VYR_CONFIG_FILE"),
    )
    lines = out.splitlines()
    # A file is read in blocks of at most 8192 bytes, each the result of one read.
    assert lines[0] == "([8192, 8192, 3616], [], [])"
    # Empty bytes are one empty block: the processor only warns about it.
    assert lines[1] == "([0], [('streaming_core.sha256_processor', 'Empty chunk provided to SHA256 processor')], [])"
    # include_chunk_size adds one debug record and leaves the digest alone.
    assert lines[-1] == "[[3], [], [('voroved.sha256_processor', 10)]] True"

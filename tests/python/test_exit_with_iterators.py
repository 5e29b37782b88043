"""A daemon thread inside a call that runs the caller's Python code (an input iterator, a logging
handler) while the process exits: the process ends as it would without the module (status 0,
nothing on stderr)."""
import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = """
    import itertools, sys, threading, time
    import vevorav_eduzid as vz

    function, kind = sys.argv[1], sys.argv[2]
    # Valid JSON as far as it goes, so that no warning reaches stderr.
    item = b'"some words to chunk", ' * 8

    def endless():
        yield b"["
        while True:
            yield item

    if kind == "generator":
        source = endless()
    else:
        parts = itertools.chain([b"["], itertools.repeat(item))
        source = iter(lambda: next(parts), b"")
    call = getattr(vz, function)
    threading.Thread(target=lambda: call(source), daemon=True).start()
    time.sleep(0.3)
"""

# The caller's logging handler is where the daemon thread is when the process exits.
LOGGING_CHILD = """
    import logging, threading, time
    import vevorav_eduzid as vz

    class Slow(logging.Handler):
        def emit(self, record):
            time.sleep(0.001)

    logging.getLogger().addHandler(Slow())
    logging.getLogger().setLevel(logging.DEBUG)

    def work():
        while True:
            vz.stream_process(b"some words to chunk " * 2000)

    threading.Thread(target=work, daemon=True).start()
    time.sleep(0.3)
"""

RUNS = 20


@pytest.fixture(autouse=True)
def data_dirs(tmp_path, monkeypatch):
    monkeypatch.setenv("VYR_LOCAL_DATA_DIR", str(tmp_path / "data"))
    monkeypatch.chdir(tmp_path)


@pytest.mark.parametrize("function", ["stream_process", "process_json", "process_sha256"])
@pytest.mark.parametrize("kind", ["generator", "callable"])
def test_exit_while_a_daemon_thread_reads_an_iterator(function, kind):
    exits_cleanly(CHILD, function, kind)


def test_exit_while_a_daemon_thread_is_in_a_logging_handler():
    exits_cleanly(LOGGING_CHILD)


def exits_cleanly(child, *args):
    code = textwrap.dedent(child)

    def one(_):
        proc = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                              timeout=60, env=dict(os.environ))
        return proc.returncode, proc.stderr[-2000:]

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        runs = list(pool.map(one, range(RUNS)))
    failed = [r for r in runs if r != (0, "")]
    assert not failed, f"{len(failed)} of {RUNS} runs failed; the first: {failed[0]}"

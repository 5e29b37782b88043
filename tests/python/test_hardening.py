"""Hostile use: interrupts from input iterators, Python code of the caller that calls the module
back while the module runs it, many threads against the module's locks, deep JSON."""
import os
import subprocess
import sys
import textwrap

import pytest

import vevorav_eduzid as vz


@pytest.fixture(autouse=True)
def data_dirs(tmp_path, monkeypatch):
    """Children write DAVA files under the current directory and register them in VYR_LOCAL_DATA_DIR."""
    monkeypatch.setenv("VYR_LOCAL_DATA_DIR", str(tmp_path / "data"))
    monkeypatch.chdir(tmp_path)


def run_child(code, timeout=60):
    """Runs `code` in a fresh interpreter (logging is set up before the import, as a caller does):
    a hang fails the test instead of stalling the suite. Returns stdout."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr + proc.stdout
    return proc.stdout


# --- interrupts --------------------------------------------------------------------------------
# Runs write DAVA files and set up the process's one workspace: they run in children, so that the
# workspace of the test process stays where the pipeline tests put it.

def test_an_interrupt_from_the_input_propagates_unchanged():
    out = run_child("""
        import vevorav_eduzid as vz

        def interrupted(exc):
            yield b'{"a": "first block"}'
            raise exc

        for exc in (KeyboardInterrupt("stop now"), SystemExit(3), GeneratorExit()):
            for call in (vz.stream_process, vz.process_json):
                try:
                    call(interrupted(exc))
                except BaseException as e:
                    print(call.__name__, type(e).__name__, e is exc)
        try:
            vz.stream_process(interrupted(ValueError("bad block")))
        except RuntimeError as e:
            print(e)
    """)
    assert out.splitlines() == [
        "stream_process KeyboardInterrupt True", "process_json KeyboardInterrupt True",
        "stream_process SystemExit True", "process_json SystemExit True",
        "stream_process GeneratorExit True", "process_json GeneratorExit True",
        "Input error: ValueError: bad block",
    ]


# --- calls back into the module ------------------------------------------------------------------

@pytest.mark.parametrize("level", ["DEBUG", "INFO"])
def test_a_logging_handler_may_call_the_module(level):
    out = run_child(f"""
        import logging
        import vevorav_eduzid as vz

        calls = []
        class CallsBack(logging.Handler):
            busy = False
            def emit(self, record):
                if self.busy or not record.name.startswith("voroved"):
                    return
                self.busy = True
                try:
                    calls.append((vz.configure(), len(vz.stream_process(b"from a handler " * 40).sha256)))
                finally:
                    self.busy = False

        root = logging.getLogger()
        root.setLevel(logging.{level})
        root.addHandler(CallsBack())
        vz.configure()
        r = vz.stream_process(b"outer call " * 100)
        print(len(r.sha256), len(calls) > 0, set(calls))
    """)
    assert out.split("\n")[0] == "32 True {(True, 32)}"


def test_an_input_iterator_may_call_the_module():
    out = run_child("""
        import vevorav_eduzid as vz

        def blocks():
            for i in range(3):
                inner = vz.stream_process(b"inner %d " % i * 50)
                yield inner.sha256 * 10
                yield b"%d" % len(vz.process_json(b'{"k": "%s"}' % (b"v" * 80)))

        print(len(vz.stream_process(blocks()).sha256))
    """)
    assert out.strip() == "32"


# --- locks and the interpreter lock ----------------------------------------------------------------

def test_mixed_calls_from_many_threads_complete():
    # A short switch interval hands the interpreter lock around between nearly every step, so a
    # thread waiting for a lock of the module while holding it meets the holder of that lock.
    run_child("""
        import logging, sys, threading
        logging.basicConfig(level=logging.DEBUG, stream=open("/dev/null", "w"))
        import vevorav_eduzid as vz
        sys.setswitchinterval(1e-6)

        def work(i):
            for k in range(4):
                if (i + k) % 3 == 0:
                    vz.configure()
                elif (i + k) % 3 == 1:
                    vz.enable_gzip_compression(1000 + k)
                    vz.disable_gzip_compression()
                else:
                    vz.stream_process(b"thread %d call %d " % (i, k) * 30, mime_type="application/json")

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("done")
    """, timeout=120)


# --- deep JSON ---------------------------------------------------------------------------------------

def test_deep_json_keeps_the_shallow_values_and_the_digest():
    out = run_child("""
        import hashlib
        import vevorav_eduzid as vz
        deep = b"[" * 100000 + b'"v", ' * 10000 + b"]" * 100000
        doc = b'{"top": "a shallow value long enough to be kept by the processor, at least 64 bytes", "deep": ' + deep + b"}"
        print(list(vz.process_json(doc)))
        r = vz.stream_process(doc, mime_type="application/json")
        print(r.sha256 == hashlib.sha256(doc).digest())
    """)
    assert out.splitlines() == ["[b'top']", "True"]


def test_memory_running_out_is_memory_error():
    # The process's address space held to a little more than it uses: the run's buffers do not fit.
    out = run_child("""
        import os, resource
        import vevorav_eduzid as vz
        data = ("Der Fuchs springt \\u00fcber den faulen Hund. " * (1 << 21)).encode()
        used = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (used + (100 << 20), resource.RLIM_INFINITY))
        try:
            vz.stream_process(data)
            print("returned")
        except BaseException as e:
            print(type(e).__name__)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(len(vz.stream_process(b"the module goes on as before " * 10).sha256))
    """)
    assert out.splitlines() == ["MemoryError", "32"]


@pytest.mark.parametrize("failures", [0, 1, 3])
def test_an_awaitable_completes_when_memory_runs_out(failures):
    # The process's address space held to a little more than it uses, so the body runs out of
    # memory; and the loop's call_soon_threadsafe, which the worker uses to hand over the outcome,
    # finds no memory either the first times (as when the caller's objects fill what is left).
    # Each awaitable still ends, with MemoryError, the body's error or its result, and the module
    # works after it.
    out = run_child(f"""
        import asyncio, os, resource, threading
        import vevorav_eduzid as vz

        class Loop(asyncio.SelectorEventLoop):
            failures = 0
            def call_soon_threadsafe(self, *a, **k):
                if threading.current_thread() is not threading.main_thread() and Loop.failures:
                    Loop.failures -= 1
                    raise MemoryError()
                return super().call_soon_threadsafe(*a, **k)

        async def main():
            data = ("Der Fuchs springt \\u00fcber den faulen Hund. " * (1 << 21)).encode()
            used = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
            resource.setrlimit(resource.RLIMIT_AS, (used + (100 << 20), resource.RLIM_INFINITY))
            Loop.failures = {failures}
            try:
                await vz.stream_process(data)
                print("returned")
            except MemoryError:
                print("MemoryError")
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            Loop.failures = {failures}
            try:
                await vz.process_json(b'{{"k": "' + b"v" * (17 << 20) + b'"}}')  # over the buffer limit
            except RuntimeError as e:
                print(str(e)[:29])
            Loop.failures = {failures}
            print((await vz.process_sha256(b"abc")).hex()[:16])

        Loop().run_until_complete(asyncio.wait_for(main(), 30))
        print(Loop.failures, len(vz.stream_process(b"the module goes on as before " * 10).sha256))
    """)
    assert out.splitlines() == ["MemoryError", "JSON processing error: Buffer", "ba7816bf8f01cfea", "0 32"]


@pytest.mark.parametrize("failing, expected", [
    # The step on the loop cannot hand over the value: the future gets the prepared MemoryError.
    ("set_result", "MemoryError"),
    # Handing over the body's exception fails: the prepared MemoryError is taken instead.
    ("set_exception", "MemoryError"),
    # The loop refuses the hand-over for another reason a few times: it is made again.
    ("call_soon_threadsafe", "ba7816bf"),
])
def test_an_awaitable_completes_when_its_hand_over_fails(failing, expected):
    out = run_child(f"""
        import asyncio, faulthandler, threading
        import vevorav_eduzid as vz
        faulthandler.dump_traceback_later(30, exit=True)  # a hang fails

        fail = {{"{failing}": 2}}
        def maybe(name, exc=MemoryError):
            if fail.get(name, 0) > 0:
                fail[name] -= 1
                raise exc()

        class Future(asyncio.Future):
            armed = False  # only the module's futures fail
            def set_result(self, v):
                if self.armed: maybe("set_result")
                return super().set_result(v)
            def set_exception(self, e):
                if self.armed and not isinstance(e, MemoryError): maybe("set_exception")
                return super().set_exception(e)

        class Loop(asyncio.SelectorEventLoop):
            def create_future(self):
                return Future(loop=self)
            def call_soon_threadsafe(self, *a, **k):
                if threading.current_thread() is not threading.main_thread():
                    maybe("call_soon_threadsafe", RuntimeError)
                return super().call_soon_threadsafe(*a, **k)

        async def main():
            if "{failing}" == "set_exception":  # the body fails: over the buffer limit
                future = vz.process_json(b'{{"k": "' + b"v" * (17 << 20) + b'"}}')
            else:
                future = vz.process_sha256(b"abc")
            future.armed = True
            try:
                return (await future).hex()[:8]
            except MemoryError:
                return "MemoryError"

        async def again():
            return (await vz.process_sha256(b"abc")).hex()[:8]

        loop = Loop()
        print(loop.run_until_complete(main()))
        print(loop.run_until_complete(again()))
    """)
    assert out.splitlines() == [expected, "ba7816bf"]


def test_awaitables_that_cannot_start_a_thread_end_with_memory_error():
    # Under an address-space limit a little above what the process uses, threads the calls would
    # start (the pool's, a helper hashing a long input) cannot be had: each call ends with its
    # result or MemoryError, never an internal fault, and the module works after them.
    out = run_child("""
        import asyncio, os, resource
        import vevorav_eduzid as vz
        data = ("Der Fuchs springt \\u00fcber den faulen Hund. " * (1 << 21)).encode()
        text = data.decode()
        js = b'{"items": [' + b",".join(b'{"k%d": "v %d value text here"}' % (i, i) for i in range(300000)) + b']}'
        blocks = [data[i:i + (1 << 20)] for i in range(0, len(data), 1 << 20)]

        async def one(call):
            try:
                await call()
                return "result"
            except MemoryError:
                return "MemoryError"
            except BaseException as e:
                return type(e).__name__ + ": " + str(e)

        async def main():
            used = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
            resource.setrlimit(resource.RLIMIT_AS, (used + (50 << 20), resource.RLIM_INFINITY))
            outcomes = await asyncio.gather(
                one(lambda: vz.stream_process(data)),
                one(lambda: vz.stream_process_text(text)),
                one(lambda: vz.process_sha256(data)),
                one(lambda: vz.process_json(js)),
                one(lambda: vz.stream_process(js, mime_type="application/json")),
                one(lambda: vz.stream_process(iter(blocks))),
            )
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            return outcomes

        print(sorted(set(asyncio.run(main()))))
        print(len(vz.stream_process(b"the module goes on as before " * 10).sha256))
    """)
    outcomes, after = out.splitlines()
    assert set(eval(outcomes)) <= {"result", "MemoryError"}, outcomes
    assert after == "32"


# --- files named by callers ---------------------------------------------------------------------

def test_named_files_that_are_not_regular_files_are_refused(tmp_path):
    # A FIFO without a writer would block the opening call (interpreter lock held) for ever.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    out = run_child(f"""
        import vevorav_eduzid as vz
        r = vz._vyr_results_for_tests(fingerprints={{1: b"a"}})
        for path in [{str(fifo)!r}, "/dev/null", {str(tmp_path)!r}]:
            try:
                r.merge_index(path)
                print("merged")
            except OSError as e:
                print(e)
        for path in [{str(fifo)!r}, "/dev/zero"]:
            try:
                vz.stream_process(path)
            except RuntimeError as e:
                print(str(e).split(".")[0])
    """, timeout=30)
    assert out.splitlines() == [
        "Failed to open DAVA file: I/O error: Invalid argument (os error 22)",
        "Failed to open DAVA file: I/O error: Invalid argument (os error 22)",
        "Failed to open DAVA file: I/O error: Is a directory (os error 21)",
        f"Path does not exist or is not a file: '{fifo}'",
        "Path does not exist or is not a file: '/dev/zero'",
    ]


# --- exit ----------------------------------------------------------------------------------------------

EXIT_RACE = """
    import asyncio
    import vevorav_eduzid as vz

    def blocks(i, n):
        for k in range(n):
            yield b"block %d %d " % (i, k)

    async def main():
        # Cancelled bodies go on taking the interpreter lock for each block of their endless input
        # while the process exits: some of them ask for it just as finalisation begins.
        cancelled = [vz.stream_process(blocks(i, 10**8)) for i in range(16)]
        for c in cancelled:
            c.cancel()
        done = await asyncio.gather(*[vz.stream_process(blocks(i, 2)) for i in range(32)])
        return len(done)

    print(asyncio.run(main()))
"""


def test_the_process_exits_cleanly_right_after_awaitables_complete():
    # Module threads that asked for the interpreter lock as the interpreter shut down were ended by
    # the forced unwinding of a thread exit, which a catch-all swallowed: an abort ("FATAL:
    # exception not rethrown") in a few runs in a hundred. Many runs, several at once (the race
    # needs busy cores), bounded in time.
    import concurrent.futures
    import time

    code = textwrap.dedent(EXIT_RACE)
    deadline = time.monotonic() + 40

    def one(_):
        if time.monotonic() > deadline:
            return None
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ))
        return proc.returncode, proc.stdout, proc.stderr[-2000:]

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        runs = [r for r in pool.map(one, range(200)) if r is not None]
    assert len(runs) >= 16
    failed = [r for r in runs if r[0] != 0 or r[1].strip() != "32"]
    assert not failed, f"{len(failed)} of {len(runs)} runs failed; the first: {failed[0]}"

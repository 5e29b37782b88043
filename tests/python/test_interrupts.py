"""Ctrl-C during a long call: the call stops its work and raises what the signal handler raised,
leaving nothing behind; an exception raised while a record goes to Python's `logging` is raised by
the call instead of being printed and dropped. Each case runs the module in a fresh interpreter that
the test interrupts with SIGINT, as a terminal would."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import vevorav_eduzid as vz
import slow_docling as slow_docling_package
from subproc import run_python

HERE = Path(__file__).resolve().parent
MODULE_DIR = Path(vz.__file__).resolve().parent

# The figures asked of the module are a notice within 100 ms and the exception within 0.5 s; the
# tests allow far more, so that a loaded machine does not fail them, and show instead that the call
# ended long before its work would have.
GENEROUS = 3.0

PRELUDE = """
import json, logging, os, signal, sys, time
# Ctrl-C raises KeyboardInterrupt here however the suite was launched: a shell that ignores SIGINT
# (nohup, a script's background job, some CI runners) passes that on, and Python keeps it.
signal.signal(signal.SIGINT, signal.default_int_handler)
records = []
class Keep(logging.Handler):
    def emit(self, r):
        records.append(f"{r.levelname} {r.name} {r.getMessage()}")
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.INFO)
import vevorav_eduzid as vz

def interrupted(call):
    print("started", flush=True)
    start = time.monotonic()
    try:
        call()
    except KeyboardInterrupt:
        return {"interrupted_at": time.monotonic(), "took": time.monotonic() - start}
    return {"interrupted_at": None, "took": time.monotonic() - start}
"""


def interrupt(code, env, cwd, after=0.5, share=None, ready=None):
    """Runs PRELUDE + code in a child, sends SIGINT `after` seconds after it prints "started",
    and returns (its last output line as JSON, seconds from the signal to the exception). With
    `share`, the child first prints how long one whole call took ("whole SECONDS"), and the signal
    comes that share of it after "started". With `ready`, the wait begins once ready() is true."""
    full_env = dict(os.environ)
    full_env.update(env)
    child = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], env=full_env, cwd=cwd,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline().strip()
        if share is not None:
            assert line.startswith("whole "), child.stderr.read()
            after = share * float(line.split()[1])
            line = child.stdout.readline().strip()
        assert line == "started", child.stderr.read()
        if ready is not None:
            waited = time.monotonic()
            while not ready():
                assert child.poll() is None and time.monotonic() - waited < 60, "never ready"
                time.sleep(0.05)
        time.sleep(after)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, f"exit {child.returncode}\n{out}\n{err}"
    result = json.loads(out.strip().splitlines()[-1])
    at = result["interrupted_at"]
    assert at is not None, f"the call went on to its end ({result['took']:.1f} s): the signal was lost\n{err}"
    return result, at - sent


def test_large_file_stops_without_writing_an_index(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate(1 << 30)  # a sparse GiB of zeros: seconds of work, no disk
    result, latency = interrupt(f"""
        threads = len(os.listdir("/proc/self/task"))
        out = interrupted(lambda: vz.stream_process({str(big)!r}))
        out["threads_left"] = len(os.listdir("/proc/self/task")) - threads
        out["records"] = [r for r in records if not r.startswith("INFO")]
        print(json.dumps(out))
    """, {"VYR_LOCAL_DATA_DIR": str(data)}, cwd=tmp_path, after=0.3)
    assert latency < GENEROUS
    assert result["threads_left"] == 0  # the reader and the hashing helper are gone
    assert result["records"] == []
    # No index file, whole or in part, and nothing registered or staged.
    left = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert left == ["big.bin"], left


# Calls over one long input already in memory: their work is a few long passes over it (the chunk
# scan of one block, the text normaliser, the str's conversion, a decoder's output, the rehash),
# each of which stops as it goes. The text (no line feeds, letters of U+0080..U+00FF) keeps every
# pass busy for a second or more here.
LONG_TEXT = """
line = "Der Fuchs springt \\u00fcber den faulen Hund, der \\u00e4lter ist. "
text = line * ((256 << 20) // len(line))
"""
IN_MEMORY_CALLS = {
    "stream_process": ("data = text.encode()", "vz.stream_process(data)", 0.3),
    "stream_process_text": ("data = text", "vz.stream_process_text(data)", 0.3),
    # A body stored by gzip without compressing (a higher level passes the expansion limit).
    "classify_and_decode_content": ("import gzip; data = gzip.compress(text.encode()[:250 << 20], 0)",
                                    "vz.classify_and_decode_content(data, content_encoding='gzip')", 0.2),
    "rehash_document": ("data = text.encode()", "vz.rehash_document(data, [1, 2, 3])", 0.3),
}


@pytest.mark.parametrize("name", IN_MEMORY_CALLS)
def test_long_input_in_memory_stops_and_leaves_nothing(tmp_path, name):
    setup, call, after = IN_MEMORY_CALLS[name]
    result, latency = interrupt(LONG_TEXT + f"""
{setup}
threads = len(os.listdir("/proc/self/task"))
out = interrupted(lambda: {call})
out["threads_left"] = len(os.listdir("/proc/self/task")) - threads
out["records"] = [r for r in records if not r.startswith("INFO")]
out["files"] = sorted(os.path.relpath(os.path.join(d, f)) for d, _, fs in os.walk(".") for f in fs)
start = time.monotonic()
{call}  # the whole of the work, for comparison
out["whole"] = time.monotonic() - start
print(json.dumps(out))
""", {"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")}, cwd=tmp_path, after=after)
    assert latency < GENEROUS
    assert result["took"] < 0.75 * result["whole"], result  # it stopped well before its end
    assert result["threads_left"] == 0  # the threads of the passes in pieces and the hasher are gone
    assert result["records"] == []
    assert result["files"] == []  # no index file, nothing registered or staged


# classify_and_decode_content of a 250 MiB text body in each form the typer meets it: every pass it
# makes over the text (charset, format detection, the base64 test, the JSON nesting scan, the YAML
# and TOML readers, the trimming shortcut, the normaliser's steps) stops as it goes, so the signal is
# seen soon wherever in the call it comes. The text begins with a number and has no punctuation, so
# that the base64 test counts all of it and the JSON reader measures its nesting; gzip stores it
# without compressing (it would pass the expansion limit). With typographic quotes and a decomposed
# letter (a combining mark) the text takes every step of the normaliser, not its shortcut; begun
# with "@", it is refused by every structured reader at once, and the normaliser is most of the call.
TYPER_TEXT = """
line = "1999 words and more words without punctuation in them so that every scan reads them all\\n"
body = (line * ((250 << 20) // len(line) + 1)).encode()[:250 << 20]
"""
TYPER_FORMS = {
    "text/plain": ("data = body", "content_type='text/plain'"),
    "gzip with a type": ("import gzip; data = gzip.compress(body, 0)",
                         "content_type='text/plain', content_encoding='gzip'"),
    "gzip without a type": ("import gzip; data = gzip.compress(body, 0)", ""),
    "text/plain to normalise": ("data = b'@' + body[1:].replace(b' them ', ' \u201cthe\u0301m\u201d '.encode())",
                                "content_type='text/plain'"),
}


@pytest.mark.parametrize("share", [0.1, 0.5])
@pytest.mark.parametrize("form", TYPER_FORMS)
def test_content_typer_gives_way_anywhere_in_a_long_text_body(tmp_path, form, share):
    setup, arguments = TYPER_FORMS[form]
    result, latency = interrupt(TYPER_TEXT + f"""
{setup}
del body
call = lambda: vz.classify_and_decode_content(data, {arguments})
start = time.monotonic()
call()
whole = time.monotonic() - start
print("whole", whole, flush=True)
out = interrupted(call)
out["whole"] = whole
print(json.dumps(out))
""", {}, cwd=tmp_path, share=share)
    assert latency < GENEROUS
    # Far sooner than the rest of the call's work (which a pass without interruption points would
    # run to its end first).
    assert latency < 0.25 * result["whole"], result


# classify_and_decode_content of structured bodies of many small records, read into values and
# flattened: the readers, the walk over the values and the collection of the entries give way, and
# what was built is freed before the exception. The sizes keep a whole call to a few seconds here.
STRUCTURED_FORMS = {
    "json": (40, "application/json", "[", '{{"name": "{w}", "count": {n}, "ok": true}},', '{"name": "last"}]'),
    "xml": (40, "application/xml", "<items>", '<item ok="true"><name>{w}</name><count>{n}</count></item>',
            "</items>"),
    "yaml": (10, "application/yaml", "", "- name: {w}\n  count: {n}\n  ok: true\n", ""),
    "toml": (30, "application/toml", "", '[[item]]\nname = "{w}"\ncount = {n}\nok = true\n', ""),
}


@pytest.mark.parametrize("form", STRUCTURED_FORMS)
def test_content_typer_gives_way_in_a_long_structured_body(tmp_path, form):
    mib, mime, head, record, tail = STRUCTURED_FORMS[form]
    result, latency = interrupt(f"""
words = "a shipment of sealed containers reached the harbour after nine days at sea".split()
unit = "".join({record!r}.format(w=" ".join(words[i % 3:]) + f" {{i}}", n=i * 7919) for i in range(20000))
data = ({head!r} + unit * (({mib} << 20) // len(unit)) + {tail!r}).encode()
call = lambda: vz.classify_and_decode_content(data, content_type={mime!r})
start = time.monotonic()
whole_values = len(call().structured_data)
whole = time.monotonic() - start
print("whole", whole, flush=True)
out = interrupted(call)
out["whole"] = whole
out["whole_values"] = whole_values
out["after"] = len(call().structured_data)  # the module works on after the signal
print(json.dumps(out))
""", {}, cwd=tmp_path, share=0.5)
    assert latency < GENEROUS
    assert result["whole_values"] > 50_000  # the records were read into values and flattened
    assert result["after"] == result["whole_values"]


def test_silent_service_stops_configure_without_storing_defaults(tmp_path):
    result, latency = interrupt("""
        import socket
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)  # connections are taken by the kernel and never answered
        url = "http://127.0.0.1:%d" % silent.getsockname()[1]
        out = interrupted(lambda: vz.configure(api_key="key", quorl_host=url, timeout_secs=60))
        out["records"] = [r for r in records if not r.startswith(("INFO", "DEBUG"))]
        print(json.dumps(out))
    """, {"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")}, cwd=tmp_path, after=0.5)
    assert latency < GENEROUS and result["took"] < 30
    # No "Falling back to default configuration" nor a failure of the service: the call stopped.
    assert result["records"] == [], result["records"]


def test_configure_stopped_while_the_database_is_silent_leaves_obo_as_it_was(pg_server, tmp_path):
    # The database's address takes connections and never answers; OBO was off before the call.
    silent_obo = pg_server.config_override(host="127.0.0.1", port="{port}")
    result, latency = interrupt(f"""
        import socket
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        override = json.loads({json.dumps(silent_obo)!r}.replace("{{port}}", str(silent.getsockname()[1])))
        vz.configure()
        def problems(since):  # (the document's template warnings come with every configure)
            return [r for r in records[since:]
                    if not r.startswith(("INFO", "DEBUG")) and "template resolution failed" not in r]
        before = len(records)
        out = interrupted(lambda: vz.configure(config_override=override))
        out["records"] = problems(before)
        # OBO is still off: a run in the request direction asks nothing of a database.
        before = len(records)
        vz.stream_process(b"Some words of a request, long enough to be cut. " * 20, direction="request",
                          api_user="alice", api_id="api")
        out["after"] = problems(before)
        print(json.dumps(out))
    """, {"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")}, cwd=tmp_path, after=1.0)
    assert latency < GENEROUS
    # Neither "Failed to connect to PostgreSQL" nor "OBO stays enabled": the call stopped.
    assert result["records"] == [] and result["after"] == [], result


def slow_parser_env(tmp_path):
    slow_docling_package.write_package(tmp_path / "slow")
    standins = HERE / "standins"
    path = [MODULE_DIR, HERE, tmp_path / "slow", standins / "gliner", standins / "torch"]
    return {
        "PYTHONPATH": os.pathsep.join(str(p) for p in path),
        "VYR_LOCAL_DATA_DIR": str(tmp_path / "data"),
        "SLOW_SECONDS": "60",
        "SLOW_LOG": str(tmp_path / "parses.log"),
    }


def test_ingest_with_slow_parser_children_stops_them(tmp_path):
    pytest.importorskip("fitz")
    env = slow_parser_env(tmp_path)
    env.pop("DOCLING_STANDIN_MODE", None)
    slow_log = Path(env["SLOW_LOG"])

    def parse_begun():
        return slow_log.exists() and "start" in slow_log.read_text()

    result, latency = interrupt("""
        import fitz
        def pdf(i):
            doc = fitz.open()
            doc.new_page().insert_text((72, 72), f"# Document {i}")
            return {"bytes": doc.tobytes(), "metadata": 0, "mime_type": "application/pdf"}
        items = [pdf(i) for i in range(8)]
        out = interrupted(lambda: vz.ingest_and_parse_documents(items, {"max_concurrency": 4}))
        mine = os.environ["VYR_LOCAL_DATA_DIR"].encode()
        out["children"] = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                cmdline = open(f"/proc/{pid}/cmdline", "rb").read()
            except OSError:
                continue
            if b"docling_runner.py" in cmdline and mine in cmdline:
                out["children"].append(pid)
        out["work"] = os.listdir(os.environ["VYR_LOCAL_DATA_DIR"] + "/doc_parser_work")
        out["records"] = [r for r in records if r.startswith(("ERROR", "WARNING"))]
        print(json.dumps(out))
    """, env, cwd=tmp_path, after=0.5, ready=parse_begun)
    assert latency < GENEROUS and result["took"] < 30
    assert result["children"] == []  # every parser child was ended with its call
    assert result["work"] == []  # no work file or parse directory left
    assert result["records"] == [], result["records"]
    starts = Path(env["SLOW_LOG"]).read_text().split().count("start")
    assert 1 <= starts <= 4  # the documents not begun were left alone


def test_exception_raised_in_logging_is_raised_by_the_call():
    out = run_python("""
        import json, logging
        class Raising(logging.Handler):
            armed = None
            seen = 0
            def emit(self, record):
                Raising.seen += 1
                if Raising.armed is not None:
                    exc, Raising.armed = Raising.armed, None
                    raise exc
        logging.getLogger().addHandler(Raising())
        logging.getLogger().setLevel(logging.DEBUG)
        import vevorav_eduzid as vz
        body = b'{"a": "' + b"x" * 300 + b'"}'
        vz.stream_process(body, mime_type="application/json")
        Raising.seen = 0
        vz.stream_process(body, mime_type="application/json")  # the records of a whole run
        results = {"whole": Raising.seen}
        for name, exc, call in [
            ("blocking", KeyboardInterrupt("in a handler"), lambda: vz.stream_process(body, mime_type="application/json")),
            ("filter", ValueError("a filter's mistake"), lambda: vz.process_json(body)),
            ("direct", KeyboardInterrupt("direct call"), lambda: vz.classify_and_decode_content(b"hi", "text/plain")),
        ]:
            Raising.armed, Raising.seen = exc, 0
            try:
                call()
                results[name] = ["returned", "", Raising.seen]
            except BaseException as e:
                results[name] = [type(e).__name__, str(e), Raising.seen]
        Raising.seen = 0
        vz.stream_process(body, mime_type="application/json")  # nothing armed: the module goes on as before
        results["after"] = Raising.seen
        print(json.dumps(results))
    """)
    results = json.loads(out.strip().splitlines()[-1])
    kind, message, seen = results["blocking"]
    assert (kind, message) == ("KeyboardInterrupt", "in a handler")
    assert seen < results["whole"]  # the run stopped at its next interruption point, not after all its records
    assert results["after"] == results["whole"]
    assert results["filter"][:2] == ["ValueError", "a filter's mistake"]
    assert results["direct"][:2] == ["KeyboardInterrupt", "direct call"]


# Documents of many tokens read with debug records wanted, through a handler that takes 0.1 ms over
# each: the records take seconds to go out, and Ctrl-C is raised inside the handler.
SLOW_HANDLER = """
class Slow(logging.Handler):
    def emit(self, r):
        end = time.perf_counter() + 0.0001
        while time.perf_counter() < end:
            pass
logging.getLogger().addHandler(Slow())
logging.getLogger().setLevel(logging.DEBUG)
"""
DEEP = 'body = ("{\\"a\\": " * 3000 + "1" + "}" * 3000).encode()'
LONG_ARRAY = "body = json.dumps(list(range(6000))).encode()"
RECORD_HEAVY = {
    "process_json, deep": (DEEP, "vz.process_json(body)"),
    "stream_process, deep": (DEEP, "vz.stream_process(body, mime_type='application/json')"),
    "process_json, long array": (LONG_ARRAY, "vz.process_json(body)"),
    "stream_process, long array": (LONG_ARRAY, "vz.stream_process(body, mime_type='application/json')"),
}


@pytest.mark.parametrize("name", RECORD_HEAVY)
def test_ctrl_c_inside_a_logging_handler_stops_the_call(tmp_path, name):
    setup, call = RECORD_HEAVY[name]
    result, latency = interrupt(SLOW_HANDLER + f"""
{setup}
start = time.monotonic()
{call}
whole = time.monotonic() - start
print("whole", whole, flush=True)
out = interrupted(lambda: {call})
out["whole"] = whole
vz.process_json(b'["the module works as before"]')
print(json.dumps(out))
""", {"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")}, cwd=tmp_path, share=0.3)
    # The call would have gone on for most of `whole` (seconds) to its end.
    assert latency < min(GENEROUS, result["whole"] / 4), (latency, result["whole"])


# Values of a JSON document, each with a debug record of its own after the tokens are read ("Value of
# length N < min_object_length ..."), through a handler that takes 1 ms over each such record and
# raises Ctrl-C at the first: the call stops within a few of them, not after all.
PER_VALUE_RECORDS = {
    "process_json": "vz.process_json(body)",
    "stream_process": "vz.stream_process(body, mime_type='application/json')",
    "rehash_document": "vz.rehash_document(body, [1, 2], mime_type='application/json')",
}


@pytest.mark.parametrize("name", PER_VALUE_RECORDS)
def test_ctrl_c_at_the_first_per_value_record_stops_the_call(tmp_path, name):
    out = run_python(f"""
        import json, logging, time
        class SlowValues(logging.Handler):
            armed, raised_at = False, None
            def emit(self, r):
                if not r.getMessage().startswith("Value of length"):
                    return
                end = time.perf_counter() + 0.001
                while time.perf_counter() < end:
                    pass
                if SlowValues.armed:
                    SlowValues.armed, SlowValues.raised_at = False, time.monotonic()
                    raise KeyboardInterrupt("in a handler")
        logging.getLogger().addHandler(SlowValues())
        logging.getLogger().setLevel(logging.DEBUG)
        import vevorav_eduzid as vz
        body = json.dumps([f"v{{i}}" for i in range(1500)]).encode()
        start = time.monotonic()
        {PER_VALUE_RECORDS[name]}
        whole = time.monotonic() - start
        SlowValues.armed = True
        try:
            {PER_VALUE_RECORDS[name]}
            latency = None
        except KeyboardInterrupt:
            latency = time.monotonic() - SlowValues.raised_at
        print(json.dumps({{"whole": whole, "latency": latency}}))
    """, {"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")}, cwd=tmp_path)
    result = json.loads(out.strip().splitlines()[-1])
    assert result["latency"] is not None, result
    # The rest of the records would have taken most of `whole` (1.5 s).
    assert result["latency"] < result["whole"] / 4, result


# Ctrl-C raised in a handler at the first record of the workspace, which the first index file of a
# process sets up, before that file is pushed to the store: the call pushes nothing and takes its
# index file back. Files of the same name that an earlier run left stay.
def test_stop_before_the_push_leaves_no_index_file(tmp_path):
    code = """
        import json, logging, os, pathlib
        class Raising(logging.Handler):
            armed = "RAISE" in os.environ
            def emit(self, r):
                records.append(r.getMessage())
                if Raising.armed and r.name.startswith("voroved.dava_workspace"):
                    Raising.armed = False
                    raise KeyboardInterrupt("in a handler")
        records = []
        logging.getLogger().addHandler(Raising())
        logging.getLogger().setLevel(logging.INFO)
        import vevorav_eduzid as vz
        try:
            vz.stream_process(b"Words of a document, long enough to be cut into a few chunks. " * 40)
            raised = None
        except KeyboardInterrupt as e:
            raised = str(e)
        files = sorted(str(p) for p in pathlib.Path(".").rglob("*") if p.is_file())
        print(json.dumps({"raised": raised, "records": records, "files": files}))
    """

    def run(**env):
        out = run_python(code, {"VYR_LOCAL_DATA_DIR": "data", **env}, cwd=tmp_path)
        return json.loads(out.strip().splitlines()[-1])

    stopped = run(RAISE="1")
    assert stopped["raised"] == "in a handler"
    assert not any(r.startswith("Pushed DAVA file to local store") for r in stopped["records"]), stopped["records"]
    assert stopped["files"] == []
    earlier = run()
    assert earlier["raised"] is None and len(earlier["files"]) == 2, earlier["files"]  # the file and its copy
    again = run(RAISE="1")
    assert again["raised"] == "in a handler" and again["files"] == earlier["files"]

"""ingest_and_parse_documents from Python: options, document collection, the result layout, and
concurrent callers."""
import array
import hashlib
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import vevorav_eduzid as vz

ingest = vz.ingest_and_parse_documents
PDF = "application/pdf"
BATCH_KEYS = ["documents", "intersector_enqueue_count", "graph_builder_enqueue_count", "elapsed_ms",
              "full_text_with_titles", "intersector_snapshot", "cypher_statements", "cypher_stats",
              "opensearch_documents", "opensearch_index", "opensearch_doc_count"]


def sha(data):
    return hashlib.sha256(bytes(data)).hexdigest()


def one(item, options=None):
    result = ingest([item], options)
    assert len(result["documents"]) == 1
    return result["documents"][0]


def test_registration_signature_and_doc():
    names = vz.__all__
    assert names[-1] == "ingest_and_parse_documents"
    assert names[-2] == "classify_content_type"
    assert ingest.__text_signature__ == "(documents, options=None)"
    doc = ingest.__doc__
    assert "unified ingest pipeline" in doc
    assert ("The function accepts an iterable of Python dictionaries describing documents.\n"
            "Each dictionary must include a `bytes` entry containing the document payload\n"
            "and a `metadata` entry for downstream routing metadata.\n\n"
            "Options are optional and provide knobs for concurrency, timeouts, and feature\n"
            "toggles. When the doc parser feature is compiled and enabled, the branch emits\n"
            "Neo4j-compatible payloads; otherwise the response marks the doc parser section\n"
            "as `skipped`.") in doc


def test_empty_batch():
    result = ingest([])
    assert list(result) == BATCH_KEYS
    assert isinstance(result["elapsed_ms"], float) and result["elapsed_ms"] >= 0
    del result["elapsed_ms"]
    assert result == {"documents": [], "intersector_enqueue_count": 0, "graph_builder_enqueue_count": 0,
                      "full_text_with_titles": None, "intersector_snapshot": None, "cypher_statements": [],
                      "cypher_stats": None, "opensearch_documents": [], "opensearch_index": "vyr_data_content",
                      "opensearch_doc_count": 0}


def test_document_results_by_outcome():
    meta = {"route": ["a"]}
    result = ingest([
        {"bytes": b"abc", "metadata": meta, "id": "d0"},
        {"bytes": b"%PDF-1.7", "metadata": None, "mime_type": PDF},
        {"bytes": b"{}", "metadata": 3, "mime_type": "application/json", "id": "d2"},
    ])
    skipped, failed, typed = result["documents"]
    assert list(skipped) == ["document_sha256", "document_id", "vesk", "status", "errors", "metadata",
                             "graph_builder_cypher_count", "doc_parser"]
    assert skipped["document_sha256"] == sha(b"abc")
    assert skipped["vesk"] == "vod\u22ca\u22c9document/" + sha(b"abc")
    assert skipped["metadata"] is meta
    assert skipped["status"] == "ok" and skipped["errors"] == []
    assert skipped["doc_parser"] == {
        "status": "skipped",
        "reason": "content classified as lightweight (mime=None); doc_parser only runs on heavyweight content"}
    # A heavyweight document that no parser can read reports the branch's error outcome.
    assert "document_id" not in failed
    assert failed["status"] == "error"
    message = failed["doc_parser"]["message"]
    assert failed["doc_parser"] == {"status": "error", "message": message}
    assert message.startswith("doc_parser ")
    assert failed["errors"] == ["doc_parser failed: " + message]
    assert failed["graph_builder_cypher_count"] == 0
    assert typed["doc_parser"]["reason"].startswith('content classified as lightweight (mime=Some("application/json"))')
    assert result["graph_builder_enqueue_count"] == 0
    assert result["full_text_with_titles"] is None

    disabled = one({"bytes": b"%PDF", "metadata": {}, "mime_type": PDF}, {"doc_parser_enabled": False})
    assert disabled["doc_parser"] is None and disabled["status"] == "ok"
    assert disabled["document_sha256"] == sha(b"%PDF") and "vesk" in disabled


@pytest.mark.parametrize("content", [
    b"\x00\xffbytes", bytearray(b"\x00\xffbytes"), memoryview(b"\x00\xffbytes"),
    memoryview(b"xx\x00\xffbytes")[2:],
    [0, 255, 98, 121, 116, 101, 115], (0, 255, 98, 121, 116, 101, 115), array.array("B", b"\x00\xffbytes"),
])
def test_bytes_like_content(content):
    assert one({"bytes": content, "metadata": {}})["document_sha256"] == sha(b"\x00\xffbytes")


def test_strided_and_non_byte_views():
    assert one({"bytes": memoryview(b"a-b-c")[::2], "metadata": {}})["document_sha256"] == sha(b"abc")
    # Items above 255 are refused, even though the raw buffer would read.
    for bad in ["text", [1, 256], memoryview(array.array("H", [300])), 12, None, [b"a"]]:
        with pytest.raises(TypeError, match=r"^'bytes' field must be bytes-like \(bytes or memoryview\)$"):
            one({"bytes": bad, "metadata": {}})


def test_large_bytearray_and_bytes_are_copied_whole():
    big = bytearray(os.urandom(3 << 20))
    docs = ingest([{"bytes": big, "metadata": 0}, {"bytes": bytes(big), "metadata": 1}])["documents"]
    assert docs[0]["document_sha256"] == docs[1]["document_sha256"] == sha(big)
    big.extend(b"still resizable")  # no buffer export outlives the call


@pytest.mark.parametrize("documents, exc, text", [
    (None, TypeError, "documents must be an iterable"),
    (5, TypeError, "documents must be an iterable"),
    ({"bytes": b"", "metadata": {}}, TypeError, "each document must be a dict with keys: bytes, metadata"),
    ([[("bytes", b"")]], TypeError, "each document must be a dict with keys: bytes, metadata"),
    ([{}], ValueError, "document missing 'bytes' field"),
    ([{"bytes": b""}], ValueError, "document missing 'metadata' field"),
    ([{"bytes": b"", "metadata": {}, "id": None}], TypeError,
     "'NoneType' object cannot be converted to 'PyString'"),
    ([{"bytes": b"", "metadata": {}, "id": 7}], TypeError, "'int' object cannot be converted to 'PyString'"),
    ([{"bytes": b"", "metadata": {}, "mime_type": b"x"}], TypeError,
     "'bytes' object cannot be converted to 'PyString'"),
    ([{"bytes": b"", "metadata": {}}, 1], TypeError, "each document must be a dict with keys: bytes, metadata"),
])
def test_document_errors(documents, exc, text):
    with pytest.raises(exc) as info:
        ingest(documents)
    assert str(info.value) == text


def test_only_top_level_keys_count_and_subclass_lookup_is_plain():
    class Odd(dict):
        def __getitem__(self, key):
            raise AssertionError("own lookup called")

    item = Odd(bytes=b"x", metadata={"id": "inner", "mime_type": PDF}, mime_type=None, extra=1)
    d = one(item)
    assert "document_id" not in d and d["doc_parser"]["status"] == "skipped"
    assert d["metadata"] == {"id": "inner", "mime_type": PDF}


def test_generator_consumed_once_and_its_error_surfaces():
    seen = []

    def gen():
        for i in range(3):
            seen.append(i)
            yield {"bytes": bytes([i]), "metadata": i}

    g = gen()
    result = ingest(g)
    assert [d["metadata"] for d in result["documents"]] == [0, 1, 2]
    assert ingest(g)["documents"] == [] and seen == [0, 1, 2]

    def failing():
        yield {"bytes": b"", "metadata": None}
        raise KeyError("gone")

    with pytest.raises(RuntimeError) as info:
        ingest(failing())
    assert str(info.value) == "iter error: KeyError: 'gone'"


def test_argument_binding():
    cases = [
        (lambda: ingest(), "ingest_and_parse_documents() missing 1 required positional argument: 'documents'"),
        (lambda: ingest([], None, 1), "ingest_and_parse_documents() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: ingest([], bogus=1), "ingest_and_parse_documents() got an unexpected keyword argument 'bogus'"),
        (lambda: ingest([], options=[]), "argument 'options': 'list' object cannot be converted to 'PyDict'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text
    assert ingest(documents=[], options=None)["documents"] == []

    class Options(dict):
        pass

    assert one({"bytes": b"%PDF", "metadata": 0, "mime_type": PDF},
               Options(doc_parser_enabled=False))["doc_parser"] is None


class FakeNumpyBool:
    """Stands in for NumPy's boolean scalar: only its type's name and module count."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


@pytest.mark.parametrize("type_name", ["bool_", "bool"])
def test_numpy_booleans_by_type(type_name):
    numpy_loaded = "numpy" in sys.modules
    cls = type(type_name, (FakeNumpyBool,), {"__module__": "numpy"})
    pdf = {"bytes": b"%PDF", "metadata": 0, "mime_type": PDF}
    assert one(pdf, {"doc_parser_enabled": cls(False)})["doc_parser"] is None
    assert one(pdf, {"doc_parser_enabled": cls(True)})["status"] == "error"
    other = type(type_name, (FakeNumpyBool,), {"__module__": "elsewhere"})
    with pytest.raises(TypeError, match=f"^'{type_name}' object cannot be converted to 'PyBool'$"):
        one(pdf, {"doc_parser_enabled": other(False)})
    assert ("numpy" in sys.modules) == numpy_loaded


@pytest.mark.parametrize("options, exc, text", [
    ({"doc_parser_enabled": 1}, TypeError, "'int' object cannot be converted to 'PyBool'"),
    ({"doc_parser_enabled": None}, TypeError, "'NoneType' object cannot be converted to 'PyBool'"),
    ({"chunk_per_region": "yes"}, TypeError, "'str' object cannot be converted to 'PyBool'"),
    ({"timeout_ms": None}, TypeError, None),
    ({"timeout_ms": 1.5}, TypeError, None),
    ({"timeout_ms": -1}, OverflowError, None),
    ({"max_concurrency": 2 ** 64}, OverflowError, None),
    ({"max_concurrency": 0}, ValueError, "max_concurrency must be greater than zero"),
    ({"max_concurrency": False}, ValueError, "max_concurrency must be greater than zero"),
    ({"max_concurrency": 2 ** 61}, ValueError, "max_concurrency must not exceed 2305843009213693951"),
    ({"doc_parser_profile": 3}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ({"api_user": b"u"}, TypeError, "'bytes' object cannot be converted to 'PyString'"),
    ({"ontology_paths": "one.jsonld"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"ontology_paths": 5}, TypeError, "'int' object cannot be converted to 'Sequence'"),
    ({"ontology_paths": ["a", 1]}, TypeError, "'int' object cannot be converted to 'PyString'"),
    # The first failing key, in the table's order, is the one reported.
    ({"use_parser_sdk": 1, "doc_parser_enabled": "x"}, TypeError, "'str' object cannot be converted to 'PyBool'"),
])
def test_option_errors(options, exc, text):
    with pytest.raises(exc) as info:
        ingest([], options)
    if text is not None:
        assert str(info.value) == text


def test_accepted_options():
    big = 2 ** 61 - 1
    options = {"doc_parser_enabled": True, "doc_parser_profile": "", "timeout_ms": 0, "max_concurrency": big,
               "statistics_only": True, "graph_builder_queue": None, "direction": "", "api_user": "",
               "ontology_paths": [], "ontology_enabled": False, "use_parser_sdk": True, "unknown": object()}
    assert len(ingest([{"bytes": b"x", "metadata": i} for i in range(3)], options)["documents"]) == 3
    assert ingest([], {"max_concurrency": True, "ontology_paths": ("a",)})["documents"] == []


def test_identical_bytes_identical_digests_and_input_order():
    docs = [{"bytes": b"same", "metadata": i} for i in range(20)] + [{"bytes": os.urandom(1 << 20), "metadata": 20}]
    docs.reverse()
    result = ingest(docs, {"max_concurrency": 3})["documents"]
    assert [d["metadata"] for d in result] == list(range(20, -1, -1))
    assert len({(d["document_sha256"], d["vesk"]) for d in result[1:]}) == 1


def test_concurrent_callers():
    errors = []

    def worker(n):
        try:
            for _ in range(5):
                payloads = [os.urandom(n + i) for i in range(30)]
                out = ingest([{"bytes": p, "metadata": i} for i, p in enumerate(payloads)], {"max_concurrency": 4})
                assert [d["document_sha256"] for d in out["documents"]] == [sha(p) for p in payloads]
                assert [d["metadata"] for d in out["documents"]] == list(range(30))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(100 * k,)) for k in range(1, 7)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


LOG_SCRIPT = """
import logging, sys
class H(logging.Handler):
    def emit(self, r):
        print("LOG %s %s %s" % (r.levelname, r.name, r.getMessage()), flush=True)
root = logging.getLogger(); root.setLevel(logging.DEBUG); root.addHandler(H())
import vevorav_eduzid as vz
vz.ingest_and_parse_documents([])
vz.ingest_and_parse_documents([], None)
vz.ingest_and_parse_documents([], {})
vz.ingest_and_parse_documents([], {"timeout_ms": 1500, "doc_parser_profile": "docling", "max_concurrency": 2,
                                   "export_intersector_path": "/x", "doc_parser_enabled": False})
vz.ingest_and_parse_documents([{"bytes": b"a", "metadata": 0}, {"bytes": b"b", "metadata": 1, "id": "B"}],
                              {"timeout_ms": 0})
"""


def test_log_lines_of_a_call():
    env = {k: v for k, v in os.environ.items() if not k.startswith("VYR_")}
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(LOG_SCRIPT)], capture_output=True, text=True,
                          timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    logs = [line[4:] for line in proc.stdout.splitlines() if line.startswith("LOG ")]
    parsed = [line for line in logs if "Options parsed:" in line]
    default = ("DEBUG voroved.unified_ingest.doc_parser Options parsed: doc_parser_enabled=true, max_concurrency=4, "
               "timeout=60s, doc_parser_profile=None, export_path=None")
    assert parsed[:3] == [default] * 3
    assert parsed[3].endswith("doc_parser_enabled=false, max_concurrency=2, timeout=1.5s, "
                              'doc_parser_profile=Some("docling"), export_path=Some("/x")')
    assert "timeout=1ms" in parsed[4]
    for line in [
        "INFO voroved.unified_ingest ingest_and_parse_documents: options => doc_parser_enabled=true, "
        "max_concurrency=4, timeout=1ms",
        "DEBUG voroved.unified_ingest.doc_parser Collected 2 document(s) - indices: [0, 1]",
        "INFO voroved.unified_ingest orchestrate_documents: no documents to process",
        "INFO voroved.unified_ingest orchestrate_documents: scheduling 2 document(s) with max_concurrency=4",
        'INFO voroved.unified_ingest process_single_document: begin index=1 (provided_id=Some("B"))',
        "INFO voroved.unified_ingest process_single_document: doc_parser outcome (index=0) -> skipped",
        "DEBUG voroved.unified_ingest.doc_parser Reacquired GIL for result assembly",
    ]:
        assert line in logs, line
    assert any(line.startswith("DEBUG voroved.event_mapper Generated VESK: host=vod, bucket=, object=") for line in logs)


def test_real_numpy_booleans():
    np = pytest.importorskip("numpy")
    pdf = {"bytes": b"%PDF", "metadata": 0, "mime_type": PDF}
    assert one(pdf, {"doc_parser_enabled": np.bool_(False)})["doc_parser"] is None
    assert one(pdf, {"doc_parser_enabled": np.array([True])[0]})["status"] == "error"
    with pytest.raises(TypeError, match="cannot be converted to 'PyBool'"):
        one(pdf, {"doc_parser_enabled": np.int64(1)})


GIL_SCRIPT = """
import os, threading, time
import vevorav_eduzid as vz

docs = [{"bytes": os.urandom(8 << 20), "metadata": i} for i in range(8)]
vz.ingest_and_parse_documents([])  # the first call of a process runs Python code once (the loop check)
stamps = []
stop = threading.Event()
started = threading.Event()

def count():
    started.set()
    n = 0
    while not stop.is_set():
        n += 1
        if n % 100 == 0:
            stamps.append(time.perf_counter())

t = threading.Thread(target=count)
t.start()
started.wait()
best = 1.0
for _ in range(3):
    begin = time.perf_counter()
    vz.ingest_and_parse_documents(docs, {"max_concurrency": 1, "doc_parser_enabled": False})
    end = time.perf_counter()
    times = [begin] + [s for s in stamps if begin < s < end] + [end]
    longest_gap = max(b - a for a, b in zip(times, times[1:]))
    best = min(best, longest_gap / (end - begin))
stop.set()
t.join()
print(best)
"""


def test_other_threads_run_while_a_batch_runs():
    # A Python thread notes the time every 100 increments of a loop. While the batch runs with the
    # interpreter lock released, it keeps noting times all through the call; were the lock held
    # for the batch, the longest pause between its notes would span most of the call. In a fresh
    # interpreter without logging set up, so that no log handler runs Python code during the call.
    proc = subprocess.run([sys.executable, "-c", GIL_SCRIPT], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert float(proc.stdout) < 0.3



GC_SCRIPT = """
import gc, logging, sys
import vevorav_eduzid as vz

docs = [{"bytes": bytes([i % 256]) * 64, "metadata": {"i": i}} for i in range(3000)]
off = {"doc_parser_enabled": False}
seen = []
if sys.argv[1] == "logging":
    class H(logging.Handler):
        def emit(self, r):
            if r.getMessage().startswith("Assembling doc["):
                seen.append(gc.isenabled())
    root = logging.getLogger(); root.setLevel(logging.DEBUG); root.addHandler(H())
states = []
for enabled in (True, False, True):
    (gc.enable if enabled else gc.disable)()
    out = vz.ingest_and_parse_documents(docs, off)
    assert [d["metadata"]["i"] for d in out["documents"]] == list(range(3000))
    states.append(gc.isenabled())
print(states, len(seen), all(seen[:3000]), any(seen[3000:6000]), all(seen[6000:]))
"""


@pytest.mark.parametrize("mode, handled", [("quiet", "0"), ("logging", "9000")])
def test_collector_state_is_the_callers(mode, handled):
    # The result of a large batch is built with the collector held off; the caller's setting comes
    # back whichever it was, and Python log handlers that run meanwhile find it as the caller left it.
    proc = subprocess.run([sys.executable, "-c", GC_SCRIPT, mode], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["[True,", "False,", "True]", handled, "True", "False", "True"]

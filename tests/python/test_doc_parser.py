"""The document-parser branch of ingest_and_parse_documents end to end: real PyMuPDF and pdfplumber
on PDFs made here, the Docling and GLiNER stand-ins, JSON-LD ontologies, the time limit and the
batch's concurrency. Runs that need their own environment (stand-ins on the children's path, log
capture, configuration) run the module in a fresh interpreter."""
import hashlib
import json
import os
import stat
import sys
import textwrap
from pathlib import Path

import pytest

import vevorav_eduzid as vz
import slow_docling as slow_docling_package
from subproc import run_python

fitz = pytest.importorskip("fitz")

HERE = Path(__file__).resolve().parent
STANDINS = HERE / "standins"
CHILD_PATH = [STANDINS / "docling", STANDINS / "gliner", STANDINS / "torch"]
MODULE_DIR = Path(vz.__file__).resolve().parent
PDF = "application/pdf"
RESULT_KEYS = ["status", "document_sha256", "document_tree", "document_metadata", "statistics",
               "cypher_statements", "region_hashes", "mime_type"]


def make_pdf(pages):
    doc = fitz.open()
    for lines in pages:
        page = doc.new_page()
        y = 72
        for line in lines:
            page.insert_text((72, y), line)
            y += 20
    return doc.tobytes()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def work_dir():
    return Path(os.environ["VYR_LOCAL_DATA_DIR"]) / "doc_parser_work"


def ingest_one(content, options=None, mime=PDF):
    item = {"bytes": content, "metadata": {"k": 1}}
    if mime is not None:
        item["mime_type"] = mime
    doc = vz.ingest_and_parse_documents([item], options)["documents"][0]
    return doc


@pytest.mark.parametrize("profile", ["pymupdf", "PdfPlumber"])
def test_real_pdf_parsers(profile):
    pdf = make_pdf([["Quarterly report", "Revenue grew in every region."], ["Second page text."]])
    doc = ingest_one(pdf, {"doc_parser_profile": profile})
    assert doc["errors"] == [] and doc["status"] == "ok", doc["errors"]
    result = doc["doc_parser"]
    assert list(result) == RESULT_KEYS
    assert result["status"] == "ok"
    assert result["document_sha256"] == sha(pdf)
    assert result["cypher_statements"] == []
    assert result["region_hashes"][0]["path"] == "/" and result["region_hashes"][0]["class"] == "document"
    assert result["mime_type"] == PDF
    tree = result["document_tree"]
    assert tree["id"] == sha(pdf) and tree["type"] == "document" and tree["schema_version"] == "4.0"
    assert list(tree) == sorted(tree)
    assert tree["metadata"] == result["document_metadata"]
    assert tree["statistics"] == result["statistics"]
    assert result["document_metadata"]["parser_used"] == profile.lower()
    assert result["document_metadata"]["file_type"] == "pdf"
    assert result["document_metadata"]["total_pages"] == 2
    text = tree["full_text_with_titles"]
    for words in ("quarterly report", "revenue grew in every region.", "second page text."):
        assert words in text
    assert result["statistics"]["total_word_count"] >= 10
    assert doc["graph_builder_cypher_count"] == 0

    # The dump stays (private, the tree as returned); the work file and its directory do not.
    wd = work_dir()
    assert stat.S_IMODE(wd.stat().st_mode) == 0o700
    dump = wd / (sha(pdf) + ".json")
    assert stat.S_IMODE(dump.stat().st_mode) == 0o600
    assert json.loads(dump.read_text()) == tree
    assert dump.read_text().startswith('{\n  "children": [')
    assert not [p for p in wd.iterdir() if p.name.startswith("parse-") or p.suffix == ".pdf"]


def test_identical_documents_and_an_unknown_pdf_type():
    pdf = make_pdf([["Same bytes twice"]])
    result = vz.ingest_and_parse_documents(
        [{"bytes": pdf, "metadata": i, "mime_type": PDF} for i in range(2)]
        + [{"bytes": pdf, "metadata": 2, "mime_type": "application/x-unknown"}],
        {"doc_parser_profile": "pymupdf", "max_concurrency": 3})
    docs = result["documents"]
    assert [d["status"] for d in docs] == ["ok", "ok", "ok"], [d["errors"] for d in docs]
    # A MIME type of no known document kind goes on as PDF when the content starts with "%PDF".
    assert docs[2]["doc_parser"]["mime_type"] == "application/x-unknown"
    trees = [d["doc_parser"]["document_tree"] for d in docs]
    assert trees[0] == trees[1] == trees[2]
    assert result["full_text_with_titles"] == trees[0]["full_text_with_titles"]


@pytest.mark.parametrize("item, options, message", [
    ({"bytes": b"%PD", "mime_type": "application/x-thing"}, {},
     "doc_parser: unrecognized MIME type 'application/x-thing'"),
    ({"bytes": b"%PDF-1.7", "mime_type": PDF}, {"doc_parser_profile": "gliner v2"},
     "invalid doc_parser_profile 'gliner v2': Invalid configuration value: parser_type = gliner v2 - Unknown parser type"),
])
def test_refusals(item, options, message):
    doc = vz.ingest_and_parse_documents([{"metadata": 0, **item}], options)["documents"][0]
    assert doc["doc_parser"] == {"status": "error", "message": message}
    assert doc["errors"] == ["doc_parser failed: " + message]


def run_child_env(code, tmp_path, extra_env=None, child_path=CHILD_PATH):
    env = {
        "PYTHONPATH": os.pathsep.join(str(p) for p in [MODULE_DIR, HERE, *child_path]),
        "VYR_LOCAL_DATA_DIR": str(tmp_path / "data"),
    }
    env.update(extra_env or {})
    prelude = textwrap.dedent("""
        import json, logging, sys, time
        records = []
        class Keep(logging.Handler):
            def emit(self, r):
                records.append(f"{r.levelname} {r.name} {r.getMessage()}")
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.DEBUG)
        import fitz
        import vevorav_eduzid as vz
        def ingest(items, options=None):
            return vz.ingest_and_parse_documents(items, options)
        def pdf(*lines):
            doc = fitz.open()
            page = doc.new_page()
            for i, line in enumerate(lines):
                page.insert_text((72, 72 + 20 * i), line)
            return {"bytes": doc.tobytes(), "metadata": 0, "mime_type": "application/pdf"}
    """)
    out = run_python(prelude + textwrap.dedent(code), env=env, unset=("DOCLING_STANDIN_MODE",))
    return json.loads(out.strip().splitlines()[-1])


def test_docling_and_gliner_standins(tmp_path):
    out = run_child_env("""
        item = pdf("# Annual Review", "## Staff", "Alice met Bob in Paris.", "- first", "- second",
                   "| a | b |", "|---|---|", "| 1 | 2 |")
        d = ingest([item])["documents"][0]
        # GLiNER reads its input as text; the requested parser takes the file whatever its type.
        text = {"bytes": b"Alice met Bob in Paris.\\n", "metadata": 0,
                "mime_type": "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}
        g = ingest([text], {"doc_parser_profile": "GLINER_V2"})["documents"][0]
        print(json.dumps([d, g]))
    """, tmp_path)
    docling, gliner = out
    assert docling["errors"] == [], docling["errors"]
    tree = docling["doc_parser"]["document_tree"]
    assert tree["metadata"]["parser_used"] == "docling"
    assert tree["metadata"]["file_type"] == "pdf"
    kinds = json.dumps(tree["children"])
    assert '"type": "title"' in kinds and '"list_item"' in kinds and '"table"' in kinds
    assert gliner["errors"] == [], gliner["errors"]
    gtree = gliner["doc_parser"]["document_tree"]
    assert gtree["metadata"]["parser_used"] == "gliner"
    labels = {(e["text"], e["label"]) for e in gtree["named_entities"]}
    assert ("alice", "person") in labels and ("paris", "location") in labels, labels
    for e in gtree["named_entities"]:
        assert e["content_entity_ids"] and all(int(i, 16) >= 0 for i in e["content_entity_ids"])


ONTOLOGY = {
    "@id": "https://example.org/onto/people", "version": "1.0",
    "entities": [{"@id": "https://example.org/Person", "neo4jLabels": ["Person"],
                  "extractionRules": {"patterns": ["[A-Z][a-z]+ [A-Z][a-z]+"], "keywords": ["director"]}}],
}


def test_ontologies(tmp_path):
    onto = tmp_path / "onto"
    onto.mkdir()
    (onto / "people.jsonld").write_text(json.dumps(ONTOLOGY))
    (onto / "broken.jsonld").write_text("{ not json")
    (onto / "ignored.JSONLD").write_text("{ not json")
    out = run_child_env(f"""
        item = pdf("# Minutes", "Jane Doe was named director of the board.")
        res = {{}}
        for mode in ["lenient", "none", "strict"]:
            del records[:]
            doc = ingest([item], {{"ontology_enabled": True, "ontology_paths": [{str(onto)!r}],
                                   "ontology_validation_mode": mode}})["documents"][0]
            res[mode] = [doc["errors"], [r for r in records if r.split()[1].startswith("document_orchestrator.ontology")
                                                    or "ntolog" in r.split(" ", 2)[2][:40]]]
        del records[:]
        doc = ingest([item], {{"ontology_enabled": False, "ontology_paths": ["x"]}})["documents"][0]
        res["off"] = [doc["errors"], [r for r in records if "ontolog" in r.split()[1] or "ntolog" in r.split(" ", 2)[2][:40]]]
        print(json.dumps(res))
    """, tmp_path)
    for mode in ("lenient", "none"):
        errors, logs = out[mode]
        assert errors == [], errors
        assert f"INFO document_orchestrator.ontology Loaded ontology https://example.org/onto/people from {onto}/people.jsonld" in logs
        assert any(r.startswith(f"ERROR document_orchestrator.ontology Failed to load ontology from {onto}/broken.jsonld: "
                                "Failed to parse JSON-LD: Invalid JSON: ") for r in logs), logs
        assert "INFO document_orchestrator.orchestrator Loaded 1 ontologies" in logs
        assert ("INFO document_orchestrator.orchestrator Ontology extraction: processed 2 elements, found 2 entities"
                in logs), logs
    errors, _ = out["strict"]
    assert len(errors) == 1
    assert errors[0].startswith(
        f"doc_parser failed: doc_parser init failed (no parsers available?): Configuration error: ontology load dir {onto}: "
        "Failed to parse JSON-LD: Invalid JSON: "), errors
    assert out["off"] == [[], []]


@pytest.mark.parametrize("level", ["DEBUG", "INFO", None])
def test_an_ontology_file_name_that_is_not_utf8(tmp_path, level):
    # Loaded or skipped like any other file, its name escaped in the records, at every level and
    # with no handler at all (Python's last resort writes the warnings and errors to stderr).
    good, bad = tmp_path / "good", tmp_path / "bad"
    for d, text in [(good, json.dumps(ONTOLOGY)), (bad, "{ not json")]:
        d.mkdir()
        Path(os.fsdecode(bytes(d) + b"/o\xff.jsonld")).write_text(text)
    setup = ("logging.getLogger().handlers.clear(); logging.getLogger().setLevel(logging.WARNING)"
             if level is None else f"logging.getLogger().setLevel(logging.{level})")
    out = run_child_env(f"""
        import io
        {setup}
        sys.stderr = io.StringIO()
        doc = ingest([pdf("# Minutes", "Jane Doe was named director of the board.")],
                     {{"ontology_enabled": True, "ontology_paths": [{str(good)!r}, {str(bad)!r}]}})["documents"][0]
        print(json.dumps([doc["errors"], records + sys.stderr.getvalue().splitlines()]))
    """, tmp_path)
    errors, logs = out
    assert errors == [], errors
    failed = f"Failed to load ontology from {bad}/o\\xff.jsonld: Failed to parse JSON-LD: Invalid JSON: "
    assert any(r.startswith(("ERROR document_orchestrator.ontology " + failed, failed)) for r in logs), logs
    if level is not None:
        assert (f"INFO document_orchestrator.ontology Loaded ontology https://example.org/onto/people from "
                f"{good}/o\\xff.jsonld") in logs
        assert "INFO document_orchestrator.orchestrator Loaded 1 ontologies" in logs


def slow_docling(tmp_path):
    slow_docling_package.write_package(tmp_path / "slow")
    return [tmp_path / "slow", STANDINS / "gliner", STANDINS / "torch"]


def test_time_limit_ends_the_parse(tmp_path):
    log = tmp_path / "parses.log"
    out = run_child_env("""
        import os
        t = time.monotonic()
        doc = ingest([pdf("# Slow", "body")], {"timeout_ms": 500})["documents"][0]
        took = time.monotonic() - t
        left = ""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                cmdline = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\\0")
            except OSError:
                continue
            # Only this test's parser children: their work file lies in this test's data directory.
            mine = os.environ["VYR_LOCAL_DATA_DIR"].encode()
            if any(arg.endswith(b"docling_runner.py") for arg in cmdline) and any(mine in arg for arg in cmdline):
                left += pid
        print(json.dumps([doc["errors"], took, left, os.listdir(os.environ["VYR_LOCAL_DATA_DIR"] + "/doc_parser_work")]))
    """, tmp_path, {"SLOW_LOG": str(log), "SLOW_SECONDS": "30"}, slow_docling(tmp_path))
    errors, took, left, files = out
    assert errors == ["doc_parser failed: doc_parser timed out after 0.50s"]
    assert took < 10
    assert left == ""  # the parser child did not outlive its document
    assert files == []
    peak, started = slow_docling_package.overlap(log)
    assert started == 1


def test_batch_concurrency_limit(tmp_path):
    log = tmp_path / "parses.log"
    out = run_child_env("""
        items = [pdf(f"# Doc {i}", f"body {i}") for i in range(6)]
        t = time.monotonic()
        docs = ingest(items, {"max_concurrency": 2})["documents"]
        print(json.dumps([[d["errors"] for d in docs], time.monotonic() - t]))
    """, tmp_path, {"SLOW_LOG": str(log), "SLOW_SECONDS": "0.5"}, slow_docling(tmp_path))
    errors, took = out
    assert errors == [[]] * 6
    peak, started = slow_docling_package.overlap(log)
    assert started == 6
    assert peak == 2


@pytest.mark.parametrize("prepare, reason", [
    (lambda wd: (wd.mkdir(), wd.chmod(0o777)), "writable by group or others (mode 0o777)"),
    (lambda wd: (wd.parent.joinpath("elsewhere").mkdir(), wd.symlink_to(wd.parent / "elsewhere")),
     "is a symbolic link"),
])
def test_work_directory_must_be_private(tmp_path, monkeypatch, prepare, reason):
    base = tmp_path / "base"
    base.mkdir()
    prepare(base / "doc_parser_work")
    monkeypatch.setenv("VYR_LOCAL_DATA_DIR", str(base))
    doc = ingest_one(make_pdf([["x"]]), {"doc_parser_profile": "pymupdf"})
    assert doc["errors"] == ["doc_parser raised error: doc_parser work dir error: " + reason]
    assert doc["doc_parser"]["status"] == "error"


def test_a_parser_missing_from_the_childrens_interpreter_is_named_once(tmp_path):
    # The children's python3 (the first on PATH) does not see the packages the caller's does.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    python3 = bin_dir / "python3"
    python3.write_text(f"#!/bin/sh\nexec {sys.executable} -S \"$@\"\n")
    python3.chmod(0o755)
    out = run_child_env("""
        for _ in range(2):
            docs = ingest([pdf("x"), pdf("y")], {"doc_parser_profile": "pymupdf"})["documents"]
        print(json.dumps([[d["errors"] for d in docs], [r for r in records if r.startswith("WARNING")]]))
    """, tmp_path, {"PATH": f"{bin_dir}:/usr/bin:/bin"})
    errors, warnings = out
    assert errors == [["doc_parser failed: doc_parser processing error: Configuration error: Parser PyMuPdf is not "
                       "available"]] * 2
    named = [w for w in warnings if w.startswith("WARNING document_orchestrator.orchestrator")]
    assert named == [f"WARNING document_orchestrator.orchestrator Parser PyMuPdf is not available: python3 ({python3}): "
                     "PyMuPDF not installed: No module named 'fitz'"]


def give_away(d):
    d.mkdir()
    os.chown(d, 65534, 65534)


@pytest.mark.parametrize("prepare, reason", [
    (lambda sd: (sd.mkdir(), sd.chmod(0o777)), "writable by group or others (mode 0o777)"),
    (lambda sd: (sd.parent.joinpath("elsewhere").mkdir(), sd.symlink_to(sd.parent / "elsewhere")),
     "is a symbolic link"),
    pytest.param(give_away, "owned by another user (uid 65534)",
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="giving a directory away needs root")),
])
def test_refused_scripts_directory_is_named_with_its_reason(tmp_path, prepare, reason):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    scripts = tmp / "document_orchestrator_py_0.1.0"
    prepare(scripts)
    out = run_child_env("""
        docs = ingest([pdf("x"), pdf("y")], {"doc_parser_profile": "pymupdf"})["documents"]
        print(json.dumps([[d["errors"] for d in docs], [r for r in records if "python_runner" in r]]))
    """, tmp_path, {"TMPDIR": str(tmp)})
    errors, warnings = out
    cause = f"Failed creating scripts dir {scripts}: {reason}"
    assert errors == [[f"doc_parser failed: doc_parser processing error: Configuration error: Parser PyMuPdf is not "
                       f"available (the parser scripts could not be written: {cause})"]] * 2
    # Once, however many checks were refused.
    assert warnings == ["WARNING document_orchestrator.python_runner The document parsers' scripts could not be "
                        f"written, so no parser can run: {cause}"]

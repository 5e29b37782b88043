"""ingest_and_parse_documents with the document-parser branch:

  fixed    the fixed cost of one document with back-ends whose imports are instant (stand-in
           packages for every parser library on the children's path), and how it splits into
           orchestrator creation (the availability checks), the parse child, and the tree, dump
           and result;
  batch    16 documents whose parse sleeps 1 s, by max_concurrency (1, 2, 4, 8): wall time against
           ceil(16 / c) seconds plus the fixed cost, and the most parses that ran at once;
  pymupdf  a 20-page generated PDF through ingest with the PyMuPDF profile against the runner
           script run directly on the same file (real packages).

    PYTHONPATH=build/python python3 bench/doc_parser_bench.py [fixed|batch|pymupdf ...]

Each part runs in a fresh interpreter with its own data directory. The interpreter the module
finds on PATH is the one running this script (its directory leads PATH), so a version-manager shim
in front of it does not add its own start-up to every child.
"""
import json
import math
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
STANDINS = REPO / "tests" / "python" / "standins"
sys.path.insert(0, str(REPO / "tests" / "python"))
import slow_docling  # noqa: E402
SCRIPTS = REPO / "src" / "documents" / "scripts"

# Packages that import at once: every parser library the check scripts import.
INSTANT = {
    "spacy": '__version__ = "3.0.0+instant"\n',
    "fitz": '__doc__ = "instant"\nVersionBind = "1.0"\n',
    "pdfplumber": '__version__ = "0.0+instant"\n',
    "torch": "",
}

DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
TEXT = b"# Report\n## Summary\nAlice met Bob in Paris.\n- one\n- two\nClosing words.\n"


def instant_packages(root):
    for name, body in INSTANT.items():
        (root / name).mkdir(parents=True)
        (root / name / "__init__.py").write_text(body)
    slow_docling.write_package(root)
    gliner = root / "gliner"
    gliner.mkdir()
    (gliner / "__init__.py").write_text((STANDINS / "gliner" / "gliner" / "__init__.py").read_text())


def run_part(code, child_path=(), extra_env=None):
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ)
        env.pop("HF_HOME", None)
        env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
        env["VYR_LOCAL_DATA_DIR"] = os.path.join(tmp, "data")
        env["PYTHONPATH"] = os.pathsep.join([*os.environ.get("PYTHONPATH", "").split(os.pathsep), *map(str, child_path)])
        env["BENCH_TMP"] = tmp
        env.update(extra_env or {})
        proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
        if proc.returncode != 0:
            raise SystemExit(proc.stderr)
        return json.loads(proc.stdout.strip().splitlines()[-1])


LOGGING = """
logger = logging.getLogger("voroved.unified_ingest.doc_parser")
logger.addHandler(Marks())
logger.setLevel(logging.DEBUG)
logger.propagate = False
"""

PRELUDE = """
import json, logging, os, sys, time
import vevorav_eduzid as vz
marks = []
class Marks(logging.Handler):
    def emit(self, r):
        marks.append((time.perf_counter(), r.getMessage()))
def stamps():
    del marks[:]
def at(prefix):
    return next(t for t, m in marks if m.startswith(prefix))
"""


def fixed():
    with tempfile.TemporaryDirectory() as pk:
        instant_packages(Path(pk))
        item = f'item = {{"bytes": {TEXT!r}, "metadata": 0, "mime_type": {DOCX!r}}}\n'
        out = run_part(PRELUDE + item + textwrap.dedent("""
            vz.ingest_and_parse_documents([item])  # the scripts directory is written once per process
            totals = []
            for _ in range(10):
                t = time.perf_counter()
                doc = vz.ingest_and_parse_documents([item])["documents"][0]
                totals.append(time.perf_counter() - t)
                assert doc["errors"] == [], doc["errors"]
            print(json.dumps(totals))
        """), child_path=[pk])
        splits = run_part(PRELUDE + LOGGING + item + textwrap.dedent("""
            vz.ingest_and_parse_documents([item])
            splits = []
            for _ in range(10):
                stamps()
                t0 = time.perf_counter()
                vz.ingest_and_parse_documents([item])
                t1 = time.perf_counter()
                c0, c1 = at("Creating DocumentOrchestrator"), at("  DocumentOrchestrator created")
                p0, p1 = at(">>> CALLING orchestrator.process_document_tree"), at("<<< RETURN from orchestrator.process_document_tree")
                r1 = at("<<< RETURN from run_doc_parser()")
                splits.append([c1 - c0, p1 - p0, r1 - p1, t1 - t0])
            print(json.dumps(splits))
        """), child_path=[pk])
        out = {"totals": out, "splits": splits}
    totals = sorted(out["totals"])
    med = totals[len(totals) // 2]
    print(f"fixed cost per document (10 calls, logging off): median {med * 1000:.0f} ms, "
          f"best {totals[0] * 1000:.0f} ms, worst {totals[-1] * 1000:.0f} ms")
    cols = list(zip(*out["splits"]))
    names = ["orchestrator creation (8 adapters, checks)", "parse (work file, child, tree, checks)",
             "JSON, dump, result dictionary", "whole call (debug logging on)"]
    for name, col in zip(names, cols):
        col = sorted(col)
        print(f"  {name}: median {col[len(col) // 2] * 1000:.1f} ms")
    return med


def batch(fixed_cost):
    with tempfile.TemporaryDirectory() as pk:
        instant_packages(Path(pk))
        for c in (1, 2, 4, 8):
            log = os.path.join(pk, f"parses-{c}.log")
            out = run_part(PRELUDE + textwrap.dedent(f"""
                items = [{{"bytes": {TEXT!r} + str(i).encode(), "metadata": i, "mime_type": {DOCX!r}}} for i in range(16)]
                vz.ingest_and_parse_documents([items[0]], {{"doc_parser_enabled": False}})
                t = time.perf_counter()
                docs = vz.ingest_and_parse_documents(items, {{"max_concurrency": {c}}})["documents"]
                wall = time.perf_counter() - t
                assert all(d["errors"] == [] for d in docs), [d["errors"] for d in docs]
                print(json.dumps({{"wall": wall}}))
            """), child_path=[pk], extra_env={"SLOW_LOG": log, "SLOW_SECONDS": "1"})
            peak, _ = slow_docling.overlap(log)
            lanes = math.ceil(16 / c)
            once = lanes + fixed_cost          # the fixed cost once
            each = lanes * (1 + fixed_cost)    # every document of a lane pays it
            print(f"16 documents, 1 s parses, max_concurrency {c}: wall {out['wall']:.2f} s; "
                  f"ceil(16/{c}) + fixed = {once:.2f} s ({(out['wall'] / once - 1) * 100:+.1f} %), "
                  f"ceil(16/{c}) x (1 s + fixed) = {each:.2f} s ({(out['wall'] / each - 1) * 100:+.1f} %); "
                  f"at most {peak} parses at once")


def pymupdf():
    out = run_part(PRELUDE + LOGGING + textwrap.dedent(f"""
        import fitz, subprocess, statistics
        doc = fitz.open()
        for p in range(20):
            page = doc.new_page()
            for line in range(40):
                page.insert_text((50, 40 + 18 * line), f"Page {{p}} line {{line}}: the quick brown fox jumps over the lazy dog.")
        pdf = doc.tobytes()
        path = os.path.join(os.environ["BENCH_TMP"], "twenty.pdf")
        open(path, "wb").write(pdf)
        item = {{"bytes": pdf, "metadata": 0, "mime_type": "application/pdf"}}
        opts = {{"doc_parser_profile": "pymupdf"}}
        vz.ingest_and_parse_documents([item], opts)
        whole, parse, direct = [], [], []
        script = os.path.join({str(SCRIPTS)!r}, "pymupdf_runner.py")
        for _ in range(5):
            stamps()
            t = time.perf_counter()
            d = vz.ingest_and_parse_documents([item], opts)["documents"][0]
            whole.append(time.perf_counter() - t)
            assert d["errors"] == [], d["errors"]
            parse.append(at("<<< RETURN from orchestrator.process_document_tree") - at(">>> CALLING orchestrator.process_document_tree"))
            t = time.perf_counter()
            subprocess.run([sys.executable, script, path, "--language", "en", "--extract-tables"],
                           env=dict(os.environ, PYTHONPATH={str(SCRIPTS)!r}), capture_output=True, check=True)
            direct.append(time.perf_counter() - t)
        print(json.dumps([statistics.median(whole), statistics.median(parse), statistics.median(direct)]))
    """))
    whole, parse, direct = out
    print(f"20-page PDF, PyMuPDF: runner script directly {direct * 1000:.0f} ms; through ingest: parse step "
          f"{parse * 1000:.0f} ms ({parse / direct:.2f} x), whole call with orchestrator creation "
          f"{whole * 1000:.0f} ms ({whole / direct:.2f} x) (medians of 5)")


if __name__ == "__main__":
    parts = sys.argv[1:] or ["fixed", "batch", "pymupdf"]
    fixed_cost = None
    if "fixed" in parts or "batch" in parts:
        fixed_cost = fixed()
    if "batch" in parts:
        batch(fixed_cost)
    if "pymupdf" in parts:
        pymupdf()

"""The regions of a parsed document ("region_hashes" of a doc-parser result): paths, classes,
labels, identifiers and fingerprints, within one process and across processes.

Each run is a fresh interpreter (the configuration and the path-hash keys are per process) that
parses a small PDF with the Docling stand-in and prints the doc-parser results of two calls."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
DOCLING = HERE / "standins" / "docling"

# The stand-in reads the PDF's text lines: "## " opens a section, "- " is a list item, "| " rows a
# table, and other lines are paragraphs.
LINES = [
    "# The title line of the document",
    "## The opening section has a heading long enough to be cut when it becomes the region label",
    "The first paragraph of the opening section speaks at length about many things, and so it is "
    "fingerprinted.",
    "- a list item under the opening section that is also long enough to be fingerprinted by the run",
    "| cell one of the table with several words | cell two of the table with even more words |",
    "| cell three of the table with several words | cell four of the table with even more words |",
    "## Short heading",
    "A paragraph of the second section that carries enough words to be cut into its own chunks here.",
]

CHILD = textwrap.dedent("""
    import json, sys
    import vevorav_eduzid as vz
    vz.configure()
    with open(sys.argv[1], "rb") as f:
        pdf = f.read()
    runs = []
    for _ in range(2):
        out = vz.ingest_and_parse_documents([{"bytes": pdf, "metadata": {}, "mime_type": "application/pdf"}],
                                            {"doc_parser_profile": "docling"})
        entry = out["documents"][0]["doc_parser"]
        runs.append({"status": entry["status"], "cypher_statements": entry.get("cypher_statements"),
                     "regions": [list(r.items()) for r in entry.get("region_hashes", [])],
                     "error": entry.get("error")})
    print("RESULT " + json.dumps(runs))
""")


def make_pdf(path, lines):
    import fitz
    doc = fitz.open()
    page = doc.new_page(width=1400)
    for i, line in enumerate(lines):
        page.insert_text((20, 40 + 20 * i), line, fontsize=9)
    doc.save(str(path))


def parse_in_fresh_process(tmp_path, pdf):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VYR_", "QUORL_"))}
    env["VYR_LOCAL_DATA_DIR"] = str(tmp_path / "data")
    env["PYTHONPATH"] = os.pathsep.join([env.get("PYTHONPATH", ""), str(DOCLING)])
    proc = subprocess.run([sys.executable, "-c", CHILD, str(pdf)], env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr + proc.stdout
    line = next(l for l in proc.stdout.splitlines() if l.startswith("RESULT "))
    runs = json.loads(line[len("RESULT "):])
    for run in runs:
        assert run["status"] == "ok", run
        assert run["cypher_statements"] == []
    return [[dict(r) for r in run["regions"]] for run in runs], [[[k for k, _ in r] for r in run["regions"]]
                                                               for run in runs]


@pytest.fixture(scope="module")
def two_processes(tmp_path_factory):
    pdf = tmp_path_factory.mktemp("doc") / "doc.pdf"  # one file: the same digest in both processes
    make_pdf(pdf, LINES)
    return [parse_in_fresh_process(tmp_path_factory.mktemp(f"p{i}"), pdf) for i in range(2)]


def by_path(regions):
    return {r["path"]: r for r in regions}


def test_regions_of_a_sectioned_document(two_processes):
    (first, _), key_orders = two_processes[0]
    regions = by_path(first)
    heading = LINES[1][3:].lower()
    assert regions["/"]["class"] == "document" and "label" not in regions["/"]
    assert regions["/"]["path_hash"] == "0" * 16
    opening = regions["/children/1"]
    assert opening["class"] == "section"
    assert opening["label"] == heading[:57] + "..." and len(opening["label"]) == 60
    assert opening["chunk_hashes"]  # its heading, paragraph and list item
    assert regions["/children/2"]["label"] == "short heading"
    assert regions["/children/2"]["chunk_hashes"]
    table = regions["/children/1/children/2"]
    assert table["class"] == "table" and "label" not in table and table["chunk_hashes"]
    # Paragraphs and list items fold into their section: no region of their own.
    # The title line is a section of its own, too short to be fingerprinted.
    assert set(regions) == {"/", "/children/1", "/children/2", "/children/1/children/2"}
    assert first[0]["path"] == "/"
    for r, keys in zip(first, key_orders[0]):
        assert keys == ["path", "class"] + (["label"] if "label" in r else []) + ["id", "path_hash", "chunk_hashes"]
        assert all(len(r[k]) == 16 and int(r[k], 16) >= 0 for k in ("id", "path_hash"))
        assert all(isinstance(h, int) for h in r["chunk_hashes"])


def test_identifiers_are_stable_within_a_process_and_differ_across_processes(two_processes):
    (a1, a2), _ = two_processes[0]
    (b1, _), _ = two_processes[1]
    assert a1 == a2  # the same regions, identifiers and fingerprints in order
    pa, pb = by_path(a1), by_path(b1)
    assert pa.keys() == pb.keys()
    for path, ra in pa.items():
        rb = pb[path]
        assert (ra["class"], ra.get("label")) == (rb["class"], rb.get("label"))
        assert set(ra["chunk_hashes"]) == set(rb["chunk_hashes"])
        if path == "/":
            assert ra["id"] == rb["id"] and ra["path_hash"] == rb["path_hash"]
        else:
            assert ra["id"] != rb["id"] and ra["path_hash"] != rb["path_hash"]

"""The document parser scripts the module carries, run as child processes the way the module runs
them: the interpreter on the script's path, the scripts directory leading PYTHONPATH, standard
input closed. PyMuPDF, pdfplumber and spaCy are the real packages (spaCy's blank pipeline: no model
is installed); Docling, GLiNER and torch are the stand-ins under standins/."""

import base64
import importlib.util
import io
import json
import os
import subprocess
import sys
import zipfile
from importlib import metadata
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SCRIPTS = HERE.parents[1] / "src" / "documents" / "scripts"
STANDINS = HERE / "standins"
DOCLING = STANDINS / "docling"
GLINER = [STANDINS / "gliner", STANDINS / "torch"]

# The files the module embeds, in the order it writes them.
ASSETS = [
    "spacy_runner.py", "docling_runner.py", "check_spacy.py", "get_spacy_version.py",
    "spacy_ner_text.py", "image_hash_batch.py", "check_docling.py", "get_docling_version.py",
    "check_environment.py", "requirements.txt", "pymupdf_runner.py", "check_pymupdf.py",
    "get_pymupdf_version.py", "pdfplumber_runner.py", "check_pdfplumber.py",
    "get_pdfplumber_version.py", "gliner_runner.py", "check_gliner.py", "get_gliner_version.py",
]


def run(script, *args, path=(), env=None):
    """Runs one script; `path` entries follow the scripts directory on PYTHONPATH."""
    child_env = dict(os.environ)
    child_env.pop("DOCLING_STANDIN_MODE", None)
    child_env["PYTHONPATH"] = os.pathsep.join(str(p) for p in [SCRIPTS, *path])
    child_env.update(env or {})
    return subprocess.run(
        [sys.executable, str(SCRIPTS / script), *(str(a) for a in args)],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, env=child_env, timeout=300,
    )


def ok_json(proc):
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def error_of(proc):
    """The error object a failing script printed on standard error."""
    assert proc.returncode == 1, (proc.returncode, proc.stdout, proc.stderr)
    assert proc.stdout == ""
    err = json.loads(proc.stderr.strip().splitlines()[-1])
    assert err["success"] is False
    return err["error"]


@pytest.fixture
def hide(tmp_path):
    """Returns a PYTHONPATH entry under which the named packages fail to import."""
    def make(*names):
        root = tmp_path / "hidden"
        for name in names:
            (root / name).mkdir(parents=True, exist_ok=True)
            (root / name / "__init__.py").write_text(
                f'raise ImportError("No module named {name!r} (hidden by the test)")\n')
        return root
    return make


def shape(elements):
    """Elements without their running order, which is checked separately."""
    return [{k: v for k, v in e.items() if k != "order"} for e in elements]


# ---------------------------------------------------------------------------------------------
# The assets


def test_every_asset_is_present_and_every_script_compiles():
    for name in ASSETS:
        source = (SCRIPTS / name).read_text(encoding="utf-8")
        if name.endswith(".py"):
            compile(source, name, "exec")
    requirements = (SCRIPTS / "requirements.txt").read_text().splitlines()
    assert [r for r in requirements if r and not r.startswith("#")] == [
        "spacy>=3.4.0", "docling>=2.0.0", "langdetect>=1.0.9", "serde>=0.1.0", "spacy-layout",
        "easyocr>=1.7.0", "Pillow>=9.0.0", "pandas>=1.5.0", "numpy>=1.21.0",
        "presidio-analyzer>=2.2.355", "pytest>=7.0.0", "pytest-asyncio>=0.21.0",
    ]
    assert "# presidio-anonymizer>=2.2.355" in requirements


def test_scripts_leave_no_byte_code_in_their_directory(tmp_path):
    # The runners import their shared helpers from beside them; the directory must stay as the
    # module wrote it.
    md = tmp_path / "a.md"
    md.write_text("# A\n")
    texts = tmp_path / "texts.json"
    texts.write_text('{"texts": []}')
    for args in (("pdfplumber_runner.py", md), ("docling_runner.py", md),
                 ("spacy_ner_text.py", "--input", texts)):
        ok_json(run(*args, env={"PYTHONDONTWRITEBYTECODE": ""}))
    assert not (SCRIPTS / "__pycache__").exists()


# ---------------------------------------------------------------------------------------------
# Availability checks and versions


def test_checks_and_versions_with_the_packages_present():
    for check in ("check_pymupdf.py", "check_pdfplumber.py"):
        assert run(check).stdout.strip() == "ok"
    assert run("check_gliner.py", path=GLINER).stdout.strip() == "ok"

    spacy_report = ok_json(run("check_spacy.py"))
    assert spacy_report["available"] is True and spacy_report["error"] is None
    assert set(spacy_report) == {"available", "spacy_version", "spacy_layout_available",
                                 "models", "error"}
    assert ok_json(run("check_docling.py", path=[DOCLING])) == {
        "available": True, "version": "2.0.0+standin", "error": None}

    versions = {
        "get_pymupdf_version.py": (metadata.version("pymupdf"), ()),
        "get_pdfplumber_version.py": (metadata.version("pdfplumber"), ()),
        "get_spacy_version.py": (f"spaCy {metadata.version('spacy')}", ()),
        "get_docling_version.py": ("2.0.0+standin", [DOCLING]),
        "get_gliner_version.py": ("0.0.0+standin", GLINER),
    }
    for script, (expected, path) in versions.items():
        proc = run(script, path=path)
        assert (proc.returncode, proc.stdout.strip()) == (0, expected), script


def test_checks_and_versions_with_the_packages_missing(hide):
    hidden = hide("fitz", "pdfplumber", "spacy", "docling", "gliner")
    for check in ("check_pymupdf.py", "check_pdfplumber.py"):
        assert run(check, path=[hidden]).returncode == 1, check
    gliner = run("check_gliner.py", path=[hidden])
    assert (gliner.returncode, gliner.stderr.strip()) == (1, "gliner not installed")

    spacy_check = run("check_spacy.py", path=[hidden])
    assert spacy_check.returncode == 1
    report = json.loads(spacy_check.stdout)
    assert report["available"] is False and report["spacy_version"] is None
    assert report["error"].startswith("spaCy not available: No module named 'spacy'")

    docling_check = run("check_docling.py", path=[hidden])
    assert docling_check.returncode == 1
    report = json.loads(docling_check.stdout)
    assert report["available"] is False and report["version"] is None and report["error"]

    # Version scripts answer with a text and status 0, except spaCy's, which fails.
    for script, expected in [("get_pymupdf_version.py", "unknown"),
                             ("get_pdfplumber_version.py", "unknown"),
                             ("get_docling_version.py", "unknown"),
                             ("get_gliner_version.py", "not installed")]:
        proc = run(script, path=[hidden])
        assert (proc.returncode, proc.stdout.strip()) == (0, expected), script
    spacy_version = run("get_spacy_version.py", path=[hidden])
    assert (spacy_version.returncode, spacy_version.stdout.strip()) == (1, "spaCy not available")


@pytest.mark.parametrize("hidden, status, environment, errors", [
    ((), 0, "ok", []),
    (("spacy",), 2, "warning", ["Missing dependency: spacy"]),
])
def test_environment_check(hide, hidden, status, environment, errors):
    proc = run("check_environment.py", path=[hide(*hidden)])
    assert proc.returncode == status
    assert proc.stdout.startswith("{\n  \"environment\"")  # indented by two
    report = json.loads(proc.stdout)
    v = sys.version_info
    assert report == {
        "environment": environment,
        "python_version": f"Python {v.major}.{v.minor}.{v.micro}",
        "dependencies": {"spacy": not hidden, "json": True, "pathlib": True, "argparse": True},
        "errors": errors,
    }


# ---------------------------------------------------------------------------------------------
# The PDF runners


def load_script(name):
    """Imports one of the scripts as a module, leaving no byte-code beside it."""
    spec = importlib.util.spec_from_file_location(name[:-3], SCRIPTS / name)
    module = importlib.util.module_from_spec(spec)
    saved, sys.dont_write_bytecode = sys.dont_write_bytecode, True
    try:
        spec.loader.exec_module(module)
    finally:
        sys.dont_write_bytecode = saved
    return module


def test_list_item_pattern_and_heading_scale():
    runner = load_script("pymupdf_runner.py")
    items = ["\u2022 a", "\u2023 a", "\u25e6 a", "\u2043 a", "\u2219 a", "\u25aa a", "\u25cf a",
             "\u25cb a", "\u25a0 a", "\u25a1 a", "\u2013 a", "\u2014 a", "- a", "\u2010\ta",
             "1. a", "123) a", "a) a", "B. a", "iv. a", "xii) a"]
    not_items = ["1234. a", "ab. a", "\u2022a", "\u00b7 a", "1.a", "IV. a", "* a"]
    assert [bool(runner.LIST_ITEM_RE.match(t)) for t in items + not_items] == \
        [True] * len(items) + [False] * len(not_items)

    # (size, body size, bold) -> level
    for args, level in [((19, 10, False), 1), ((18, 10, False), 1), ((15, 10, False), 2),
                        ((12.5, 10, False), 3), ((12, 10, False), None), ((12, 10, True), 4),
                        ((11, 10, True), 4), ((10, 10, True), 5), ((9.9, 10, True), None),
                        ((10, 0, True), 5), ((30, 0, False), None)]:
        assert runner.heading_level(*args) == level, args


# Written by PyMuPDF in a child, so that this process never loads it.
REPORT_PDF_MAKER = """
import sys
import fitz

doc = fitz.open()
page = doc.new_page()
y = 72

def line(text, size=10, bold=False):
    global y
    page.insert_text((72, y), text, fontsize=size, fontname="hebo" if bold else "helv")
    y += 24

line("Quarterly Report", 19)
line("Summary", bold=True)
line("Revenue grew in every region.")
line("Outlook", 12, bold=True)
line("- first point")
line("2) second point")
line("a. lettered point")
top = y
cells = [["Region", "Sales"], ["North\\nside", "10"], ["South", "20"]]  # a cell of two lines
for r, row in enumerate(cells):
    for c, text in enumerate(row):
        rect = fitz.Rect(72 + c * 120, top + r * 30, 72 + (c + 1) * 120, top + (r + 1) * 30)
        page.draw_rect(rect, color=(0, 0, 0), width=0.5)
        page.insert_text((rect.x0 + 4, rect.y0 + 12), text, fontsize=10, fontname="helv")
# Its box starts a little above the table's bottom edge: the whole line goes with the table.
page.insert_text((72, top + 90 + 7), "Footnote touching the table.", fontsize=10)
page.insert_text((72, top + 140), "After the table.", fontsize=10)

page = doc.new_page()
y = 72
line("Appendix", 15)
line("Closing words.")
doc.save(sys.argv[1])
"""


@pytest.fixture(scope="module")
def report_pdf(tmp_path_factory):
    """Two pages over a 10-point body: a 19-point title, a bold line at body size, a 12-point bold
    line, list items, a ruled 3 x 2 table with a line whose box reaches into it, and on page 2 a
    15-point heading."""
    path = tmp_path_factory.mktemp("pdf") / "report.pdf"
    subprocess.run([sys.executable, "-c", REPORT_PDF_MAKER, str(path)], check=True)
    return path


EXPECTED_REPORT = [
    {"type": "table", "text": "Region\tSales\nNorth side\t10\nSouth\t20", "rows": 2, "columns": 2,
     "data": "Region\tSales\nNorth side\t10\nSouth\t20", "page": 1},
    {"type": "section", "text": "Quarterly Report", "level": 1, "page": 1},
    {"type": "section", "text": "Summary", "level": 5, "page": 1},
    {"type": "paragraph", "text": "Revenue grew in every region.", "page": 1},
    {"type": "section", "text": "Outlook", "level": 4, "page": 1},
    {"type": "list_item", "text": "- first point", "page": 1},
    {"type": "list_item", "text": "2) second point", "page": 1},
    {"type": "list_item", "text": "a. lettered point", "page": 1},
    {"type": "paragraph", "text": "After the table.", "page": 1},
    {"type": "section", "text": "Appendix", "level": 2, "page": 2},
    {"type": "paragraph", "text": "Closing words.", "page": 2},
]


@pytest.mark.parametrize("script, parser", [("pymupdf_runner.py", "pymupdf"),
                                            ("pdfplumber_runner.py", "pdfplumber")])
def test_pdf_runners_find_tables_headings_and_list_items(report_pdf, script, parser):
    out = ok_json(run(script, report_pdf, "--language", "en", "--extract-tables"))
    assert out["metadata"] == {"title": "report", "total_pages": 2, "file_type": ".pdf",
                               "parser": parser, "language": "en"}
    assert out["processing_info"] == {"success": True, "parser": parser, "gpu": False}
    assert shape(out["elements"]) == EXPECTED_REPORT
    assert [e["order"] for e in out["elements"]] == list(range(len(EXPECTED_REPORT)))
    # Every heading is also a section entry, sharing its element's order.
    assert out["sections"] == [
        {"title": e["text"], "level": e["level"], "page": e["page"], "order": e["order"]}
        for e in out["elements"] if e["type"] == "section"
    ]


def test_pymupdf_runner_reads_word_files(tmp_path):
    path = tmp_path / "letter.docx"
    rels = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.'
            'openxmlformats.org/package/2006/relationships">{}</Relationships>')
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml", (
            '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org'
            '/package/2006/content-types"><Default Extension="rels" ContentType="application/'
            'vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType='
            '"application/xml"/><Override PartName="/word/document.xml" ContentType="application/'
            'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>'))
        z.writestr("_rels/.rels", rels.format(
            '<Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
            'relationships/officeDocument" Target="word/document.xml"/>'))
        z.writestr("word/_rels/document.xml.rels", rels.format(""))
        z.writestr("word/document.xml", (
            '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.'
            'openxmlformats.org/wordprocessingml/2006/main"><w:body>'
            '<w:p><w:r><w:t>Dear reader,</w:t></w:r></w:p>'
            '<w:p><w:r><w:t>1. the first thing</w:t></w:r></w:p>'
            '</w:body></w:document>'))
    out = ok_json(run("pymupdf_runner.py", path))
    assert out["metadata"]["file_type"] == ".docx"
    assert shape(out["elements"]) == [
        {"type": "paragraph", "text": "Dear reader,", "page": 1},
        {"type": "list_item", "text": "1. the first thing", "page": 1},
    ]


def test_pymupdf_runner_keeps_import_notices_out_of_the_json(tmp_path, report_pdf):
    noisy = tmp_path / "noisy"
    (noisy / "fitz").mkdir(parents=True)
    (noisy / "fitz" / "__init__.py").write_text(
        "print('a notice from the package')\n"
        "import sys\n"
        f"sys.path.remove({str(noisy)!r})\n"
        "del sys.modules['fitz']\n"
        "import fitz as _real\n"
        "sys.modules['fitz'] = _real\n"
        "globals().update(vars(_real))\n")
    out = ok_json(run("pymupdf_runner.py", report_pdf, path=[noisy]))
    assert out["elements"][1]["text"] == "Quarterly Report"


@pytest.mark.parametrize("script, name, expected", [
    ("pymupdf_runner.py", "missing.pdf", "File not found: {path}"),
    ("pymupdf_runner.py", "notes.txt", "Unsupported format: .txt"),
    ("pymupdf_runner.py", "broken.pdf", "PyMuPDF extraction failed: "),
    ("pdfplumber_runner.py", "missing.pdf", "File not found: {path}"),
    ("pdfplumber_runner.py", "letter.docx",
     "Unsupported format for pdfplumber: .docx. Only PDF and Markdown are supported."),
    ("pdfplumber_runner.py", "broken.pdf", "pdfplumber extraction failed: "),
    ("spacy_runner.py", "missing.txt", "File not found: {path}"),
    ("docling_runner.py", "missing.md", "File not found: {path}"),
    ("docling_runner.py", "report.PDF",
     "Docling conversion failed or API not recognized. Ensure 'docling' is installed and "
     "compatible."),
])
def test_runner_failures_are_json_on_stderr_with_status_1(tmp_path, script, name, expected):
    path = tmp_path / name
    if not name.startswith("missing"):
        path.write_bytes(b"%PDF-1.4 not really a PDF" if "broken" in name else b"x")
    error = error_of(run(script, path))
    expected = expected.format(path=path)
    assert error.startswith(expected) if expected.endswith(": ") else error == expected


def test_runners_report_a_missing_package(tmp_path, hide, report_pdf):
    hidden = hide("fitz", "pdfplumber")
    assert error_of(run("pdfplumber_runner.py", report_pdf, path=[hidden])) == \
        "pdfplumber is not installed. pip install pdfplumber"
    assert error_of(run("pymupdf_runner.py", report_pdf, path=[hidden])).startswith(
        "PyMuPDF extraction failed: No module named 'fitz'")
    # Markdown needs neither package.
    md = tmp_path / "n.md"
    md.write_text("text\n")
    for script in ("pymupdf_runner.py", "pdfplumber_runner.py"):
        assert shape(ok_json(run(script, md, path=[hidden]))["elements"]) == [
            {"type": "paragraph", "text": "text", "page": 1}]


# ---------------------------------------------------------------------------------------------
# Markdown: one conversion shared by the PyMuPDF, pdfplumber and Docling runners (the last one when
# Docling is missing or fails)

MARKDOWN_CASES = {
    "heading_and_paragraph": (
        "# Title\n\nFirst line\n  second line  \n",
        [{"type": "section", "text": "Title", "level": 1},
         {"type": "paragraph", "text": "First line second line"}]),
    "heading_levels": (
        "####### Deep\n###\n#NoSpace\n",
        [{"type": "section", "text": "Deep", "level": 6},
         {"type": "section", "text": "{name}", "level": 3},
         {"type": "section", "text": "NoSpace", "level": 1}]),
    "table_after_buffered_paragraph": (
        "before\n| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 |\nafter\n",
        [{"type": "table", "text": "a\tb\n1\t2\n3", "rows": 2, "columns": 2,
          "data": "a\tb\n1\t2\n3"},
         {"type": "paragraph", "text": "before after"}]),
    "one_cell_table_and_spaced_separator": (
        "| x |\n| --- |\n| 1 |\n\n| a | b |\n| --- | --- |\n",
        [{"type": "table", "text": "x\n1", "rows": 1, "columns": 1, "data": "x\n1"},
         {"type": "paragraph", "text": "| a | b | | --- | --- |"}]),
    "list_items": (
        "intro\n1.\tword\n- dash item\n  - indented dash\n\tcontinued\n* star\n+ plus\n"
        "12) two words\n-not an item\n",
        [{"type": "paragraph", "text": "intro"},
         {"type": "list_item", "text": "word"},
         {"type": "list_item", "text": "dash item - indented dash continued"},
         {"type": "list_item", "text": "star"},
         {"type": "list_item", "text": "plus"},
         {"type": "list_item", "text": "two words"},
         {"type": "paragraph", "text": "-not an item"}]),
}


@pytest.mark.parametrize("case", sorted(MARKDOWN_CASES))
@pytest.mark.parametrize("script", ["pymupdf_runner.py", "pdfplumber_runner.py",
                                    "docling_runner.py"])
def test_markdown_structure(tmp_path, case, script):
    text, expected = MARKDOWN_CASES[case]
    path = tmp_path / f"{case}.md"
    path.write_text(text)
    out = ok_json(run(script, path))
    expected = [dict(e, page=1, text=e["text"].format(name=path.name)) for e in expected]
    assert shape(out["elements"]) == expected
    assert [e["order"] for e in out["elements"]] == list(range(len(expected)))
    assert out["metadata"]["total_pages"] == 1 and out["metadata"]["file_type"] == ".md"
    if script == "docling_runner.py":
        assert out["sections"] == []
    else:
        assert out["sections"] == [
            {"title": e["text"], "level": e["level"], "page": 1, "order": e["order"]}
            for e in out["elements"] if e["type"] == "section"]


# ---------------------------------------------------------------------------------------------
# Docling


DOCLING_SOURCE = (
    "# Annual Report\n## Intro\n######## Very deep\n#\nBody text.\n   \n¶ Labelled paragraph\n"
    "| Region | Sales |\n|---|---|\n| North | 10 |\n- an item\n```\nx = 1\n```\n$$ E = mc^2 $$\n"
    "> A caption\n"
)
DOCLING_TABLE = "| Region | Sales |\n|---|---|\n| North | 10 |"


@pytest.mark.parametrize("mode", ["", "old-table-api"])
def test_docling_runner_walks_the_document_tree(tmp_path, mode):
    path = tmp_path / "annual.md"
    path.write_text(DOCLING_SOURCE)
    out = ok_json(run("docling_runner.py", path, "--language", "fr", "--gpu", "--device", "cuda",
                      "--extract-tables", path=[DOCLING], env={"DOCLING_STANDIN_MODE": mode}))
    assert shape(out["elements"]) == [
        {"type": "section", "text": "Annual Report", "level": 1, "page": 1},
        {"type": "section", "text": "Intro", "level": 1, "page": 1},
        {"type": "section", "text": "Very deep", "level": 6, "page": 1},
        {"type": "section", "text": "", "level": 1, "page": 1},
        {"type": "paragraph", "text": "Body text.", "page": 1},
        {"type": "paragraph", "text": "Labelled paragraph", "page": 1},
        {"type": "table", "text": DOCLING_TABLE, "rows": 2, "columns": 2, "data": DOCLING_TABLE,
         "page": 1},
        {"type": "list_item", "text": "an item", "page": 1},
        {"type": "code", "text": "x = 1", "page": 1},
        {"type": "formula", "text": "E = mc^2", "page": 1},
    ]
    assert [e["order"] for e in out["elements"]] == list(range(10))
    assert out["metadata"] == {"title": "annual", "total_pages": 1, "file_type": ".md",
                               "parser": "docling", "language": "fr"}
    assert out["sections"] == []
    assert out["processing_info"] == {"success": True, "parser": "docling", "gpu": True,
                                      "device": "cuda", "extract_tables": True,
                                      "extract_images": False}


def test_docling_runner_on_a_pdf(report_pdf):
    # Through the tree, and through the Markdown export when the tree cannot be walked.
    tree = ok_json(run("docling_runner.py", report_pdf, path=[DOCLING]))
    assert tree["elements"][0] == {"type": "section", "text": "Quarterly Report", "level": 1,
                                   "page": 1, "order": 0}
    assert {"type": "paragraph", "text": "Closing words.", "page": 1} in shape(tree["elements"])
    assert tree["processing_info"]["device"] is None and tree["processing_info"]["gpu"] is False

    exported = ok_json(run("docling_runner.py", report_pdf, path=[DOCLING],
                           env={"DOCLING_STANDIN_MODE": "markdown"}))
    assert exported["elements"][0]["text"] == "Quarterly Report"
    assert {"type": "list_item", "text": "first point", "page": 1} in shape(exported["elements"])
    assert exported["elements"][-1]["text"].endswith("Appendix Closing words.")

    failing = run("docling_runner.py", report_pdf, path=[DOCLING],
                  env={"DOCLING_STANDIN_MODE": "broken"})
    assert error_of(failing).startswith("Docling conversion failed")


def test_docling_runner_reads_markdown_itself_when_docling_fails(tmp_path):
    path = tmp_path / "notes.md"
    path.write_text("# Notes\nplain\n")
    out = ok_json(run("docling_runner.py", path, path=[DOCLING],
                      env={"DOCLING_STANDIN_MODE": "broken"}))
    assert shape(out["elements"]) == [
        {"type": "section", "text": "Notes", "level": 1, "page": 1},
        {"type": "paragraph", "text": "plain", "page": 1},
    ]


# ---------------------------------------------------------------------------------------------
# Image hashes


def png(image):
    buf = io.BytesIO()
    image.save(buf, "PNG")
    return base64.b64encode(buf.getvalue()).decode()


@pytest.mark.parametrize("algorithm, expected", [
    ("ahash", ["ffffffffffffffff", "0f0f0f0f0f0f0f0f", "", ""]),
    ("DHASH", ["0000000000000000", "ffffffffffffffff", "", ""]),
    ("phash", ["ffffffffffffffff", "0f0f0f0f0f0f0f0f", "", ""]),  # unknown names mean ahash
])
def test_image_hashes(tmp_path, algorithm, expected):
    from PIL import Image

    white = Image.new("RGB", (32, 32), "white")
    ramp = Image.new("L", (64, 8))
    ramp.putdata([x * 4 for _ in range(8) for x in range(64)])
    request = tmp_path / "request.json"
    request.write_text(json.dumps({
        "images": [png(white), png(ramp), base64.b64encode(b"not an image").decode(), "@@"],
        "algorithm": algorithm,
    }))
    assert ok_json(run("image_hash_batch.py", "--input", request)) == {
        "success": True, "hashes": expected}


def test_image_hash_request_errors(tmp_path):
    empty = tmp_path / "empty.json"
    empty.write_text("{}")
    assert ok_json(run("image_hash_batch.py", "--input", empty)) == {"success": True,
                                                                      "hashes": []}
    for name, content in [("missing.json", None), ("bad.json", "{not json"),
                          ("list.json", "[]"), ("images.json", '{"images": "abc"}')]:
        path = tmp_path / name
        if content is not None:
            path.write_text(content)
        proc = run("image_hash_batch.py", "--input", path)
        assert proc.returncode == 1 and proc.stdout == "", name
        err = json.loads(proc.stderr)
        assert err["success"] is False and err["error"], name


# ---------------------------------------------------------------------------------------------
# spaCy


def test_spacy_runner_annotates_sentences_of_text_files(tmp_path):
    path = tmp_path / "story.TXT"
    path.write_text("Alice went to Paris. She liked it!\n\n")
    out = ok_json(run("spacy_runner.py", path, "--model", "en_core_web_sm", "--pos-tagging",
                      "--lemmatization", "--ner", "--pipeline", "tok2vec,ner"))
    heading = "Document: story.TXT"
    assert out["metadata"] == {"title": "story", "total_pages": 1, "file_type": ".txt",
                               "parser": "spacy_layout", "model": "en_core_web_sm"}
    assert out["sections"] == [{"title": heading, "level": 1, "page": 1, "order": 0}]
    elements = out["elements"]
    assert elements[0] == {"type": "section", "text": heading, "level": 1, "page": 1, "order": 0}
    # No model is installed: the blank pipeline splits sentences and tags nothing.
    assert [(e["type"], e["text"], e["order"]) for e in elements[1:]] == [
        ("paragraph", "Alice went to Paris.", 1), ("paragraph", "She liked it!", 2)]
    assert elements[1]["pos_tags"] == [""] * 5 and elements[1]["lemmas"] == [""] * 5
    assert elements[1]["entities"] == []
    assert out["processing_info"]["features_enabled"] == {
        "pos_tagging": True, "lemmatization": True, "ner": True, "dependency_parsing": False,
        "sentence_segmentation": False, "bounding_boxes": False}

    bare = ok_json(run("spacy_runner.py", path))
    assert bare["elements"][1]["pos_tags"] == [] and bare["elements"][1]["lemmas"] == []


def test_spacy_runner_other_files_and_failures(tmp_path, report_pdf):
    out = ok_json(run("spacy_runner.py", report_pdf))
    assert out["elements"] == [{"type": "section", "text": "Document: report.pdf", "level": 1,
                                "page": 1, "order": 0}]
    unreadable = tmp_path / "folder.txt"
    unreadable.mkdir()
    proc = run("spacy_runner.py", unreadable)
    assert proc.returncode == 1
    err = json.loads(proc.stderr)
    assert err["error"].startswith("SpaCy parsing failed: ")
    assert err["success"] is False and err["file_path"] == str(unreadable)


def test_spacy_ner_text(tmp_path):
    request = tmp_path / "texts.json"
    request.write_text(json.dumps({"texts": ["Alice met Bob.", 42, ""]}))
    assert ok_json(run("spacy_ner_text.py", "--input", request)) == {
        "success": True, "entities": [[], [], []]}

    missing = tmp_path / "missing.json"
    proc = run("spacy_ner_text.py", "--input", missing)
    assert proc.returncode == 1
    assert json.loads(proc.stderr) == {"success": False,
                                       "error": f"Input file not found: {missing}"}
    request.write_text(json.dumps({"texts": "one"}))
    proc = run("spacy_ner_text.py", "--input", request)
    assert proc.returncode == 1
    assert json.loads(proc.stderr)["error"] == "Input JSON must contain a list under key 'texts'"


# ---------------------------------------------------------------------------------------------
# GLiNER

DEFAULT_LABELS = ["person", "organization", "location", "product", "technology", "date", "money",
                  "percentage", "event", "law", "language", "nationality"]


def gliner(path, *args):
    return ok_json(run("gliner_runner.py", path, *args, path=GLINER))


def test_gliner_runner_on_plain_text(tmp_path):
    path = tmp_path / "memo.txt"
    path.write_text("  Alice met Bob at Acme in Paris on 2024-05-01.\n")
    out = gliner(path)
    text = "Alice met Bob at Acme in Paris on 2024-05-01."
    entities = [
        {"text": "Alice", "label": "person", "start": 0, "end": 5, "confidence": 0.95},
        {"text": "Bob", "label": "person", "start": 10, "end": 13, "confidence": 0.9},
        {"text": "Acme", "label": "organization", "start": 17, "end": 21, "confidence": 0.8},
        {"text": "Paris", "label": "location", "start": 25, "end": 30, "confidence": 0.6},
        {"text": "2024-05-01", "label": "date", "start": 34, "end": 44, "confidence": 0.75},
    ]
    assert out["elements"] == [{"text": text, "type": "paragraph", "page": 1,
                                "entities": entities}]
    assert out["entities"] == entities
    meta = out["metadata"]
    assert isinstance(meta.pop("processing_time_ms"), int)
    assert meta == {
        "parser": "gliner-v2", "model": "urchade/gliner_multi-v2.1",
        "labels_used": DEFAULT_LABELS, "threshold": 0.5, "total_entities": 5,
        "entity_label_counts": {"person": 2, "organization": 1, "location": 1, "date": 1},
        "elements_processed": 1, "elements_with_entities": 1,
    }
    # One line, with the default separators.
    proc = run("gliner_runner.py", path, path=GLINER)
    assert proc.stdout.count("\n") == 1 and '"parser": "gliner-v2", ' in proc.stdout


@pytest.mark.parametrize("labels, ontology, expected", [
    ('["person","organization"]', None, ["person", "organization"]),
    ("person, org,,", None, ["person", "org"]),
    ("[]", None, DEFAULT_LABELS),
    ('{"a": 1}', None, DEFAULT_LABELS),
    ('["person"]', {"entities": [{"rdfs:label": "location"}, {"@id": "x"}, "junk"]},
     ["location"]),
    ('["person"]', {"entities": []}, ["person"]),
])
def test_gliner_runner_label_choice(tmp_path, labels, ontology, expected):
    path = tmp_path / "memo.txt"
    path.write_text("Alice lives in Paris.")
    args = ["--labels", labels]
    if ontology is not None:
        onto = tmp_path / "onto.jsonld"
        onto.write_text(json.dumps(ontology))
        args += ["--ontology-path", onto]
    out = gliner(path, *args)
    assert out["metadata"]["labels_used"] == expected
    assert sorted({e["label"] for e in out["entities"]}) == sorted(
        {"person", "location"} & set(expected))


def test_gliner_runner_on_elements_threshold_and_empty_input(tmp_path):
    path = tmp_path / "elements.json"
    path.write_text(json.dumps({"elements": [
        {"text": "Alice in Paris", "type": "title", "page": 3, "extra": [1]},
        {"text": "   "}, "not an element",
        {"text": "nothing to find", "type": "paragraph"},
    ]}))
    out = gliner(path, "--model", "local/model", "--threshold", "0.7")
    assert out["elements"] == [
        {"text": "Alice in Paris", "type": "title", "page": 3, "extra": [1],
         "entities": [{"text": "Alice", "label": "person", "start": 0, "end": 5,
                       "confidence": 0.95}]},
        {"text": "nothing to find", "type": "paragraph"},
    ]
    assert out["metadata"]["model"] == "local/model" and out["metadata"]["threshold"] == 0.7
    assert (out["metadata"]["elements_processed"], out["metadata"]["elements_with_entities"]) == \
        (2, 1)

    # White space only: the empty result, without loading the model (this one cannot load).
    blank = tmp_path / "blank.txt"
    blank.write_text(" \n\t ")
    assert gliner(blank, "--model", "missing/model") == {
        "metadata": {"parser": "gliner-v2", "model": "missing/model",
                     "labels_used": DEFAULT_LABELS, "threshold": 0.5, "total_entities": 0,
                     "entity_label_counts": {}, "elements_processed": 0,
                     "elements_with_entities": 0, "processing_time_ms": 0},
        "elements": [], "entities": []}


def test_gliner_runner_failures(tmp_path, report_pdf):
    text = tmp_path / "memo.txt"
    text.write_text("Alice")
    bad_ontology = tmp_path / "onto.jsonld"
    bad_ontology.write_text("{")
    for args, path in [
        ((report_pdf,), GLINER),                                   # not UTF-8 text
        ((text, "--model", "missing/model"), GLINER),              # the model cannot load
        ((text, "--ontology-path", tmp_path / "none.jsonld"), GLINER),
        ((text, "--ontology-path", bad_ontology), GLINER),
        ((text,), [STANDINS / "gliner"]),                          # torch missing
    ]:
        proc = run("gliner_runner.py", *args, path=path)
        assert proc.returncode != 0 and proc.stdout == "", args
        assert "Traceback" in proc.stderr

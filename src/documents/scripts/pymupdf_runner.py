#!/usr/bin/env python3
"""Document structure extraction with PyMuPDF.

Usage: pymupdf_runner.py FILE [--language L] [--extract-tables] [--extract-images]

Reads a PDF (or another page format PyMuPDF opens: DOCX, DOC, EPUB, XPS) or a Markdown file and
prints its structure as JSON on standard output: "metadata", "elements" in reading order,
"sections" and "processing_info". Tables are always extracted, images never; the two switches are
accepted for compatibility. Failures print {"error": ..., "success": false} on standard error and
exit with status 1.

The Markdown conversion, the list-item pattern, the heading scale and the element collector below
are shared with the pdfplumber and Docling runners, which import them from this file.
"""

import argparse
import contextlib
import io
import json
import re
import sys
from pathlib import Path

PAGE_SUFFIXES = (".pdf", ".docx", ".doc", ".epub", ".xps")
DEFAULT_BODY_SIZE = 12.0

# A list item starts with a bullet, a number, a single letter or a roman numeral, then white space.
LIST_ITEM_RE = re.compile(
    "^(?:[\u2022\u2023\u25e6\u2043\u2219\u25aa\u25cf\u25cb\u25a0\u25a1\u2013\u2014\\-\u2010]\\s"
    r"|\d{1,3}[.)]\s"
    r"|[A-Za-z][.)]\s"
    r"|[ivxlcdm]+[.)]\s)"
)
MD_NUMBERED_RE = re.compile(r"^\d+[.)]\s")


def fail(message):
    """Print the error object on standard error and end with status 1."""
    print(json.dumps({"error": message, "success": False}), file=sys.stderr)
    sys.exit(1)


def median(values, default):
    """The element at index len/2 of the sorted values (the upper median), or the default."""
    if not values:
        return default
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def heading_level(size, body_size, bold):
    """Heading level 1-5 of text of this size over the body size, or None for body text."""
    ratio = size / body_size if body_size > 0 else 1.0
    if ratio >= 1.8:
        return 1
    if ratio >= 1.5:
        return 2
    if ratio >= 1.25:
        return 3
    if ratio >= 1.1 and bold:
        return 4
    if bold and ratio >= 1.0:
        return 5
    return None


def table_text(rows):
    """Cells joined by tabs, rows by line breaks; tabs and line breaks inside a cell become spaces."""
    return "\n".join(
        "\t".join(
            "" if cell is None else re.sub(r"[\t\r\n]", " ", str(cell)) for cell in row
        )
        for row in rows
    )


class Elements:
    """Collects elements (and, when asked, the section list) with one running order."""

    def __init__(self, with_sections=True):
        self.elements = []
        self.sections = [] if with_sections else None
        self.order = 0

    def _add(self, element):
        element["order"] = self.order
        self.elements.append(element)
        self.order += 1

    def section(self, title, level, page):
        if self.sections is not None:
            self.sections.append({"title": title, "level": level, "page": page, "order": self.order})
        self._add({"type": "section", "text": title, "level": level, "page": page})

    def text(self, kind, text, page):
        self._add({"type": kind, "text": text, "page": page})

    def table(self, rows, page):
        """Emits a table from extracted rows (first row the header); False when there are none."""
        if not rows:
            return False
        text = table_text(rows)
        self._add({
            "type": "table",
            "text": text,
            "rows": len(rows) - 1,
            "columns": max(len(row) for row in rows),
            "data": text,
            "page": page,
        })
        return True

    def line(self, text, level, page):
        """One line of page text: a section when it has a heading level, else a list item or a
        paragraph."""
        if level is not None:
            self.section(text, level, page)
        elif LIST_ITEM_RE.match(text):
            self.text("list_item", text, page)
        else:
            self.text("paragraph", text, page)


def _is_table_separator(line):
    rest = line.strip().replace("|", "").replace(":", "").strip()
    return bool(rest) and set(rest) == {"-"}


def _table_cells(line):
    s = line.strip()
    if s.startswith("|"):
        s = s[1:]
    if s.endswith("|"):
        s = s[:-1]
    return [cell.strip() for cell in s.split("|")]


def markdown_elements(text, file_name, with_sections=True):
    """Headings, pipe tables, list items and paragraphs of Markdown text, all on page 1."""
    out = Elements(with_sections)
    lines = text.splitlines()
    paragraph = []

    def flush():
        joined = " ".join(part.strip() for part in paragraph if part.strip())
        if joined:
            out.text("paragraph", joined, 1)
        paragraph.clear()

    i = 0
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        if line.startswith("#"):
            flush()
            hashes = len(line) - len(line.lstrip("#"))
            title = line[hashes:].strip() or file_name
            out.section(title, min(max(hashes, 1), 6), 1)
            i += 1
        elif (stripped.startswith("|") and "|" in stripped[1:]
              and i + 1 < len(lines) and _is_table_separator(lines[i + 1])):
            # Lines gathered for a paragraph before the table are emitted after it.
            rows = [_table_cells(line)]
            j = i + 2
            while j < len(lines) and lines[j].strip().startswith("|"):
                rows.append(_table_cells(lines[j]))
                j += 1
            out.table(rows, 1)
            i = j
        elif stripped.startswith(("- ", "* ", "+ ")) or MD_NUMBERED_RE.match(stripped):
            flush()
            if MD_NUMBERED_RE.match(stripped):
                parts = [re.split(r"\s+", stripped, maxsplit=1)[1].strip()]
            else:
                parts = [stripped[2:].strip()]
            j = i + 1
            while (j < len(lines) and lines[j].startswith(("  ", "\t"))
                   and not lines[j].strip().startswith("|")):
                parts.append(lines[j].strip())
                j += 1
            item = " ".join(parts).strip()
            if item:
                out.text("list_item", item, 1)
            i = j
        elif stripped:
            paragraph.append(line)
            i += 1
        else:
            flush()
            i += 1
    flush()
    return out


def read_markdown(path):
    try:
        return path.read_text(encoding="utf-8", errors="ignore")
    except Exception as e:  # noqa: BLE001 - every read failure is reported the same way
        fail(f"Failed to read markdown: {e}")


def result(path, parser, language, total_pages, out):
    return {
        "metadata": {
            "title": path.stem,
            "total_pages": total_pages,
            "file_type": path.suffix.lower(),
            "parser": parser,
            "language": language,
        },
        "elements": out.elements,
        "sections": out.sections if out.sections is not None else [],
        "processing_info": {"success": True, "parser": parser, "gpu": False},
    }


def parse_args(description):
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("file_path")
    ap.add_argument("--language", default="en")
    ap.add_argument("--extract-tables", action="store_true")
    ap.add_argument("--extract-images", action="store_true")
    return ap.parse_args()


def import_fitz():
    # PyMuPDF may print notices when it loads; they must not end up in the JSON output.
    with contextlib.redirect_stdout(io.StringIO()):
        import fitz
    return fitz


def _page_blocks(page):
    return page.get_text("dict", flags=0).get("blocks", [])


def _page_body_size(page):
    sizes = []
    for block in _page_blocks(page):
        for line in block.get("lines", []):
            for span in line.get("spans", []):
                stripped = span.get("text", "").strip()
                if stripped:
                    sizes.extend([float(span.get("size", DEFAULT_BODY_SIZE))] * len(stripped))
    return median(sizes, DEFAULT_BODY_SIZE)


def _span_level(span, body_size):
    return heading_level(float(span.get("size", DEFAULT_BODY_SIZE)), body_size,
                         bool(int(span.get("flags", 0)) & 16))


def extract_pages(fitz, path):
    out = Elements()
    with fitz.open(str(path)) as doc:
        body_size = median([_page_body_size(doc[i]) for i in range(min(3, doc.page_count))],
                           DEFAULT_BODY_SIZE)
        for index in range(doc.page_count):
            page = doc[index]
            page_no = index + 1
            table_rects = []
            try:
                tables = list(page.find_tables().tables)
            except Exception:  # noqa: BLE001 - a page whose table finder fails has no tables
                tables = []
            for table in tables:
                if out.table(table.extract(), page_no):
                    table_rects.append(fitz.Rect(table.bbox))

            for block in _page_blocks(page):
                if block.get("type") != 0:
                    continue
                rect = fitz.Rect(block.get("bbox"))
                if any(rect.intersects(t) for t in table_rects):
                    continue
                for line in block.get("lines", []):
                    spans = [s for s in line.get("spans", []) if s.get("text", "").strip()]
                    text = " ".join(s["text"] for s in spans).strip()
                    if not text:
                        continue
                    levels = [lv for lv in (_span_level(s, body_size) for s in spans)
                              if lv is not None]
                    out.line(text, min(levels) if levels else None, page_no)
        return out, doc.page_count


def run(parser, description, page_suffixes, extract, unsupported):
    """The command line of the PDF runners: Markdown is converted here, files with one of
    `page_suffixes` by `extract(path)` (returning the elements and the page count), and any other
    suffix is refused with the text `unsupported(suffix)`."""
    args = parse_args(description)
    path = Path(args.file_path)
    if not path.exists():
        fail(f"File not found: {args.file_path}")

    suffix = path.suffix.lower()
    if suffix == ".md":
        out, pages = markdown_elements(read_markdown(path), path.name), 1
    elif suffix in page_suffixes:
        out, pages = extract(path)
    else:
        fail(unsupported(suffix))

    print(json.dumps(result(path, parser, args.language, pages, out), indent=2))
    sys.exit(0)


def extract(path):
    try:
        return extract_pages(import_fitz(), path)
    except Exception as e:  # noqa: BLE001 - reported as the extraction's failure
        fail(f"PyMuPDF extraction failed: {e}")


if __name__ == "__main__":
    run("pymupdf", "Extract document structure with PyMuPDF", PAGE_SUFFIXES, extract,
        lambda suffix: f"Unsupported format: {suffix}")

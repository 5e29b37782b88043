#!/usr/bin/env python3
"""Document structure extraction with pdfplumber.

Usage: pdfplumber_runner.py FILE [--language L] [--extract-tables] [--extract-images]

Reads a PDF or a Markdown file and prints the same JSON layout as pymupdf_runner.py. PDF text is
rebuilt from the page's characters: characters are grouped into visual lines by their position,
and a line's font size and weight decide whether it is a heading. Failures print
{"error": ..., "success": false} on standard error and exit with status 1.
"""

import sys

# The shared helpers live beside this script; importing them must leave no byte-code behind in the
# scripts directory.
sys.dont_write_bytecode = True

from pymupdf_runner import (  # noqa: E402
    DEFAULT_BODY_SIZE,
    Elements,
    fail,
    heading_level,
    median,
    run,
)

BOLD_MARKERS = ("bold", "black", "heavy")


def _char_size(char, default):
    size = char.get("size")
    return default if size is None else float(size)


def _page_body_size(page):
    sizes = [_char_size(c, DEFAULT_BODY_SIZE) for c in page.chars if c.get("text", "").strip()]
    return median(sizes, DEFAULT_BODY_SIZE)


def _inside(char, box):
    x0, top, x1, bottom = box
    return x0 <= char["x0"] <= x1 and top <= char["top"] <= bottom


def _visual_lines(chars):
    """Characters grouped into lines: sorted by (top / 2 rounded half to even, x0); a run of equal
    rounded tops is one line."""
    keyed = sorted(((round(c["top"] / 2.0), c["x0"], i) for i, c in enumerate(chars)))
    lines, current, key = [], [], None
    for rounded, _, i in keyed:
        if current and rounded != key:
            lines.append(current)
            current = []
        key = rounded
        current.append(chars[i])
    if current:
        lines.append(current)
    return lines


def _line_level(chars, body_size):
    """Heading level of a line from its length-weighted mean size and its bold share."""
    total = weighted = bold = 0
    for c in chars:
        text = c.get("text", "")
        if not text.strip():
            continue
        n = len(text)
        total += n
        weighted += _char_size(c, body_size) * n
        if any(m in str(c.get("fontname", "")).lower() for m in BOLD_MARKERS):
            bold += n
    if total == 0:
        return None
    return heading_level(weighted / total, body_size, bold / total > 0.5)


def extract_pages(pdfplumber, path):
    out = Elements()
    with pdfplumber.open(str(path)) as pdf:
        pages = pdf.pages
        body_size = median([_page_body_size(p) for p in pages[:3]], DEFAULT_BODY_SIZE)
        for index, page in enumerate(pages):
            page_no = index + 1
            boxes = []
            try:
                tables = list(page.find_tables())
            except Exception:  # noqa: BLE001 - a page whose table finder fails has no tables
                tables = []
            for table in tables:
                if out.table(table.extract(), page_no) and getattr(table, "bbox", None):
                    boxes.append(tuple(table.bbox))
            chars = [c for c in page.chars if not any(_inside(c, b) for b in boxes)]
            for line in _visual_lines(chars):
                text = "".join(c.get("text", "") for c in line).strip()
                if text:
                    out.line(text, _line_level(line, body_size), page_no)
        return out, len(pages)


def extract(path):
    try:
        import pdfplumber
    except ImportError:
        fail("pdfplumber is not installed. pip install pdfplumber")
    try:
        return extract_pages(pdfplumber, path)
    except Exception as e:  # noqa: BLE001 - reported as the extraction's failure
        fail(f"pdfplumber extraction failed: {e}")


if __name__ == "__main__":
    run("pdfplumber", "Extract document structure with pdfplumber", (".pdf",), extract,
        lambda suffix: f"Unsupported format for pdfplumber: {suffix}. "
                       "Only PDF and Markdown are supported.")

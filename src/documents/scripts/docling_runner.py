#!/usr/bin/env python3
"""Document conversion with Docling.

Usage: docling_runner.py FILE [--language L] [--ocr-engine E] [--gpu] [--device D]
       [--extract-tables] [--extract-images]

Converts a PDF, Word, HTML, Markdown or PowerPoint file with Docling and prints its elements as
JSON on standard output ("metadata", "elements", "sections" (always empty: headings are elements
of type "section") and "processing_info"). The options are echoed in the output and do not change
the conversion.

The document tree is read item by item when the installed Docling offers it; otherwise Docling's
Markdown export is converted; without Docling a Markdown file is still read directly. Failures
print {"error": ..., "success": false} on standard error and exit with status 1.
"""

import argparse
import contextlib
import json
import sys
from pathlib import Path

# The Markdown conversion is shared with the PDF runners beside this script; importing it must
# leave no byte-code behind in the scripts directory.
sys.dont_write_bytecode = True

from pymupdf_runner import fail, markdown_elements  # noqa: E402

# Docling labels whose text becomes an element of the same type when it is not blank. Body text is
# labelled "text" by Docling and "paragraph" by some of its back-ends: both are paragraphs.
TEXT_LABELS = {
    "paragraph": "paragraph",
    "text": "paragraph",
    "list_item": "list_item",
    "code": "code",
    "formula": "formula",
}


def parse_args():
    ap = argparse.ArgumentParser(description="Convert a document with Docling")
    ap.add_argument("file_path")
    ap.add_argument("--language", default="en")
    ap.add_argument("--ocr-engine", default="easyocr")
    ap.add_argument("--gpu", action="store_true")
    ap.add_argument("--device", default=None)
    ap.add_argument("--extract-tables", action="store_true")
    ap.add_argument("--extract-images", action="store_true")
    return ap.parse_args()


def _document(result):
    return getattr(result, "document", result)


def _label(item):
    label = getattr(item, "label", None)
    return getattr(label, "value", str(label))


def _table_markdown(item, document):
    try:
        return item.export_to_markdown(doc=document)
    except (TypeError, AttributeError):
        pass
    try:
        return item.export_to_markdown()
    except Exception:  # noqa: BLE001 - a table without a Markdown form keeps an empty text
        return ""


def tree_elements(path):
    """Elements from Docling's document tree, or None when it cannot be had."""
    try:
        from docling.document_converter import DocumentConverter

        document = _document(DocumentConverter().convert(str(path)))
        if not hasattr(document, "iterate_items"):
            return None
        elements = []
        for item, level in document.iterate_items():
            label = _label(item)
            text = getattr(item, "text", None) or ""
            if label == "title":
                element = {"type": "section", "text": text, "level": 1}
            elif label == "section_header":
                element = {"type": "section", "text": text, "level": min(max(int(level), 1), 6)}
            elif label == "table":
                md = _table_markdown(item, document)
                data = getattr(item, "data", None)
                element = {
                    "type": "table",
                    "text": md,
                    "rows": getattr(data, "num_rows", None),
                    "columns": getattr(data, "num_cols", None),
                    "data": md,
                }
            elif label in TEXT_LABELS and text.strip():
                element = {"type": TEXT_LABELS[label], "text": text}
            else:
                continue
            element["page"] = 1
            element["order"] = len(elements)
            elements.append(element)
        return elements
    except Exception:  # noqa: BLE001 - no Docling, or one that fails: try the Markdown routes
        return None


def _first_markdown(target, names, *args):
    for name in names:
        fn = getattr(target, name, None)
        if fn is None:
            continue
        text = fn(*args)
        if isinstance(text, str) and text.strip():
            return text
    return None


def docling_markdown(path):
    """Docling's Markdown export of the document, or None."""
    try:
        from docling.document_converter import DocumentConverter

        document = _document(DocumentConverter().convert(str(path)))
        text = _first_markdown(document, ("export_to_markdown", "to_markdown", "as_markdown"))
        if text is not None:
            return text
    except Exception:  # noqa: BLE001
        pass
    try:
        import docling

        return _first_markdown(docling, ("to_markdown", "export_to_markdown"), str(path))
    except Exception:  # noqa: BLE001
        return None


def main():
    args = parse_args()
    path = Path(args.file_path)
    if not path.exists():
        fail(f"File not found: {args.file_path}")

    # Whatever Docling prints while it converts goes to standard error, not into the JSON.
    with contextlib.redirect_stdout(sys.stderr):
        elements = tree_elements(path)
        markdown = docling_markdown(path) if elements is None else None
    if elements is None:
        if markdown is None and path.suffix.lower() == ".md":
            try:
                markdown = path.read_text(encoding="utf-8", errors="ignore")
            except Exception as e:  # noqa: BLE001
                fail(f"Failed to read markdown: {e}")
        if markdown is None:
            fail("Docling conversion failed or API not recognized. "
                 "Ensure 'docling' is installed and compatible.")
        elements = markdown_elements(markdown, path.name, with_sections=False).elements

    output = {
        "metadata": {
            "title": path.stem,
            "total_pages": 1,
            "file_type": path.suffix.lower(),
            "parser": "docling",
            "language": args.language,
        },
        "elements": elements,
        "sections": [],
        "processing_info": {
            "success": True,
            "parser": "docling",
            "gpu": args.gpu,
            "device": args.device,
            "extract_tables": args.extract_tables,
            "extract_images": args.extract_images,
        },
    }
    print(json.dumps(output, indent=2))
    sys.exit(0)


if __name__ == "__main__":
    main()

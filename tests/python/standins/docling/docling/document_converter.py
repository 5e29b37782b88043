"""Test stand-in for Docling's DocumentConverter.

`DocumentConverter().convert(source)` returns a result whose `document` yields (item, level) pairs
from `iterate_items()` and exports Markdown, as Docling does. The tree is built from the source's
lines: Markdown-like text, or the text lines of a PDF read with PyMuPDF.

  "# X"               the title
  "## X", "### X"...  a section header at depth (number of "#") - 1
  "| a | b |" rows    a table (separator rows skipped); its Markdown is the rows as written
  "- X"               a list item
  "```" ... "```"     a code block
  "$$ X $$"           a formula
  "> X"               a caption
  "¶ X"               text labelled "paragraph"
  any other line      text labelled "text" (a line of white space gives a blank text item)

DOCLING_STANDIN_MODE changes the behaviour:
  "markdown"       the document has no iterate_items, only the Markdown export
  "old-table-api"  tables' export_to_markdown takes no `doc` argument
  "broken"         convert raises
"""
import enum
import os
from pathlib import Path


class DocItemLabel(str, enum.Enum):
    TITLE = "title"
    SECTION_HEADER = "section_header"
    TEXT = "text"
    PARAGRAPH = "paragraph"
    LIST_ITEM = "list_item"
    TABLE = "table"
    CODE = "code"
    FORMULA = "formula"
    CAPTION = "caption"


class TextItem:
    def __init__(self, label, text):
        self.label = label
        self.text = text


class TableData:
    def __init__(self, rows):
        self.num_rows = len(rows)
        self.num_cols = max((len(r) for r in rows), default=0)


class TableItem:
    def __init__(self, lines, rows):
        self.label = DocItemLabel.TABLE
        self.data = TableData(rows)
        self._markdown = "\n".join(lines)

    def export_to_markdown(self, doc=None):
        if doc is None:
            raise ValueError("a table needs its document")
        return self._markdown


class OldTableItem(TableItem):
    def export_to_markdown(self):  # older releases take no document
        return self._markdown


class DoclingDocument:
    def __init__(self, items, markdown):
        self._items = items
        self._markdown = markdown

    def iterate_items(self):
        yield from self._items

    def export_to_markdown(self):
        return self._markdown


class MarkdownOnlyDocument:
    def __init__(self, markdown):
        self._markdown = markdown

    def export_to_markdown(self):
        return self._markdown


class ConversionResult:
    def __init__(self, document):
        self.document = document


def _source_text(path):
    if path.suffix.lower() == ".pdf":
        import fitz

        with fitz.open(str(path)) as doc:
            lines = [line for page in doc for line in page.get_text().splitlines()]
        return "\n".join(["# " + lines[0]] + lines[1:]) if lines else ""
    return path.read_text(encoding="utf-8")


def _items(text, table_type):
    items, lines, i = [], text.splitlines(), 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("# "):
            items.append((TextItem(DocItemLabel.TITLE, line[2:]), 1))
        elif line.startswith("#"):
            depth = len(line) - len(line.lstrip("#")) - 1
            items.append((TextItem(DocItemLabel.SECTION_HEADER, line.lstrip("#").strip()), depth))
        elif line.startswith("|"):
            table_lines = []
            while i < len(lines) and lines[i].startswith("|"):
                table_lines.append(lines[i])
                i += 1
            rows = [[c.strip() for c in l.strip("|").split("|")] for l in table_lines
                    if set(l) - set("|-: ")]
            items.append((table_type(table_lines, rows), 1))
            continue
        elif line.startswith("- "):
            items.append((TextItem(DocItemLabel.LIST_ITEM, line[2:]), 2))
        elif line.startswith("```"):
            body = []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            items.append((TextItem(DocItemLabel.CODE, "\n".join(body)), 1))
        elif line.startswith("$$") and line.endswith("$$"):
            items.append((TextItem(DocItemLabel.FORMULA, line[2:-2].strip()), 1))
        elif line.startswith("> "):
            items.append((TextItem(DocItemLabel.CAPTION, line[2:]), 1))
        elif line.startswith("¶ "):
            items.append((TextItem(DocItemLabel.PARAGRAPH, line[2:]), 1))
        elif line:
            items.append((TextItem(DocItemLabel.TEXT, line), 1))
        i += 1
    return items


class DocumentConverter:
    def convert(self, source):
        mode = os.environ.get("DOCLING_STANDIN_MODE", "")
        if mode == "broken":
            raise RuntimeError("conversion failed")
        text = _source_text(Path(source))
        if mode == "markdown":
            return ConversionResult(MarkdownOnlyDocument(text))
        table_type = OldTableItem if mode == "old-table-api" else TableItem
        return ConversionResult(DoclingDocument(_items(text, table_type), text))

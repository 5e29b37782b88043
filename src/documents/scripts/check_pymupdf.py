#!/usr/bin/env python3
"""Exits with status 0 when PyMuPDF can be imported, 1 when it cannot."""
import sys

try:
    import fitz  # noqa: F401
except ImportError as e:
    print(f"PyMuPDF not installed: {e}", file=sys.stderr)
    sys.exit(1)
print("ok")

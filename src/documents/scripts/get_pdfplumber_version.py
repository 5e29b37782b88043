#!/usr/bin/env python3
"""Prints the installed pdfplumber version, or "unknown"; always exits with status 0."""
try:
    import pdfplumber

    print(pdfplumber.__version__)
except Exception:  # noqa: BLE001
    print("unknown")

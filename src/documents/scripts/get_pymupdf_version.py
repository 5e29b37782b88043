#!/usr/bin/env python3
"""Prints the installed PyMuPDF version, or "unknown"; always exits with status 0."""
import contextlib
import io

try:
    with contextlib.redirect_stdout(io.StringIO()):  # notices printed while PyMuPDF loads
        import fitz
    print(fitz.version[0])
except Exception:  # noqa: BLE001
    print("unknown")

#!/usr/bin/env python3
"""Exits with status 0 when GLiNER can be imported, 1 when it cannot."""
import sys

try:
    import gliner  # noqa: F401
except ImportError:
    print("gliner not installed", file=sys.stderr)
    sys.exit(1)
print("ok")

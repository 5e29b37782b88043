#!/usr/bin/env python3
"""Prints the installed GLiNER version, "unknown", or "not installed"; always exits with status 0."""
try:
    import gliner
except ImportError:
    print("not installed")
else:
    print(getattr(gliner, "__version__", "unknown"))

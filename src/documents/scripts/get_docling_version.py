#!/usr/bin/env python3
"""Prints the installed Docling version, or "unknown"; always exits with status 0."""
try:
    import docling

    if hasattr(docling, "__version__"):
        version = docling.__version__
    elif hasattr(docling, "version"):
        version = docling.version() if callable(docling.version) else docling.version
    else:
        version = "unknown"
    print(version)
except Exception:  # noqa: BLE001
    print("unknown")

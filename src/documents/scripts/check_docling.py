#!/usr/bin/env python3
"""Reports whether Docling can be imported.

Prints {"available": true, "version": ..., "error": null} and exits with status 0, or
{"available": false, "version": null, "error": ...} and exits with status 1.
"""
import json
import sys


def package_version(module):
    if hasattr(module, "__version__"):
        return module.__version__
    version = getattr(module, "version", None)
    try:
        return version() if callable(version) else version
    except Exception:  # noqa: BLE001
        return None


try:
    import docling

    print(json.dumps({"available": True, "version": package_version(docling), "error": None}))
except Exception as e:  # noqa: BLE001 - any failure to import means Docling is unusable
    print(json.dumps({"available": False, "version": None, "error": str(e)}))
    sys.exit(1)

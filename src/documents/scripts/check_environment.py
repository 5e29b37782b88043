#!/usr/bin/env python3
"""Checks the Python environment of the document parser scripts.

Prints, indented, {"environment": "ok" | "warning" | "error", "python_version", "dependencies",
"errors"}. Exits with status 2 when a dependency is missing, 1 when the interpreter is too old
(3.8 is the oldest supported), 0 otherwise.
"""
import importlib
import json
import sys

DEPENDENCIES = ("spacy", "json", "pathlib", "argparse")


def importable(name):
    try:
        importlib.import_module(name)
        return True
    except Exception:  # noqa: BLE001 - a package that fails while importing is missing too
        return False


def main():
    v = sys.version_info
    report = {"environment": "ok", "python_version": f"Python {v.major}.{v.minor}.{v.micro}",
              "dependencies": {}, "errors": []}
    status = 0
    if v < (3, 8):
        too_old = f"Python {v.major}.{v.minor} is too old, need 3.8+"
        report["python_version"] = too_old
        report["errors"].append(f"Incompatible Python version: {too_old}")
        report["environment"] = "error"
        status = 1
    for dep in DEPENDENCIES:
        report["dependencies"][dep] = importable(dep)
        if not report["dependencies"][dep]:
            report["errors"].append(f"Missing dependency: {dep}")
            report["environment"] = "warning"
            status = 2
    print(json.dumps(report, indent=2))
    return status


if __name__ == "__main__":
    sys.exit(main())

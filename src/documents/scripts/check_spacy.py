#!/usr/bin/env python3
"""Reports whether spaCy is usable, as JSON on standard output.

Prints {"available", "spacy_version", "spacy_layout_available", "models", "error"}. Exits with
status 0 when spaCy imports and 1 when it does not; spacy-layout and the models are reported but do
not decide availability.
"""
import json
import sys

report = {
    "available": False,
    "spacy_version": None,
    "spacy_layout_available": False,
    "models": [],
    "error": None,
}

try:
    import spacy

    report["available"] = True
    report["spacy_version"] = spacy.__version__
    try:
        import spacy.util

        report["models"] = sorted(spacy.util.get_installed_models())
    except Exception:  # noqa: BLE001 - older versions cannot list their models
        pass
except ImportError as e:
    report["error"] = f"spaCy not available: {e}"

try:
    import spacy_layout  # noqa: F401

    report["spacy_layout_available"] = True
except Exception:  # noqa: BLE001
    pass

print(json.dumps(report))
sys.exit(0 if report["available"] else 1)

#!/usr/bin/env python3
"""Prints "spaCy {version}" and exits with status 0, or "spaCy not available" and status 1."""
import sys

try:
    import spacy
except ImportError:
    print("spaCy not available")
    sys.exit(1)
print(f"spaCy {spacy.__version__}")

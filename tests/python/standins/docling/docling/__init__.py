"""Test stand-in for Docling (see document_converter)."""

__version__ = "2.0.0+standin"

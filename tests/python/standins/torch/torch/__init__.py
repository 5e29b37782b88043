"""Test stand-in for torch: the GLiNER runner only imports it."""

__version__ = "0.0.0+standin"

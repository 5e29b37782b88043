"""Checks values the module hands back against the annotations of its stub file: the stub is
loaded as a module so that typing.get_type_hints reads it, and `problems` says where a value is not
what its annotation promises (test_stubs.py)."""
import collections.abc
import types
import typing
from pathlib import Path


def load_stub(path: Path) -> types.ModuleType:
    """The stub file as a module (its annotations left unevaluated until asked for)."""
    module = types.ModuleType("stub_of_" + path.stem)
    source = "from __future__ import annotations\n" + path.read_text()
    exec(compile(source, str(path), "exec"), module.__dict__)
    return module


def returned(hint):
    """What a call made from plain code returns: T of `T | Awaitable[T]`."""
    args = typing.get_args(hint)
    if typing.get_origin(hint) is typing.Union and len(args) == 2 and \
            typing.get_origin(args[1]) is collections.abc.Awaitable:
        return args[0]
    return hint


def problems(value, hint, where, runtime_classes):
    """Where `value` is not what `hint` promises (empty when it is). Containers are checked item by
    item; a class of the stub stands for the module's class of that name."""
    if hint is typing.Any:
        return []
    if hint is None or hint is type(None):
        return [] if value is None else [f"{where}: {value!r:.60} where None is promised"]
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if origin in (typing.Union, types.UnionType):
        if any(not problems(value, a, where, runtime_classes) for a in args):
            return []
        return [f"{where}: {type(value).__name__} {value!r:.60} is none of {hint}"]
    if origin in (list, dict, tuple):
        if type(value) is not origin:
            return [f"{where}: {type(value).__name__} {value!r:.60} where {hint} is promised"]
        if origin is list:
            found = [p for i, v in enumerate(value) for p in problems(v, args[0], f"{where}[{i}]", runtime_classes)]
        elif origin is dict:
            found = [p for k, v in value.items()
                     for p in problems(k, args[0], f"{where} key {k!r:.40}", runtime_classes)
                     + problems(v, args[1], f"{where}[{k!r:.40}]", runtime_classes)]
        elif len(value) != len(args):
            found = [f"{where}: {len(value)} items where {hint} is promised"]
        else:
            found = [p for i, (v, a) in enumerate(zip(value, args))
                     for p in problems(v, a, f"{where}[{i}]", runtime_classes)]
        return found[:3]
    if isinstance(hint, type):
        cls = runtime_classes.get(hint.__name__, hint) if hint.__module__.startswith("stub_of_") else hint
        if cls is int and type(value) is bool:
            return [f"{where}: a bool where int is promised"]
        if cls is float and type(value) is int:
            return []  # an int is a float to a type checker
        if isinstance(value, cls):
            return []
        return [f"{where}: {type(value).__name__} {value!r:.60} where {cls.__name__} is promised"]
    return [f"{where}: no check for the annotation {hint}"]

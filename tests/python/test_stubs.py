"""The type stubs shipped beside the module: they name what the module defines, with its signatures,
and a typed program over the whole surface passes mypy and runs against the module."""

import ast
import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest

import vevorav_eduzid as vz

HERE = Path(__file__).resolve().parent
STUB = Path(vz.__file__).with_name("vevorav_eduzid.pyi")
TYPED_PROGRAM = HERE / "typed" / "uses_module.py"


def stub_tree():
    assert STUB.is_file(), f"no stubs beside the module at {STUB}"
    package = STUB.with_name("vevorav_eduzid-stubs")
    assert (package / "py.typed").is_file(), "no stub package with its typed marker beside the module"
    assert (package / "__init__.pyi").read_text() == STUB.read_text()
    assert not STUB.with_name("py.typed").exists(), "a typed marker outside the module's own names"
    return ast.parse(STUB.read_text())


def public(nodes):
    return {n.name: n for n in nodes if isinstance(n, (ast.FunctionDef, ast.ClassDef)) and not n.name.startswith("_")}


def stub_params(fn, drop_self):
    """(name, kind, default source or None) of a stub function's parameters."""
    a = fn.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        if drop_self and i == 0:
            continue
        kind = "POSITIONAL_ONLY" if arg in a.posonlyargs else "POSITIONAL_OR_KEYWORD"
        out.append((arg.arg, kind, None if default is None else ast.unparse(default)))
    assert a.vararg is None and a.kwarg is None and not a.kwonlyargs, f"{fn.name}: unexpected parameter kinds"
    return out


def runtime_params(sig):
    return [
        (p.name, p.kind.name, None if p.default is inspect.Parameter.empty else repr(p.default))
        for p in sig.parameters.values()
    ]


def text_signature(obj, what):
    text = getattr(obj, "__text_signature__", None)
    assert text, f"{what} has no text signature"
    return inspect.signature(obj)


def test_stubs_name_everything_the_module_exports_and_nothing_else():
    names = public(stub_tree().body)
    assert sorted(names) == sorted(vz.__all__)
    for name in vz.__all__:
        assert isinstance(names[name], ast.ClassDef) == isinstance(getattr(vz, name), type), name


@pytest.mark.parametrize("name", [n for n in vz.__all__ if not isinstance(getattr(vz, n), type)])
def test_function_signatures_match_the_module(name):
    fn = public(stub_tree().body)[name]
    assert fn.returns is not None, f"{name} has no return type"
    assert all(arg.annotation is not None for arg in fn.args.args), f"{name} has an unannotated parameter"
    assert stub_params(fn, drop_self=False) == runtime_params(text_signature(getattr(vz, name), name))


def class_members(cls_node):
    methods, properties, attributes = {}, set(), set()
    for node in cls_node.body:
        if isinstance(node, ast.FunctionDef):
            if any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list):
                properties.add(node.name)
            else:
                methods[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            attributes.add(node.target.id)
    return methods, properties, attributes


@pytest.mark.parametrize("name", [n for n in vz.__all__ if isinstance(getattr(vz, n), type)])
def test_class_members_match_the_module(name):
    cls = getattr(vz, name)
    methods, properties, attributes = class_members(public(stub_tree().body)[name])

    # Read-only properties are stub properties; properties that can be assigned are plain attributes.
    runtime_props = {k for k, v in vars(cls).items() if inspect.isgetsetdescriptor(v) and not k.startswith("__")}
    assert properties | attributes == runtime_props
    for attr in attributes:
        assert type(vars(cls)[attr]).__set__ is not None
    runtime_methods = {k: v for k, v in vars(cls).items() if inspect.ismethoddescriptor(v) and not k.startswith("_")}
    runtime_methods.update({k: vars(cls)[k] for k in ("__len__", "__getitem__", "__contains__") if k in vars(cls)})
    assert set(methods) - {"__init__"} == set(runtime_methods)
    for method, node in methods.items():
        assert node.returns is not None, f"{name}.{method} has no return type"
        if method == "__init__":
            # The class's own text signature is its constructor's; a class without one has no stub __init__.
            expected = runtime_params(text_signature(cls, name))
        else:
            expected = runtime_params(text_signature(runtime_methods[method], f"{name}.{method}"))[1:]
        assert stub_params(node, drop_self=True) == expected, f"{name}.{method}"
    if "__init__" not in methods:
        with pytest.raises(TypeError, match=f"No constructor defined for {name}"):
            cls()


def run_mypy(tmp_path, *files):
    env = dict(os.environ, MYPYPATH=str(STUB.parent))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "mypy-cache"),
         "--python-version", "3.11", *map(str, files)],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300,
    )


def test_typed_program_passes_mypy_and_runs(tmp_path):
    checked = run_mypy(tmp_path, TYPED_PROGRAM, STUB)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    ran = subprocess.run([sys.executable, str(TYPED_PROGRAM)], capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert ran.returncode == 0 and "typed program ok" in ran.stdout, ran.stdout + ran.stderr


# Misuse that the stubs must reject: each line is one mistake a caller makes, and each must be flagged.
MISUSE = {
    "text_for_bytes": 'vz.classify_and_decode_content("text")',
    "bytes_for_text": 'vz.stream_process_text(b"text")',
    "int_input": "vz.stream_process(42)",
    "status_as_text": 'vz.HttpContext("h", "/p", "GET", "200", 1.0)',
    "read_only_property": 'vz.classify_and_decode_content(b"x").mime_type = "y"',
    "unknown_keyword": 'vz.configure(host="x")',
    "result_used_without_narrowing": 'vz.stream_process(b"x").sha256',
    "post_takes_results": 'vz.post_event("a", "/p", b"x", b"y", b"", b"")',
    "wrong_attribute": "vz.build_info().version",
}


def test_mypy_rejects_misuse(tmp_path):
    program = tmp_path / "misuse.py"
    program.write_text("import vevorav_eduzid as vz\n" + "".join(f"{line}\n" for line in MISUSE.values()))
    checked = run_mypy(tmp_path, program)
    flagged = {int(line.split(":")[1]) for line in checked.stdout.splitlines() if ": error:" in line}
    missed = [name for lineno, name in enumerate(MISUSE, start=2) if lineno not in flagged]
    assert checked.returncode == 1 and not missed, checked.stdout + checked.stderr

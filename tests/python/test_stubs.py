"""The type stubs shipped beside the module: they name what the module defines, with its signatures,
and a typed program over the whole surface passes mypy and runs against the module."""

import ast
import inspect
import json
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


def test_every_public_name_says_what_it_does():
    """The module, each function and class, and each method and attribute of a class has a
    description (after its signature); the stubs give the same texts where they give one (always
    for the module and the classes)."""
    tree = stub_tree()
    assert vz.__doc__ and ast.get_docstring(tree) == inspect.cleandoc(vz.__doc__)
    stub_nodes = public(tree.body)
    for name in vz.__all__:
        obj = getattr(vz, name)
        assert obj.__doc__ and obj.__doc__.strip(), f"{name} has no description"
        if not isinstance(obj, type):
            assert inspect.signature(obj) is not None
            continue
        assert ast.get_docstring(stub_nodes[name]) == inspect.cleandoc(obj.__doc__), name
        members = {n.name: n for n in stub_nodes[name].body if isinstance(n, ast.FunctionDef)}
        for member, value in vars(obj).items():
            if member.startswith("_"):
                continue
            doc = value.__doc__
            assert doc and doc.strip(), f"{name}.{member} has no description"
            if member in members and ast.get_docstring(members[member]) is not None:
                assert ast.get_docstring(members[member]) == inspect.cleandoc(doc), f"{name}.{member}"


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
    "json_keys_are_bytes": '[k.upper() + "!" for k in d] if isinstance(d := vz.process_json(b"{}"), dict) else None',
    # An object's data is bytes or has read(): the call refuses anything else.
    "object_data_bytearray": 'vz.post_object("p", "o", data=bytearray(b"x"))',
    "object_data_list": 'vz.post_object("p", "o", data=[1, 2])',
    "object_data_str": 'vz.post_object("p", "o", data="text")',
    "object_data_text_file": 'vz.post_object("p", "o", data=open("f"))',
}


def test_mypy_rejects_misuse(tmp_path):
    program = tmp_path / "misuse.py"
    program.write_text("import vevorav_eduzid as vz\n" + "".join(f"{line}\n" for line in MISUSE.values()))
    checked = run_mypy(tmp_path, program)
    flagged = {int(line.split(":")[1]) for line in checked.stdout.splitlines() if ": error:" in line}
    missed = [name for lineno, name in enumerate(MISUSE, start=2) if lineno not in flagged]
    assert checked.returncode == 1 and not missed, checked.stdout + checked.stderr


# ---- what comes back is what the stubs say ---------------------------------------------------------

# Calls every public function and method once, and reads every attribute of an instance of every
# class, in a process configured against the fake service and the test database (OBO on, graph
# lookups on), checking each value against the stub's annotation (stub_types.py). Functions that
# take an event loop's path are also awaited once.
CONFORMANCE = """
import asyncio, inspect, json, os, sys, tempfile, typing
from pathlib import Path
import vevorav_eduzid as vz
from stub_types import load_stub, problems, returned

stub = load_stub(Path(vz.__file__).with_name("vevorav_eduzid.pyi"))
classes = {n: getattr(vz, n) for n in vz.__all__ if isinstance(getattr(vz, n), type)}
found, covered = [], set()

def hint_of(owner, name):
    member = getattr(owner, name)
    return returned(typing.get_type_hints(member.fget if isinstance(member, property) else member)["return"])

def call(name, *args, **kwargs):
    value = getattr(vz, name)(*args, **kwargs)
    found.extend(problems(value, hint_of(stub, name), name + "()", classes))
    covered.add(name)
    return value

def method(obj, name, *args, **kwargs):
    cls = type(obj).__name__
    value = getattr(obj, name)(*args, **kwargs)
    found.extend(problems(value, hint_of(getattr(stub, cls), name), f"{cls}.{name}()", classes))
    covered.add(f"{cls}.{name}")
    return value

def attributes(obj):
    cls = type(obj).__name__
    stub_cls = getattr(stub, cls)
    for name, member in vars(stub_cls).items():
        if isinstance(member, property):
            found.extend(problems(getattr(obj, name), hint_of(stub_cls, name), f"{cls}.{name}", classes))
            covered.add(f"{cls}.{name}")
    for name, hint in typing.get_type_hints(stub_cls).items():
        found.extend(problems(getattr(obj, name), hint, f"{cls}.{name}", classes))
        covered.add(f"{cls}.{name}")

async def awaited(name, *args, **kwargs):
    pending = getattr(vz, name)(*args, **kwargs)
    if not inspect.isawaitable(pending):
        found.append(f"{name}() inside a running loop gave {type(pending).__name__}, not an awaitable")
        return
    found.extend(problems(await pending, hint_of(stub, name), name + "() awaited", classes))

URL, OVERRIDE = sys.argv[1], json.loads(sys.argv[2])
assert call("configure", api_key="key", quorl_host=URL, config_override=OVERRIDE, max_retries=1, initial_backoff=0.01)
body = b'{"message": "' + b"a fairly long value that is worth fingerprinting " * 40 + b'", "n": [1, 2.5, null]}'
text = b"some plain text that is long enough to be cut into several chunks " * 60
results = [
    call("stream_process", body, mime_type="application/json", dual_fingerprint="separate",
         direction="request", api_user="alice", api_id="orig"),
    call("stream_process", text, mime_type="text/plain"),
    call("stream_process_text", text.decode()),
]
for r in results:
    attributes(r)
first, other = results[0], results[2]
method(first, "merge_fingerprints", other)
out = tempfile.mkdtemp()
written = method(first, "write_index", out, file_suffix=".rbixb")
method(other, "merge_index", written)
lazy = vz._lazy_fingerprints_for_tests({1: b"one", 2: b"two"}, 10)
for name, args in [("__len__", ()), ("__getitem__", (1,)), ("__contains__", (2,)), ("keys", ()),
                   ("values", ()), ("items", ()), ("get_batch", (0, 1)), ("to_dict", ())]:
    method(lazy, name, *args)
method(vz.Fingerprinter(), "ae", body)
call("rehash_document", text, list(results[1].fingerprints)[:3], mime_type="text/plain")
call("process_sha256", iter([body[:7], body[7:]]))
call("process_json", body)
call("explain_redaction", 1, {1: ["E1"]}, {"E1": {"auth.allow": "{bob}"}}, {1: "$.a"}, [1])
call("request_obo", b"seven", {7: b"seven"}, api_user="alice", api_id="orig")
call("response_obo", b"seven", {7: b"seven"}, api_user="alice", api_id="orig", obo_user="", obo_api="")
call("original_call_terminated", "alice", "orig")
for name in ["get_global_output_directory", "get_compiled_features", "get_max_log_level", "build_info",
             "disable_gzip_compression"]:
    call(name)
call("enable_gzip_compression", 1 << 20)
attributes(vz.HttpContext("h", "/p", "GET", 200, 1.5))
attributes(vz.HttpContext("h", "/p", "GET", 200, 2, content_type="text/plain"))
for data, kind in [(b'{"a": 1}', "application/json"), (b"plain words", None), (b"\\x1f\\x8b\\x08", None)]:
    typed = call("classify_and_decode_content", data, kind)
    attributes(typed)
    attributes(typed.metadata)
call("classify_content_type", "text/plain")
call("post_object", "some/path.txt", "alice", data=b"content")
call("post_event", "api", "/p", first, other, body, text)
call("post_ws_message", "api", "/ws", "inbound", "2024-01-01T00:00:00Z", first, body)
doc = {"bytes": text, "metadata": {"k": 1}, "mime_type": "text/plain"}
call("ingest_and_parse_documents", [doc], {"doc_parser_enabled": False})

async def in_a_loop():
    await awaited("stream_process", body, mime_type="application/json")
    await awaited("process_sha256", body)
    await awaited("process_json", body)
    await awaited("apost_object", "other/path.txt", "alice", data=b"x")
    await awaited("apost_event", "api", "/p", first, other, body, text)
    await awaited("apost_ws_message", "api", "/ws", "outbound", "2024-01-01T00:00:00Z", first, body)
    for name in ("apost_object", "apost_event", "apost_ws_message"):
        covered.add(name)
asyncio.run(in_a_loop())
print(json.dumps({"problems": found, "covered": sorted(covered)}))
"""


def test_every_returned_value_matches_its_stub_annotation(pg_server, fake_service, tmp_path):
    fake_service.answer("/v1/graph/query", method="POST",
                        json={"edges": {"E1": {"auth.allow": "{all}"}}, "nmer_map": {"7": {"edge": ["E1"]}}})
    for queue in ("APIshdwQueue", "S3eventQueue"):
        fake_service.answer(f"/v1/queue/{queue}", method="POST",
                            json={"status": "success", "response": {"MessageId": "m-1"}})
    override = dict(pg_server.config_override(), cqf={"enable_throm": True})
    env = {"PYTHONPATH": os.pathsep.join([str(Path(vz.__file__).parent), str(HERE)]),
           "VYR_LOCAL_DATA_DIR": str(tmp_path / "data")}
    unset = tuple(k for k in os.environ if k.startswith(("VYR_", "QUORL_", "POSTGRES_")))
    full_env = {k: v for k, v in os.environ.items() if k not in unset}
    full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", CONFORMANCE, fake_service.url, json.dumps(override)],
                          capture_output=True, text=True, env=full_env, cwd=tmp_path, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["problems"] == []
    # Nothing the stubs promise went unchecked.
    tree = stub_tree()
    promised = set()
    for name, node in public(tree.body).items():
        if isinstance(node, ast.ClassDef):
            methods, properties, attributes = class_members(node)
            promised |= {f"{name}.{m}" for m in set(methods) - {"__init__"}} | {f"{name}.{p}" for p in properties | attributes}
        else:
            promised.add(name)
    assert promised - set(report["covered"]) == set()

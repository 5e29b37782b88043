"""The module frame: import, registration, logging bridge, argument binding, HttpContext and the
informational functions."""
import asyncio
import inspect
import json
import os
import stat
import sys

import pytest

import vevorav_eduzid as vz
from subproc import run_python


def test_reimport_returns_the_same_module_without_running_its_body_again():
    out = run_python(
        """
        import logging, sys
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append((r.name, r.levelno, r.getMessage()))
        logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)
        import vevorav_eduzid as a
        del sys.modules["vevorav_eduzid"]
        import vevorav_eduzid as b
        heads = [r for r in records if r[2] == "Setting default ProcessorConfig:"]
        i = records.index(heads[0])
        print(a is b, len(heads), heads[0][0], heads[0][1])
        print([r[2] for r in records[i + 1:i + 5]])
        print(any("ensure_runtime_initialized" in r[2] for r in records))
        """
    )
    lines = out.splitlines()
    assert lines[0] == "True 1 voroved.config 10"
    assert lines[1] == str(
        ["  buffer_size: Some(16777216)", "  debug_mode: Some(false)", "  max_chunk_size: Some(4096)",
         "  min_object_length: Some(64)"]
    )
    assert lines[2] == "False"


# The module's names in registration order, with the text signature of each function (None for a
# class). Names of features not built yet are absent from the module; the others keep this order.
POST_OBJECT = "(output_path, owner, data=None, copy_from=None, from_host=None, bucket=None, bucket_host=None)"
POST_EVENT = ("(api_id, api_path, request_result, response_result, request_raw_bytes, response_raw_bytes, "
              "api_host=None, from_host=None, request_content_type=None, response_content_type=None, metadata=None)")
POST_WS = ("(api_id, api_path, direction, event_time, message_result, message_raw_bytes, api_host=None, "
           "from_host=None, content_type=None, metadata=None)")
REGISTRATION = [
    ("VyrResults", None),
    ("LazyFingerprints", None),
    ("Fingerprinter", None),
    ("stream_process", "(input, mime_type=None, direction=None, api_user=None, api_id=None, obo_user=None, "
                       "obo_api=None, dual_fingerprint=None)"),
    ("stream_process_text", "(text, api_user=None, api_id=None)"),
    ("rehash_document", "(doc_bytes, target_nmers, mime_type=None)"),
    ("process_sha256", "(input)"),
    ("process_json", "(input)"),
    ("explain_redaction", "(nmer_hash, nmer_to_edges, edge_to_auth, nmer_to_json_paths=None, obo_redact_nmers=None)"),
    ("HttpContext", None),
    ("request_obo", "(chunk, chunk_dict, mime_type=None, api_user=None, api_id=None)"),
    ("response_obo", "(chunk, chunk_dict, mime_type=None, api_user=None, api_id=None, obo_user=None, obo_api=None)"),
    ("original_call_terminated", "(api_user=None, api_id=None)"),
    ("configure", "(api_key=None, quorl_host=None, config_override=None, timeout_secs=None, max_retries=None, "
                  "initial_backoff=None, backoff_factor=None)"),
    ("get_global_output_directory", "()"),
    ("get_compiled_features", "()"),
    ("get_max_log_level", "()"),
    ("build_info", "()"),
    ("apost_object", POST_OBJECT),
    ("post_object", POST_OBJECT),
    ("apost_event", POST_EVENT),
    ("post_event", POST_EVENT),
    ("apost_ws_message", POST_WS),
    ("post_ws_message", POST_WS),
    ("disable_gzip_compression", "()"),
    ("enable_gzip_compression", "(threshold)"),
    ("ContentTyperResult", None),
    ("ContentTyperMetadata", None),
    ("classify_and_decode_content", "(data, content_type=None, content_encoding=None, filename=None, "
                                    "is_base64=False)"),
    ("classify_content_type", "(mime_type)"),
    ("ingest_and_parse_documents", "(documents, options=None)"),
]
# Always registered by the frame itself.
FRAME_NAMES = {"process_sha256", "HttpContext", "get_global_output_directory", "get_compiled_features",
               "get_max_log_level", "build_info"}


def test_registered_names_follow_the_registration_order():
    order = [name for name, _ in REGISTRATION]
    assert FRAME_NAMES <= set(vz.__all__)
    assert vz.__all__ == [name for name in order if name in vz.__all__]
    for name, signature in REGISTRATION:
        if name not in vz.__all__:
            continue
        obj = getattr(vz, name)
        if signature is None:
            assert isinstance(obj, type) and obj.__module__ == "builtins", name
            continue
        assert obj.__module__ == "vevorav_eduzid" and obj.__name__ == name
        assert obj.__text_signature__ == signature, name
        assert str(inspect.signature(obj)) == signature, name
    # The doc string is the signature, then the function's description.
    assert vz.process_sha256.__doc__.startswith("The SHA-256 digest of the input")
    assert vz.build_info.__doc__.startswith("How the module was built")


def test_classes_without_a_constructor_say_so():
    for name in ("VyrResults", "LazyFingerprints", "ContentTyperResult", "ContentTyperMetadata"):
        if name in vz.__all__:
            with pytest.raises(TypeError) as e:
                getattr(vz, name)()
            assert str(e.value) == f"No constructor defined for {name}"
    vz.Fingerprinter()


def test_a_second_interpreter_cannot_import_the_module():
    pytest.importorskip("_xxsubinterpreters")
    out = run_python(
        """
        import _xxsubinterpreters as interpreters
        import vevorav_eduzid
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import vevorav_eduzid")
            print("imported")
        except interpreters.RunFailedError as e:
            print(e)
        finally:
            interpreters.destroy(interp)
        print(vevorav_eduzid.process_sha256(b"abc").hex()[:8])
        """
    )
    first, second = out.splitlines()
    assert "ImportError" in first and "sub-interpreters" in first
    assert second == "ba7816bf"


def test_logger_level_is_cached_per_target_on_first_use():
    out = run_python(
        """
        import logging
        seen = []
        class H(logging.Handler):
            def emit(self, r): seen.append((r.name, r.levelno, r.getMessage()))
        logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)
        import vevorav_eduzid as vz
        vz.process_sha256(b"abc")
        logging.getLogger("voroved.sha256_processor").setLevel(logging.WARNING)
        seen.clear()
        vz.process_sha256(b"abc")
        print(any(n == "voroved.sha256_processor" and l == 10 for n, l, m in seen))
        """
    )
    assert out.strip() == "True"


@pytest.mark.parametrize(
    "first, then, expected",
    [
        # logging.disable(CRITICAL) after the import silences everything, the last-resort handler's
        # warnings on stderr included; disable(INFO) keeps warnings; a target first used while a
        # disable() was in force logs again once it is lifted.
        ("logging.CRITICAL", "logging.CRITICAL", "[] ''"),
        ("logging.INFO", "logging.INFO", "[30] 'stderr'"),
        ("logging.NOTSET", "logging.NOTSET", "[10, 20, 30] 'stderr'"),
        ("logging.CRITICAL", "logging.NOTSET", "[10, 20, 30] ''"),
    ],
)
def test_logging_disable_after_the_import_is_respected(first, then, expected):
    out = run_python(
        f"""
        import contextlib, io, logging
        seen = []
        class H(logging.Handler):
            def emit(self, r):
                if r.name == "streaming_core.sha256_processor": seen.append(r.levelno)
        logging.getLogger().setLevel(logging.DEBUG)
        import vevorav_eduzid as vz
        logging.disable({first})
        with contextlib.redirect_stderr(io.StringIO()) as err:
            vz.configure()  # offline, it warns; without a handler, on stderr (last resort)
            vz.process_sha256(b"")
        logging.disable({then})
        logging.getLogger().addHandler(H())
        vz.process_sha256(b"")  # a WARNING
        vz.process_sha256(b"abc")  # DEBUG and INFO records
        print(sorted(set(seen)), repr("stderr" if err.getvalue() else ""))
        """
    )
    assert out.strip() == expected


def test_an_exception_raised_while_the_disable_threshold_is_read_is_raised_by_the_call():
    # logging.disable()'s threshold is a property, Python code: a signal handler (Ctrl-C's) can run
    # in it while a record is written, and the call raises what it raised, as for a handler's.
    out = run_python(
        """
        import logging
        logging.getLogger().setLevel(logging.DEBUG)
        logging.getLogger().addHandler(logging.NullHandler())
        import vevorav_eduzid as vz
        vz.process_sha256(b"abc")
        class Interrupted(Exception):
            pass
        plain = logging.Manager.disable
        def raising(self):
            logging.Manager.disable = plain
            raise Interrupted("while the threshold was read")
        logging.Manager.disable = property(raising, plain.fset)
        try:
            vz.process_sha256(b"abc")
            print("returned")
        except Interrupted as e:
            print("raised:", e)
        vz.process_sha256(b"abc")
        print("works after")
        """
    )
    assert out.splitlines() == ["raised: while the threshold was read", "works after"]


def test_a_logger_class_of_the_callers_decides_what_it_takes():
    # isEnabledFor of the caller's own logger class is asked when a target is first used.
    out = run_python(
        """
        import logging
        class Quiet(logging.Logger):
            def isEnabledFor(self, level):
                return level >= logging.WARNING
        logging.setLoggerClass(Quiet)
        seen = []
        class H(logging.Handler):
            def emit(self, r): seen.append(r.levelno)
        logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)
        import vevorav_eduzid as vz
        vz.process_sha256(b"")
        vz.process_sha256(b"abc")
        print(sorted(set(seen)))
        """
    )
    assert out.strip() == "[30]"


def test_debug_records_are_dropped_without_python_logging_configured():
    out = run_python(
        """
        import logging, vevorav_eduzid as vz
        calls = []
        orig = logging.Logger.makeRecord
        def spy(self, *a, **k):
            calls.append(a[2] if len(a) > 2 else None); return orig(self, *a, **k)
        logging.Logger.makeRecord = spy
        vz.process_sha256(b"abc")
        vz.process_sha256(b"")
        print(len(calls))
        """
    )
    # Only the warning about the empty block passes the default WARNING level.
    assert out.strip() == "1"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vz.process_sha256(), "process_sha256() missing 1 required positional argument: 'input'"),
        (lambda: vz.process_sha256(b"", b""), "process_sha256() takes 1 positional arguments but 2 were given"),
        (lambda: vz.process_sha256(b"", input=b""), "process_sha256() got multiple values for argument 'input'"),
        (lambda: vz.process_sha256(data=b""), "process_sha256() got an unexpected keyword argument 'data'"),
        (lambda: vz.HttpContext("h", "p"),
         "HttpContext() missing 3 required positional arguments: 'http_method', 'status_code', and 'latency_ms'"),
        (lambda: vz.HttpContext("h", "p", "m", 1, 2.0, None, 7),
         "HttpContext() takes from 5 to 6 positional arguments but 7 were given"),
        (lambda: vz.HttpContext(None, "p", "m", 1, 2.0),
         "argument 'api_host': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: vz.HttpContext("h", "p", "m", 200.0, 2.0),
         "argument 'status_code': 'float' object cannot be interpreted as an integer"),
        (lambda: vz.HttpContext("h", "p", "m", 1, "x"), "argument 'latency_ms': must be real number, not str"),
    ],
)
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_http_context_fields_repr_and_assignment():
    ctx = vz.HttpContext("h:1", "/v1/x", "GET", 0, 1.5)
    assert repr(ctx) == "HttpContext(host=h:1, path=/v1/x, method=GET, status=0)"
    assert ctx.content_type is None
    assert vz.HttpContext("h", "p", "m", 65535, 3).latency_ms == 3.0
    for bad in (65536, -1, 2**70, -2**70):
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            vz.HttpContext("h", "p", "m", bad, 1.0)
    with pytest.raises(TypeError, match="^argument 'api_host': "):
        ctx.api_host = None
    assert ctx.api_host == "h:1"
    ctx.content_type = "text/plain"
    ctx.content_type = None
    ctx.status_code = 404
    assert ctx.status_code == 404
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del ctx.latency_ms
    assert "cross-FFI" in vz.HttpContext.__doc__
    assert str(inspect.signature(vz.HttpContext)) == (
        "(api_host, api_path, http_method, status_code, latency_ms, content_type=None)"
    )


def test_informational_functions():
    info = vz.build_info()
    assert list(info) == ["git_commit", "git_dirty", "build_date", "version", "features", "builder", "profile",
                          "package"]
    assert info["features"] == vz.get_compiled_features()
    assert len(info["features"]) == 6
    assert info["profile"] == "release" and info["package"] == "vevorav_eduzid"
    assert len(info["git_commit"]) == 40 and all(c in "0123456789abcdef" for c in info["git_commit"])
    assert vz.get_max_log_level() == "debug"


def test_output_directory_resolution(tmp_path):
    repo = tmp_path / "repo"
    (repo / ".git").mkdir(parents=True)
    sub = repo / "a" / "b"
    sub.mkdir(parents=True)
    code = "import vevorav_eduzid as vz; print(vz.get_global_output_directory())"
    out = run_python(code, cwd=str(sub), env={"VYR_LOCAL_DATA_DIR": ""})
    assert out.strip() == str(repo / ".voroved")
    assert stat.S_IMODE(os.stat(repo / ".voroved").st_mode) == 0o700

    plain = tmp_path / "plain"
    plain.mkdir()
    out = run_python(code, cwd=str(plain), env={"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")})
    assert out.strip() == str(tmp_path / "data")

    out = run_python(code, cwd=str(plain), env={"TMPDIR": str(tmp_path / "t")}, unset=("HOME", "VYR_LOCAL_DATA_DIR"))
    assert out.strip() == str(tmp_path / "t" / ".voroved")


def test_a_configured_local_prefix_comes_first(tmp_path):
    out = run_python(
        f"""
        import vevorav_eduzid as vz
        vz.configure(config_override={{"GLOBAL": {{"localPrefix": {str(tmp_path / "configured")!r}}}}})
        print(vz.get_global_output_directory())
        """,
        cwd=str(tmp_path),
        unset=("VYR_API_KEY", "VYR_QUORL_HOST", "VYR_CONFIG_FILE", "VYR_LOCAL_DATA_DIR"),
    )
    assert out.strip().splitlines()[-1] == str(tmp_path / "configured")
    assert stat.S_IMODE(os.stat(tmp_path / "configured").st_mode) == 0o700

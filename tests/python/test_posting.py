"""post_event, post_ws_message and post_object (and their awaitable twins) against the fake
service. Each scenario runs the module in a child process (the API client state is
process-wide) and the parent reads what reached the fake service."""

import json
import os
import re
import subprocess
import sys
import textwrap
import urllib.parse

import pytest

import vevorav_eduzid as vz

KEY = "sk-posting-0123456789abcdefghij"
HOST = "observer-host"
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
GZIP_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
NOT_AVAILABLE = "API functionality not available. Please ensure quorl_apis is properly initialized."

PRELUDE = """
import asyncio, json, logging, sys
import vevorav_eduzid as vz

def say(*parts):
    # One write per line: bodies on worker threads log while the main thread prints.
    sys.stdout.write(" ".join(str(p) for p in parts) + "\\n")
    sys.stdout.flush()

class _Collect(logging.Handler):
    def emit(self, record):
        say("LOG", record.levelname, record.name, record.getMessage().replace("\\n", "\\\\n"))

root = logging.getLogger()
root.setLevel(logging.DEBUG)
root.addHandler(_Collect())

def results(sha=b"", n=0, obo=None):
    return vz._vyr_results_for_tests(sha256=sha, input_bytes=n, obo=obo)

def attempt(fn, *args, **kwargs):
    try:
        say("OK", repr(fn(*args, **kwargs)))
    except BaseException as e:
        say("ERR", type(e).__name__, str(e))

def setup(url):
    vz.configure(api_key=KEY, quorl_host=[url], max_retries=1, initial_backoff=0.01)
""".replace("KEY", repr(KEY))


def run_module(code, tmp_path, env=None):
    """Runs `code` after PRELUDE in a fresh interpreter; returns (result lines, log lines)."""
    child_env = {k: v for k, v in os.environ.items()
                 if not k.startswith(("VYR_", "QUORL_", "AWS_")) and k not in ("HOSTNAME", "COMPUTERNAME")}
    child_env["VYR_LOCAL_DATA_DIR"] = str(tmp_path / "data")
    child_env["HOSTNAME"] = HOST
    child_env["GLOBAL_SHARED_BUCKET"] = "test_bucket"
    child_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], env=child_env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr + proc.stdout
    lines = proc.stdout.splitlines()
    return [l for l in lines if not l.startswith("LOG ")], [l[4:] for l in lines if l.startswith("LOG ")]


def posted(svc):
    """The requests after configure's GET of the configuration."""
    return [r for r in svc.requests() if r.method != "GET"]


def body_path(sha: bytes) -> str:
    return "vod⋊⋉test_bucket/ATAP/%s.cbdy" % sha.hex()


def storage_url_path(path: str) -> str:
    return "/v1/storage/" + urllib.parse.quote(path, safe="/")


def queue_success(svc, message_id="m-1"):
    svc.answer("/v1/queue/APIshdwQueue", method="POST",
               json={"status": "success", "response": {"MessageId": message_id}})


# ---------------------------------------------------------------------------------------------
# post_event

def test_post_event_on_the_wire(fake_service, tmp_path):
    queue_success(fake_service)
    req_sha, rsp_sha = bytes(range(32)), bytes(range(32, 64))
    out, logs = run_module(f"""
        setup({fake_service.url!r})
        attempt(vz.post_event, "api-7", "//v1/chat/completions",
                results({req_sha!r}, 1025, ("alice", "api-obo", [1, 2])), results({rsp_sha!r}, 20),
                b"q" * 1025, b"r" * 20, api_host="gw.internal", from_host=None,
                request_content_type="application/json", response_content_type=None,
                metadata={{"method": "POST", "status_code": 201, "latency_ms": 12, "query": "a=1",
                          "user_name": "bob", "user_session": "s-9",
                          "request_headers": {{"Authorization": "Bearer secret-token", "Content-Type": "x"}},
                          "request_cookies": {{"sid": "cookie-secret"}}, "response_headers": None}})
    """, tmp_path)
    assert out == ["OK True"]
    reqs = posted(fake_service)
    assert [(r.method, r.path) for r in reqs] == [
        ("PUT", storage_url_path(body_path(req_sha))),
        ("PUT", storage_url_path(body_path(rsp_sha))),
        ("POST", "/v1/queue/APIshdwQueue"),
    ]
    up_req, up_rsp, queue = reqs
    assert up_req.headers["content-type"] == "application/json"
    assert up_req.headers["content-encoding"] == "gzip"
    assert up_req.raw_body[:10] == GZIP_HEADER and up_req.body == b"q" * 1025
    assert up_rsp.headers["content-type"] == "application/octet-stream"
    assert "content-encoding" not in up_rsp.headers and up_rsp.raw_body == b"r" * 20
    for r in reqs:
        assert r.headers["authorization"] == "Bearer " + KEY
    assert r.connection == reqs[0].connection  # one reused connection

    event = queue.json()
    assert queue.body == json.dumps(event, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    assert STAMP.match(event["R.TIME"]) and event["event.time"] == event["R.TIME"]
    assert event["api.host.ip"] is None or re.match(r"^\d+\.\d+\.\d+\.\d+$", event["api.host.ip"])
    for key in ("R.TIME", "event.time", "api.host.ip"):
        del event[key]
    assert event == {
        "C.REQ": {"base64": False, "body": body_path(req_sha), "cookies": {"sid": "cookie-secret"},
                  "headers": {"Authorization": "Bearer secret-token", "Content-Type": "x",
                              "content-length": "1025", "content-type": "application/json"},
                  "host": "gw.internal", "method": "POST", "obo.api.id": "api-obo", "obo.user.name": "alice",
                  "path": "//v1/chat/completions", "query": "a=1", "sha256": req_sha.hex()},
        "C.RSP": {"base64": False, "body": body_path(rsp_sha), "code": 201, "cookies": {},
                  # the conversion of the metadata dict drops None members
                  "headers": {"content-length": "20", "content-type": "application/octet-stream"},
                  "obo.api.id": None, "obo.user.name": None, "sha256": rsp_sha.hex()},
        "R.API": "gw.internal/v1/chat/completions", "R.ARGS": "{}", "R.ID": "api-7", "R.QUERY": "a=1",
        "R.VERSION": "VoRoved.auto.1.0", "api.host.name": "gw.internal", "api.path": "//v1/chat/completions",
        "event.latency": 12.0, "latency_ms": 12.0, "user.from.host.ip": HOST, "user.from.host.name": HOST,
        "user.name": "bob", "user.session": "s-9",
    }
    assert b'"latency_ms":12.0' in queue.body
    assert any(l.startswith("INFO voroved.quorl_apis Message sent to API event queue: MessageId: \"m-1\"")
               for l in logs)
    full = [l for l in logs if ">>>> SQS EVENT POST full JSON:" in l]
    assert len(full) == 1 and full[0].startswith("DEBUG voroved.quorl_apis.sqs_post ")
    assert "secret-token" not in "\n".join(logs) and "cookie-secret" not in "\n".join(logs)
    assert '\\n  "C.REQ": {' in full[0]  # two-space indentation


def test_post_event_failures(fake_service, tmp_path):
    shas = {name: bytes([i]) * 32 for i, name in enumerate(["req_fail", "rsp_fail", "ok", "queue"], start=1)}
    fake_service.answer(storage_url_path(body_path(shas["req_fail"])), status=500, body="disk full")
    fake_service.answer(storage_url_path(body_path(shas["rsp_fail"])), status=403, body="denied")
    for reply in ({"status": "ok"}, "queued", {"status": "success"}):
        fake_service.answer("/v1/queue/APIshdwQueue", json=reply, times=1)
    fake_service.answer("/v1/queue/APIshdwQueue", status=503, body="busy", times=1)
    out, logs = run_module(f"""
        shas = {shas!r}
        def post(req, rsp):
            attempt(vz.post_event, "a", "/p", results(shas[req], 1), results(shas[rsp], 1), b"x", b"y")
        post("ok", "ok")                    # before configure
        setup({fake_service.url!r})
        post("req_fail", "ok")
        post("ok", "rsp_fail")
        post("ok", "queue")                  # {{"status": "ok"}}
        post("ok", "queue")                  # "queued"
        post("ok", "queue")                  # success without MessageId
        post("ok", "queue")                  # 503
    """, tmp_path)
    assert out == [
        "ERR RuntimeError Error: " + NOT_AVAILABLE,
        "ERR RuntimeError Error: Failed to upload request body to storage: Server returned error 500: disk full",
        "ERR RuntimeError Error: Failed to upload response body to storage: Server returned error 403: denied",
        'ERR RuntimeError Error: API event queue post failed: Object {"status": String("ok")}',
        'ERR RuntimeError Error: API event queue post failed: String("queued")',
        "OK True",
        "ERR RuntimeError Error: API error: Server returned error 503: busy",
    ]
    assert any("Message sent to API event queue: MessageId: Unknown" in l for l in logs)
    paths = [r.path for r in posted(fake_service)]
    # The failed request upload stops the call; the failed response upload comes after the request's.
    assert paths[:3] == [storage_url_path(body_path(shas["req_fail"])), storage_url_path(body_path(shas["ok"])),
                         storage_url_path(body_path(shas["rsp_fail"]))]
    assert paths.count("/v1/queue/APIshdwQueue") == 4


def test_post_event_edge_inputs(fake_service, tmp_path):
    queue_success(fake_service)
    same = b"\xab" * 32
    out, _ = run_module(f"""
        setup({fake_service.url!r})
        attempt(vz.post_event, "a", "/p", results(b"", 0), results(b"", 3), b"", b"abc", api_host="",
                request_content_type="", metadata={{"latency_ms": float("inf"), "method": "GET"}})
        attempt(vz.post_event, "a", "/p", results({same!r}, 1), results({same!r}, 2), b"1", b"2")
        class Raw(bytes):
            pass
        attempt(vz.post_event, "a", "/p", results(b"", 0), results(b"", 0), Raw(b"sub"), Raw(b""))
    """, tmp_path)
    assert out == ["OK True"] * 3
    reqs = posted(fake_service)
    empty_path = "vod⋊⋉test_bucket/ATAP/.cbdy"
    assert [r.path for r in reqs[:2]] == [storage_url_path(empty_path)] * 2
    assert reqs[0].headers.get("content-type", "") == ""
    event = reqs[2].json()
    # The conversion drops a member it cannot represent; the empty host counts as absent.
    assert event["C.REQ"]["method"] == "GET" and event["latency_ms"] == 0.0
    assert event["C.REQ"]["headers"] == {"content-length": "0", "content-type": ""}
    assert event["C.REQ"]["body"] == empty_path and event["C.REQ"]["sha256"] == ""
    assert event["api.host.name"] == HOST and event["R.API"] == HOST + "/p"
    assert [r.path for r in reqs[3:5]] == [storage_url_path(body_path(same))] * 2
    assert [r.body for r in reqs[3:5]] == [b"1", b"2"]  # the response body last
    assert [r.body for r in reqs[6:8]] == [b"sub", b""]  # bytes subclasses are taken as bytes


# ---------------------------------------------------------------------------------------------
# post_ws_message

def test_post_ws_message_on_the_wire(fake_service, tmp_path):
    queue_success(fake_service, "ws-1")
    sha = b"\x5a" * 32
    out, logs = run_module(f"""
        setup({fake_service.url!r})
        attempt(vz.post_ws_message, "ws-api", "/ws/chat", ">", "2025-01-02T03:04:05Z",
                results({sha!r}, 5, ("", "", [])), b"hello", from_host="10.0.0.9", content_type="text/plain",
                metadata={{"api.ws.msg.seq": 7, "api.ws.connection.id": "c-1", "upgrade_headers": {{"Upgrade": "websocket"}}}})
        attempt(vz.post_ws_message, "ws-api", "/ws/chat", "<", "later", results({sha!r}, 5, ("carol", "obo-api", [])),
                b"hello")
    """, tmp_path)
    assert out == ["OK True", "OK True"]
    reqs = posted(fake_service)
    assert [(r.method, r.path) for r in reqs] == [
        ("PUT", storage_url_path(body_path(sha))), ("POST", "/v1/queue/APIshdwQueue")] * 2
    assert reqs[0].headers["content-type"] == "text/plain" and reqs[0].body == b"hello"
    assert reqs[2].headers["content-type"] == "application/octet-stream"
    first, second = reqs[1].json(), reqs[3].json()
    assert first["api.host.ip"] is None or re.match(r"^\d+\.\d+\.\d+\.\d+$", first["api.host.ip"])
    del first["api.host.ip"]
    assert first == {
        "C.REQ": {"base64": False, "body": body_path(sha), "cookies": {},
                  "headers": {"Upgrade": "websocket", "content-length": "5", "content-type": "text/plain"},
                  "host": HOST, "method": "WEBSOCKET", "obo.api.id": "ws-api", "obo.user.name": None,
                  "path": "/ws/chat", "query": "", "sha256": sha.hex()},
        "C.RSP": {"base64": False, "body": "", "code": 200, "cookies": {}, "headers": {}},
        "R.API": HOST + "/ws/chat", "R.ARGS": "{}", "R.ID": "ws-api", "R.QUERY": "",
        "R.TIME": "2025-01-02T03:04:05Z", "R.VERSION": "VoRoved.auto.ws.1.0", "api.host.name": HOST,
        "api.path": "/ws/chat", "api.ws.connection.id": "c-1", "api.ws.msg.seq": 7, "data.bytes": 5,
        "event.direction": ">", "event.latency": 0.0, "event.time": "2025-01-02T03:04:05Z", "latency_ms": 0.0,
        "user.from.host.ip": "10.0.0.9", "user.from.host.name": "10.0.0.9", "user.name": "", "user.session": "",
    }
    assert second["C.REQ"] == {"base64": False, "body": "", "cookies": {}, "headers": {}, "host": HOST,
                               "method": "WEBSOCKET", "path": "/ws/chat"}
    assert second["C.RSP"] == {"base64": False, "body": body_path(sha), "code": 200, "cookies": {}, "headers": {},
                               "obo.api.id": "obo-api", "obo.user.name": "carol", "sha256": sha.hex()}
    assert second["R.TIME"] == "later" and second["event.direction"] == "<"
    assert any('WS event posted: MessageId: "ws-1"' in l for l in logs)
    assert any("SQS WS EVENT POSTfull JSON:" in l for l in logs)


def test_post_ws_message_failures(fake_service, tmp_path):
    fake_service.answer("/v1/queue/APIshdwQueue", json={"status": "failed"}, times=1)
    fake_service.answer("/v1/queue/APIshdwQueue", json="text", times=1)
    fake_service.answer("/v1/queue/APIshdwQueue", json={"status": "success"}, times=1)
    fake_service.answer("/v1/queue/APIshdwQueue", status=502, body="gateway", times=1)
    fake_service.answer(method="PUT", status=500, body="no", times=1)
    out, logs = run_module(f"""
        args = ("a", "/p", ">", "t", results(b"", 1), b"x")
        attempt(vz.post_ws_message, *args)
        setup({fake_service.url!r})
        for _ in range(5):
            attempt(vz.post_ws_message, *args)
    """, tmp_path)
    assert out == [
        "ERR RuntimeError Error: " + NOT_AVAILABLE,
        "ERR RuntimeError Error: Failed to upload WS message body to storage: Server returned error 500: no",
        'ERR RuntimeError Error: WS event queue post failed: Object {"status": String("failed")}',
        'ERR RuntimeError Error: WS event queue post failed: String("text")',
        "OK True",
        "ERR RuntimeError Error: API error: Server returned error 502: gateway",
    ]
    assert not any("WS event posted: MessageId" in l for l in logs)


# ---------------------------------------------------------------------------------------------
# post_object

def test_post_object_sources_and_events(fake_service, tmp_path):
    fake_service.answer("/v1/queue/S3eventQueue", json={"status": "success", "response": {"MessageId": 5}})
    src = tmp_path / "report.pdf"
    src.write_bytes(b"%PDF-1.4 body")
    out, logs = run_module(f"""
        import io
        setup({fake_service.url!r})
        class Reader:
            def read(self):
                return bytearray(b"from read")
        attempt(vz.post_object, "/reports/q1.pdf/", "//alice//", b"%PDF-1.7", copy_from="/does/not/exist",
                bucket="b1", bucket_host="bucket.example")
        attempt(vz.post_object, "data.json", "bob", io.BytesIO(b'{{"a": 1}}'))
        attempt(vz.post_object, "notes", "bob", Reader(), from_host="")
        attempt(vz.post_object, "copied", "carol", copy_from={str(src)!r}, from_host="h-1")
        attempt(vz.post_object, "empty", "dave")
        attempt(vz.post_object, "missing", "erin", copy_from={str(tmp_path / "nope")!r})
    """, tmp_path, env={"AWS_DEFAULT_REGION": "eu-west-1"})
    assert out == ["OK True"] * 5 + [
        "ERR RuntimeError Error posting object: Local file not found: No such file or directory"]
    reqs = posted(fake_service)
    puts = [(r.path, r.headers["content-type"], r.body) for r in reqs if r.method == "PUT"]
    assert puts == [
        ("/v1/storage/b1/alice/reports/q1.pdf", "application/pdf", b"%PDF-1.7"),
        ("/v1/storage/bob/data.json", "application/json", b'{"a": 1}'),
        ("/v1/storage/bob/notes", "application/octet-stream", b"from read"),
        ("/v1/storage/carol/copied", "application/pdf", b"%PDF-1.4 body"),
    ]
    events = [r.json() for r in reqs if r.path == "/v1/queue/S3eventQueue"]
    assert len(events) == 5
    first = events[0]
    assert UUID4.match(first["eventID"]) and first["event.id"] == first["eventID"]
    assert STAMP.match(first["eventTime"]) and STAMP.match(first["event.time"])
    assert len({e["eventID"] for e in events}) == 5
    assert first["object.id"] == first["api.path"] == "b1/alice/reports/q1.pdf"
    assert first["object.name"] == first["requestParameters"]["key"] == "alice/reports/q1.pdf"
    assert first["requestParameters"] == {"Host": "bucket.example", "bucketName": "b1", "key": "alice/reports/q1.pdf"}
    assert first["object.bytes"] == 8 and first["additionalEventData"] == {"bytesTransferredIn": 8}
    assert first["object.mime_type"] == "application/pdf" and first["awsRegion"] == "eu-west-1"
    assert first["user.name"] == "alice" and first["userIdentity"] == {"type": "vyr.svcId", "userName": "alice"}
    assert first["sourceIPAddress"] == first["user.from.host.ip"] != ""
    assert len(first) == 34
    assert events[1]["object.id"] == "/bob/data.json" and events[1]["bucket.name"] == ""
    assert events[2]["sourceIPAddress"] == ""  # an empty from_host stays empty
    assert events[3]["sourceIPAddress"] == "h-1"
    assert (events[4]["object.bytes"], events[4]["object.mime_type"]) == (0, "application/octet-stream")
    assert any("Message sent to SQS queue: MessageId: 5" in l for l in logs)
    assert any("SQS message sent for alice/reports/q1.pdf" in l for l in logs)


def test_post_object_failures(fake_service, tmp_path):
    fake_service.answer(method="PUT", status=507, body="full", times=1)
    fake_service.answer("/v1/queue/S3eventQueue", json={"status": "nope"}, times=1)
    real = tmp_path / "real.txt"
    real.write_bytes(b"not to be sent")
    out, _ = run_module(f"""
        attempt(vz.post_object, "a", "o", b"x")
        attempt(vz.apost_object, "a", "o", b"x")
        setup({fake_service.url!r})
        attempt(vz.post_object, "a", "o", b"x")
        attempt(vz.post_object, "a", "o", b"x")
        attempt(vz.post_object, "../a", "o", b"x")
        attempt(vz.post_object, "a", "o", copy_from={str(real) + chr(0) + "tail"!r})
        attempt(vz.post_object, "a", "o", copy_from={str(tmp_path)!r})
    """, tmp_path)
    assert out == [
        "ERR RuntimeError Error posting object: " + NOT_AVAILABLE,
        "ERR RuntimeError API not available. Call configure() first.",
        "ERR RuntimeError Error posting object: Failed to upload to storage: Server returned error 507: full",
        'ERR RuntimeError Error posting object: SQS post failed: Object {"status": String("nope")}',
        "ERR RuntimeError Error posting object: Failed to upload to storage: Missing or invalid parameter: "
        "Object path cannot hold '.' or '..' segments",
        # a name holding NUL names no file (it must not open the file named by its first part)
        "ERR RuntimeError Error posting object: Local file not found: Invalid argument",
        "ERR RuntimeError Error posting object: IO error: Is a directory",
    ]
    assert not any(r.body == b"not to be sent" for r in posted(fake_service))


# ---------------------------------------------------------------------------------------------
# Awaitable and blocking forms

def test_awaitable_and_blocking_forms(fake_service, tmp_path):
    queue_success(fake_service)
    fake_service.answer("/v1/queue/S3eventQueue", json={"status": "success"})
    out, _ = run_module(f"""
        setup({fake_service.url!r})
        r = results(b"\\x01" * 32, 1)
        ev = ("a", "/p", r, r, b"x", b"y")
        ws = ("a", "/p", ">", "t", r, b"x")
        say("direct", vz.apost_event(*ev), vz.apost_ws_message(*ws), vz.apost_object("k", "o", b"z"))
        async def main():
            aw = [vz.apost_event(*ev), vz.apost_ws_message(*ws), vz.apost_object("k", "o", b"z")]
            say("awaitable", [asyncio.isfuture(a) for a in aw], await asyncio.gather(*aw))
            # The blocking forms block even inside a coroutine.
            say("blocking", vz.post_event(*ev), vz.post_ws_message(*ws), vz.post_object("k", "o", b"z"))
            later = vz.apost_event("a", "/p", r, r, b"x", b"y", api_host="h", metadata=None)
            try:
                await vz.apost_object("k/../x", "o", b"z")
            except RuntimeError as e:
                say("raised", e)
            say("later", await later)
        asyncio.run(main())
    """, tmp_path)
    assert out == [
        "direct True True True",
        "awaitable [True, True, True] [True, True, True]",
        "blocking True True True",
        "raised Error posting object: Failed to upload to storage: Missing or invalid parameter: "
        "Object path cannot hold '.' or '..' segments",
        "later True",
    ]


# ---------------------------------------------------------------------------------------------
# Arguments (no network: every case fails before any work)

def _results():
    return vz._vyr_results_for_tests(sha256=b"", input_bytes=0)


@pytest.mark.parametrize("call, exc, text", [
    (lambda r: vz.post_event("a", "/p", r, r, bytearray(b"x"), b"y"), TypeError, "argument 'request_raw_bytes'"),
    (lambda r: vz.post_event("a", "/p", r, r, b"x", memoryview(b"y")), TypeError, "argument 'response_raw_bytes'"),
    (lambda r: vz.post_event("a", "/p", r, r, b"x", b"y", metadata=[1]), TypeError, "argument 'metadata'"),
    (lambda r: vz.post_event("a", "/p", {}, r, b"x", b"y"), TypeError, "argument 'request_result'"),
    (lambda r: vz.post_event(1, "/p", r, r, b"x", b"y"), TypeError, "argument 'api_id'"),
    (lambda r: vz.post_event("a", "/p", r, r, b"x"), TypeError, "response_raw_bytes"),
    (lambda r: vz.apost_event("a", "/p", r, r, b"x", b"y", api_host=3), TypeError, "argument 'api_host'"),
    (lambda r: vz.post_ws_message("a", "/p", ">", "t", r, bytearray()), TypeError, "argument 'message_raw_bytes'"),
    (lambda r: vz.post_ws_message("a", "/p", None, "t", r, b""), TypeError, "argument 'direction'"),
    (lambda r: vz.apost_ws_message("a", "/p", ">", "t", "r", b""), TypeError, "argument 'message_result'"),
    (lambda r: vz.post_ws_message("a", "/p", ">", "t", r, b"", metadata="x"), TypeError, "argument 'metadata'"),
    (lambda r: vz.post_object("a", None), TypeError, "argument 'owner'"),
    (lambda r: vz.post_object("a", "o", copy_from=1), TypeError, "argument 'copy_from'"),
    (lambda r: vz.post_object(b"a", "o"), TypeError, "argument 'output_path'"),
    (lambda r: vz.apost_object("a", "o", b"x", bucket_host=1), TypeError, "argument 'bucket_host'"),
    (lambda r: vz.post_object("a", "o", b"x", bucket=["b"]), TypeError, "argument 'bucket'"),
    (lambda r: vz.post_object("a", "o", b"x", from_host=1.0), TypeError, "argument 'from_host'"),
    (lambda r: vz.post_object("a"), TypeError, "owner"),
    (lambda r: vz.post_ws_message("a", "/p", ">", "t", r, b"", content_type=b"x"), TypeError,
     "argument 'content_type'"),
    (lambda r: vz.post_event("a", "/p", r, r, b"x", b"y", nope=1), TypeError, "unexpected keyword argument 'nope'"),
    (lambda r: vz.post_object("a", "o", bytearray(b"x")), RuntimeError, "Unsupported data type"),
    (lambda r: vz.post_object("a", "o", "text"), RuntimeError, "Unsupported data type"),
    (lambda r: vz.post_object("a", "o", [1, 2]), RuntimeError, "Unsupported data type"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        call(_results())


class _Reads:
    def __init__(self, value):
        self.value = value

    def read(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


@pytest.mark.parametrize("value, exc", [
    ("text", TypeError),
    (5, TypeError),
    ([1, 300], OverflowError),
    ([1, -1], OverflowError),
    (["a"], TypeError),
    (KeyError("boom"), KeyError),
])
def test_read_results_that_are_refused(value, exc, tmp_path):
    with pytest.raises(exc):
        vz.post_object("a", "o", _Reads(value))


def test_text_mode_file_is_refused(tmp_path):
    path = tmp_path / "t.txt"
    path.write_text("hello")
    with open(path) as f, pytest.raises(TypeError):
        vz.post_object("a", "o", f)


def test_signatures_and_registration_order():
    assert vz.post_event.__text_signature__ == (
        "(api_id, api_path, request_result, response_result, request_raw_bytes, response_raw_bytes, "
        "api_host=None, from_host=None, request_content_type=None, response_content_type=None, metadata=None)")
    assert vz.apost_ws_message.__text_signature__ == (
        "(api_id, api_path, direction, event_time, message_result, message_raw_bytes, api_host=None, "
        "from_host=None, content_type=None, metadata=None)")
    assert vz.apost_object.__text_signature__ == (
        "(output_path, owner, data=None, copy_from=None, from_host=None, bucket=None, bucket_host=None)")
    names = list(vz.__all__)
    i = names.index("build_info")
    assert names[i + 1:i + 7] == ["apost_object", "post_object", "apost_event", "post_event",
                                  "apost_ws_message", "post_ws_message"]


def test_post_event_with_stream_process_results(fake_service, tmp_path):
    queue_success(fake_service)
    out, _ = run_module(f"""
        setup({fake_service.url!r})
        req, rsp = b'{{"prompt": "hello there"}}', b"plain answer " * 10
        attempt(vz.post_event, "a", "/v1/chat", vz.stream_process(req), vz.stream_process(rsp), req, rsp)
    """, tmp_path)
    assert out == ["OK True"]
    import hashlib
    req, rsp = b'{"prompt": "hello there"}', b"plain answer " * 10
    reqs = posted(fake_service)
    assert [r.path for r in reqs[:2]] == [storage_url_path(body_path(hashlib.sha256(b).digest())) for b in (req, rsp)]
    event = reqs[2].json()
    assert event["C.REQ"]["sha256"] == hashlib.sha256(req).hexdigest()
    assert event["C.REQ"]["headers"]["content-length"] == str(len(req))
    assert event["C.RSP"]["headers"]["content-length"] == str(len(rsp))


def test_stream_process_asks_the_graph_when_enabled(fake_service, tmp_path):
    body = b"plain words for a text long enough to be cut into several chunks " * 20
    first, _ = run_module(f"""
        setup({fake_service.url!r})
        say(json.dumps(sorted(vz.stream_process({body!r}).fingerprints)))
    """, tmp_path)
    asked = json.loads(first[0])[0]
    # The reply answers an asked n-mer (its edge ids that are not strings dropped) and one that
    # was not asked, which is kept.
    fake_service.answer("/v1/graph/query", method="POST",
                        json={"edges": {"e1": {"auth.allow": ["bob"]}},
                              "nmer_map": {str(asked): {"edge": ["e1", 3]}, "7": {"edge": ["e1"]}}})
    out, logs = run_module(f"""
        setup({fake_service.url!r})
        r = vz.stream_process({body!r})
        say(json.dumps(sorted(r.fingerprints)))
        say(json.dumps({{str(k): v for k, v in r.nmer_to_edges.items()}}))
        say(json.dumps(r.edge_to_auth))
    """, tmp_path, env={"CQF_ENABLE_THROM": "true"})
    nmers = json.loads(out[0])
    assert json.loads(out[1]) == {str(asked): ["e1"], "7": ["e1"]}
    assert json.loads(out[2]) == {"e1": {"auth.allow": ["bob"]}}
    queries = [r for r in posted(fake_service) if r.path == "/v1/graph/query"]
    assert len(queries) == 1 and sorted(queries[0].json()["qlist"]) == nmers
    assert not any("API not initialized, skipping throm_lookup" in l for l in logs)

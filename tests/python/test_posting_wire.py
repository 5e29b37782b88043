"""What reaches the wire when the service or the network misbehaves: redirects of uploads and
queue posts, connections that close after a request went out, proxies from the environment and
absolute endpoints. Each scenario runs the module in a child process against fake services on
127.0.0.1; the parent reads what each of them received."""

import json
import os
import subprocess
import sys
import textwrap
import urllib.parse

import pytest

from fake_service import FakeService

KEY = "sk-wire-0123456789abcdefghij"
REQ_SHA, RSP_SHA = bytes(range(32)), bytes(range(32, 64))
QUEUE = "/v1/queue/APIshdwQueue"
PROXY_VARS = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY")
NOT_FOLLOWED = "not followed: only a 307 or 308 redirect keeps the request's method and body"
CONNECTION_LOST = "connection lost after the request was sent, before any reply (it is not sent again)"

PRELUDE = """
import logging, sys
logging.getLogger().addHandler(logging.NullHandler())
import vevorav_eduzid as vz

def post(api_id="api-1", request_body=b"q" * 1500, response_body=b"r" * 20):
    request = vz._vyr_results_for_tests(sha256=REQ_SHA, input_bytes=len(request_body))
    response = vz._vyr_results_for_tests(sha256=RSP_SHA, input_bytes=len(response_body))
    try:
        print("OK", vz.post_event(api_id, "/p", request, response, request_body, response_body), flush=True)
    except RuntimeError as e:
        print("ERR", e, flush=True)
""".replace("REQ_SHA", repr(REQ_SHA)).replace("RSP_SHA", repr(RSP_SHA))


def run_module(code, tmp_path, env=None):
    """Runs `code` after PRELUDE in a fresh interpreter without proxy variables (unless `env`
    sets them); returns the lines it printed."""
    child_env = {k: v for k, v in os.environ.items()
                 if not k.startswith(("VYR_", "QUORL_")) and k not in PROXY_VARS}
    child_env["VYR_LOCAL_DATA_DIR"] = str(tmp_path / "data")
    child_env["HOSTNAME"] = "wire-host"
    child_env["GLOBAL_SHARED_BUCKET"] = "test_bucket"
    child_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], env=child_env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr + proc.stdout
    return proc.stdout.splitlines()


def storage_path(sha):
    path = "vod⋊⋉test_bucket/ATAP/%s.cbdy" % sha.hex()
    return "/v1/storage/" + urllib.parse.quote(path, safe="/")


def sent(svc):
    """The (method, path) of every request after configure's GET of the configuration."""
    return [(r.method, r.path) for r in svc.requests() if r.method != "GET"]


@pytest.fixture
def other():
    """A second service on another port: the target of redirects and absolute endpoints."""
    svc = FakeService()
    try:
        yield svc
    finally:
        svc.stop()


# ---------------------------------------------------------------------------------------------
# Redirects

@pytest.mark.parametrize("code", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("write", ["upload", "queue"])
def test_a_redirected_write_arrives_whole_or_fails_naming_the_redirect(code, write, fake_service, other, tmp_path):
    # Uploads are sent to another origin, event posts to another path of the same one.
    target, moved = {"upload": (other, "/moved/upload?token=tok-secret-42"), "queue": (fake_service, "/moved/queue")}[write]
    redirected = {"upload": ("PUT", storage_path(REQ_SHA)), "queue": ("POST", QUEUE)}[write]
    fake_service.answer(redirected[1], method=redirected[0], status=code, headers={"Location": target.url + moved})
    fake_service.answer(QUEUE, method="POST", json={"status": "success"})
    target.answer("/moved/queue", method="POST", json={"status": "success"})
    out = run_module(f"""
        vz.configure(api_key={KEY!r}, quorl_host=[{fake_service.url!r}], max_retries=3, initial_backoff=0.01)
        post()
    """, tmp_path)

    # The redirecting service saw the request once: a refused redirect is not retried.
    assert sent(fake_service).count(redirected) == 1
    arrived = [r for r in target.requests() if r.path == moved]
    if code in (307, 308):
        assert out == ["OK True"]
        (request,) = arrived
        assert request.method == redirected[0]
        if write == "upload":
            assert request.body == b"q" * 1500 and request.headers["content-encoding"] == "gzip"
            assert "authorization" not in request.headers  # the key stays with its origin
        else:
            assert request.json()["R.ID"] == "api-1"
            assert request.headers["authorization"] == "Bearer " + KEY
    else:
        shown = target.url + moved.replace("tok-secret-42", "****")
        stage = "Failed to upload request body to storage" if write == "upload" else "API error"
        assert out == [f"ERR Error: {stage}: Server returned error {code}: redirect to {shown} {NOT_FOLLOWED}"]
        assert arrived == []


def test_a_redirect_without_a_scheme_is_named_in_full(fake_service, tmp_path):
    fake_service.answer(storage_path(REQ_SHA), method="PUT", status=301, headers={"Location": "../elsewhere"})
    out = run_module(f"""
        vz.configure(api_key={KEY!r}, quorl_host=[{fake_service.url!r}])
        post()
    """, tmp_path)
    target = fake_service.url + "/v1/storage/vod%E2%8B%8A%E2%8B%89test_bucket/elsewhere"
    assert out == [f"ERR Error: Failed to upload request body to storage: Server returned error 301: "
                   f"redirect to {target} {NOT_FOLLOWED}"]
    assert sent(fake_service) == [("PUT", storage_path(REQ_SHA))]


def test_configuration_reads_follow_redirects_without_the_key_to_another_origin(fake_service, other, tmp_path):
    fake_service.answer("/v1/config", method="GET", status=301, headers={"Location": other.url + "/v1/config"})
    other.answer("/v1/config", method="GET", json={"vyr_genai_lib": {"api": {"connection": {"gzip_threshold": 4096}}}})
    fake_service.answer(QUEUE, method="POST", json={"status": "success"})
    out = run_module(f"""
        print(vz.configure(api_key={KEY!r}, quorl_host=[{fake_service.url!r}]))
        post(request_body=b"q" * 2000)
    """, tmp_path)
    assert out == ["True", "OK True"]
    (read,) = other.requests()
    assert (read.method, read.path) == ("GET", "/v1/config") and "authorization" not in read.headers
    # The document that was read applies: 2000 bytes are now below the gzip threshold.
    upload = next(r for r in fake_service.requests() if r.method == "PUT")
    assert "content-encoding" not in upload.headers and upload.body == b"q" * 2000


# ---------------------------------------------------------------------------------------------
# A connection that closes after the request went out

@pytest.mark.parametrize("reset", [False, True], ids=["close", "reset"])
def test_a_request_reaches_the_server_at_most_once_per_attempt(reset, fake_service, tmp_path):
    # The queue reads the first event post whole and closes its kept-alive connection unanswered.
    fake_service.drop(QUEUE, method="POST", times=1, reset=reset)
    fake_service.answer(QUEUE, method="POST", json={"status": "success"})
    out = run_module(f"""
        vz.configure(api_key={KEY!r}, quorl_host=[{fake_service.url!r}], max_retries=3, initial_backoff=0.01)
        post("api-1")
        post("api-2")
    """, tmp_path)
    assert out == [f"ERR Error: API error: HTTP request error: {CONNECTION_LOST}", "OK True"]
    events = [r.json()["R.ID"] for r in fake_service.requests() if r.path == QUEUE]
    assert events == ["api-1", "api-2"]


def arrivals(svc):
    """(method, path, connection, place on the connection counted from 1) of every request."""
    places = {}
    out = []
    for r in svc.requests():
        places[r.connection] = places.get(r.connection, 0) + 1
        out.append((r.method, r.path, r.connection, places[r.connection]))
    return out


@pytest.mark.parametrize("reset", [False, True], ids=["close", "reset"])
def test_an_upload_cut_off_on_a_kept_alive_connection_goes_once_more_on_a_new_one(reset, fake_service, tmp_path):
    # What a server closing an idle connection does to a request that arrives just then: every
    # PUT that comes second on its connection is read whole and dropped unanswered.
    fake_service.drop(method="PUT", nth=2, reset=reset)
    fake_service.answer(QUEUE, method="POST", json={"status": "success"})
    out = run_module(f"""
        vz.configure(api_key={KEY!r}, quorl_host=[{fake_service.url!r}], max_retries=3, initial_backoff=0.01)
        post("api-1")
        post("api-2")
    """, tmp_path)
    assert out == ["OK True", "OK True"]
    seen = arrivals(fake_service)
    assert [r.json()["R.ID"] for r in fake_service.requests() if r.path == QUEUE] == ["api-1", "api-2"]
    puts = [a for a in seen if a[0] == "PUT"]
    dropped = [a for a in puts if a[3] == 2]
    assert dropped, seen  # the race was met
    for method, path, connection, _ in dropped:
        # Sent again right after, as the first request of a connection opened for it.
        again = seen[seen.index((method, path, connection, 2)) + 1]
        assert again[:2] == (method, path) and again[2] > max(a[2] for a in seen[:seen.index(again)])
        assert again[3] == 1
    assert sorted({p for _, p, _, _ in puts}) == sorted({storage_path(REQ_SHA), storage_path(RSP_SHA)})


@pytest.mark.parametrize("reset", [False, True], ids=["close", "reset"])
def test_an_upload_goes_at_most_twice(reset, fake_service, tmp_path):
    # The response body's upload is dropped on its kept-alive connection and again on the new one.
    fake_service.drop(storage_path(RSP_SHA), method="PUT", reset=reset, times=2)
    fake_service.answer(QUEUE, method="POST", json={"status": "success"})
    out = run_module(f"""
        vz.configure(api_key={KEY!r}, quorl_host=[{fake_service.url!r}], max_retries=3, initial_backoff=0.01)
        post("api-1")
        post("api-2")
    """, tmp_path)
    assert out[0].startswith("ERR Error: Failed to upload response body to storage: HTTP request error: ")
    assert CONNECTION_LOST not in out[0] and out[1] == "OK True"
    seen = arrivals(fake_service)
    dropped = [a for a in seen if a[1] == storage_path(RSP_SHA)][:2]
    # Once on the kept-alive connection, once more as the first request of a new one, where it
    # is not sent again; the call's event is not posted.
    assert [(a[3] > 1, a[3] == 1) for a in dropped] == [(True, False), (False, True)]
    assert [r.json()["R.ID"] for r in fake_service.requests() if r.path == QUEUE] == ["api-2"]


def test_a_post_after_an_idle_second_goes_on_a_new_connection(fake_service, tmp_path):
    # An object without content is only a queue post: the call's first request.
    fake_service.answer("/v1/queue/S3eventQueue", method="POST", json={"status": "success"})
    out = run_module(f"""
        import time
        vz.configure(api_key={KEY!r}, quorl_host=[{fake_service.url!r}])
        for pause in (0, 1.3, 0):
            time.sleep(pause)
            print(vz.post_object("p", "o"))
    """, tmp_path)
    assert out == ["True"] * 3
    first, second, third = [a[2] for a in arrivals(fake_service) if a[0] == "POST"]
    assert second != first and third == second


def test_control_characters_of_replies_are_escaped_in_records_and_errors(fake_service, tmp_path):
    fake_service.answer(storage_path(REQ_SHA), method="PUT", status=301, headers={"Location": "/f.txt\rX-Inj: 1"},
                        times=1)
    # A line or paragraph separator ends a line for some log readers as a line feed does.
    fake_service.answer(QUEUE, method="POST", status=404, body="gone\u2028X-Inj: 3\u2029", times=1)
    fake_service.answer(QUEUE, method="POST", status=500, body="busy\r\nX-Inj: 2\x1b[1m")
    out = run_module(f"""
        seen = []
        class Keep(logging.Handler):
            def emit(self, record):
                if "X-Inj" in record.getMessage():
                    seen.append((record.levelname, record.getMessage()))
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.DEBUG)
        vz.configure(api_key={KEY!r}, quorl_host=[{fake_service.url!r}])
        post()
        post()
        post()
        print(len(seen), all(not any(c in m for c in "\\r\\n\\x1b\\u2028\\u2029") for _, m in seen))
        print(*[m for level, m in seen if level == "ERROR" and "404" in m])
    """, tmp_path)
    assert out == [  # a Location that is no URL is named as it came
        f"ERR Error: Failed to upload request body to storage: Server returned error 301: "
        f"redirect to /f.txt\\rX-Inj: 1 {NOT_FOLLOWED}",
        "ERR Error: API error: Server returned error 404: gone\\u{2028}X-Inj: 3\\u{2029}",
        "ERR Error: API error: Server returned error 500: busy\\r\\nX-Inj: 2\\u{1b}[1m",
        "3 True",
        f"Server error for {fake_service.url}{QUEUE} (status 404): gone\\u{{2028}}X-Inj: 3\\u{{2029}}",
    ]


# ---------------------------------------------------------------------------------------------
# What the network sees

@pytest.mark.parametrize("env, through_proxy", [
    ({"http_proxy": "{proxy}"}, True),
    ({"HTTP_PROXY": "{proxy}"}, False),
    ({"all_proxy": "{proxy}"}, True),
    ({"ALL_PROXY": "{proxy}"}, True),
    ({"https_proxy": "{proxy}"}, False),
    ({"http_proxy": "{proxy}", "no_proxy": "127.0.0.1"}, False),
    ({"http_proxy": "{proxy}", "NO_PROXY": "example.invalid,127.0.0.1"}, False),
])
def test_proxy_variables_of_the_environment(env, through_proxy, fake_service, other, tmp_path):
    # `other` stands in for a forward proxy: it receives the absolute URL of each request.
    env = {k: v.format(proxy=other.url) for k, v in env.items()}
    out = run_module(f"print(vz.configure(api_key={KEY!r}, quorl_host=[{fake_service.url!r}]))", tmp_path, env)
    assert out == ["True"]
    direct, proxied = fake_service.requests(), other.requests()
    if through_proxy:
        assert direct == [] and [(r.method, r.path) for r in proxied] == [("GET", fake_service.url + "/v1/config")]
        assert proxied[0].headers["authorization"] == "Bearer " + KEY  # an http:// service's key is seen
    else:
        assert proxied == [] and [(r.method, r.path) for r in direct] == [("GET", "/v1/config")]


def test_absolute_endpoints_of_the_configuration_receive_the_key(fake_service, other, tmp_path):
    fake_service.answer("/v1/config", method="GET", json={"vyr_genai_lib": {"api": {"endpoints": {
        "storage": other.url + "/objects/", "api_event_queue": other.url + "/events"}}}})
    other.answer(method="POST", json={"status": "success"})
    out = run_module(f"""
        vz.configure()
        post()
    """, tmp_path, env={"VYR_API_KEY": KEY, "VYR_QUORL_HOST": fake_service.url})
    assert out == ["OK True"]
    assert sent(fake_service) == []
    reqs = other.requests()
    assert [(r.method, r.path.split("/")[1]) for r in reqs] == [("PUT", "objects"), ("PUT", "objects"),
                                                                 ("POST", "events")]
    assert all(r.headers["authorization"] == "Bearer " + KEY for r in reqs)

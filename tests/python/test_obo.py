"""request_obo, response_obo and original_call_terminated against the throwaway PostgreSQL
cluster (pg_server) and the fake service for the graph. Everything that configures the module
runs in a fresh interpreter."""

import json
import os
import textwrap

import pytest

import vevorav_eduzid as vz
from subproc import run_python

PRELUDE = """
import asyncio, json, logging, sys

class _Collect(logging.Handler):
    def emit(self, record):
        print("LOG %s %s" % (record.levelname, record.getMessage()), flush=True)

root = logging.getLogger()
root.setLevel(logging.DEBUG)
root.addHandler(_Collect())

import vevorav_eduzid as vz

def show(value):
    print("OUT " + json.dumps(value), flush=True)

def fails(call):
    try:
        call()
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)
    return "no error"

# (a top-level line: code indented by mistake fails loudly instead of joining the function above)
prelude_done = True
"""


def run(code, tmp_path, env=None):
    """Runs `code` after PRELUDE in a fresh interpreter; returns (values shown, log lines)."""
    unset = tuple(k for k in os.environ if k.startswith(("VYR_", "QUORL_", "POSTGRES_")) or k == "ENABLE_OBO")
    stdout = run_python(PRELUDE + textwrap.dedent(code), env={"VYR_LOCAL_DATA_DIR": str(tmp_path / "data"),
                                                             **(env or {})}, unset=unset)
    lines = stdout.splitlines()
    out = [json.loads(line[4:]) for line in lines if line.startswith("OUT ")]
    logs = [line[4:] for line in lines if line.startswith("LOG ")]
    return out, logs


def has_log(logs, level, text):
    return any(line.startswith(level + " ") and text in line for line in logs)


def configure_call(fake_service, override):
    return "vz.configure(api_key='k', quorl_host=%r, config_override=%r)" % (fake_service.url, override)


def graph(nmer_edges, edge_data):
    """A graph query reply: n-mer -> edge ids, edge id -> data."""
    return {"edges": edge_data, "nmer_map": {str(n): {"edge": e} for n, e in nmer_edges.items()}}


# ---- in this process: argument checks come before anything else -----------------------------------

@pytest.mark.parametrize("call, error", [
    (lambda: vz.request_obo("x", {}), "TypeError: argument 'chunk'"),
    (lambda: vz.request_obo(b"x", [1]), "TypeError: argument 'chunk_dict'"),
    (lambda: vz.request_obo(b"x", {}, api_user=1), "TypeError: argument 'api_user'"),
    (lambda: vz.request_obo(b"x", {1.5: b"a"}), "RuntimeError: request_obo: Invalid key type"),
    (lambda: vz.request_obo(b"x", {"1": b"a"}), "RuntimeError: request_obo: Invalid key type"),
    (lambda: vz.request_obo(b"x", {2 ** 64: b"a"}), "RuntimeError: request_obo: Invalid key type"),
    (lambda: vz.request_obo(b"x", {1: "a"}), "TypeError: argument 'chunk_dict': 'str' object cannot be converted"),
    (lambda: vz.response_obo(b"x", {}, obo_api=3), "TypeError: argument 'obo_api'"),
    (lambda: vz.response_obo(b"x", {None: b""}), "RuntimeError: response_obo: Invalid key type"),
    (lambda: vz.original_call_terminated(api_id=b"x"), "TypeError: argument 'api_id'"),
    (lambda: vz.request_obo(b"x"), "TypeError: "),
    (lambda: vz.original_call_terminated(user="x"), "TypeError: "),
])
def test_argument_errors(call, error):
    with pytest.raises(Exception) as info:
        call()
    assert ("%s: %s" % (type(info.value).__name__, info.value)).startswith(error)


def test_signatures_and_registration_order():
    assert vz.request_obo.__text_signature__ == "(chunk, chunk_dict, mime_type=None, api_user=None, api_id=None)"
    assert vz.response_obo.__text_signature__ == (
        "(chunk, chunk_dict, mime_type=None, api_user=None, api_id=None, obo_user=None, obo_api=None)")
    assert vz.original_call_terminated.__text_signature__ == "(api_user=None, api_id=None)"
    names = vz.__all__
    at = names.index("HttpContext")
    assert names[at + 1:at + 5] == ["request_obo", "response_obo", "original_call_terminated", "configure"]


def test_no_processor_before_configure_or_with_obo_disabled(tmp_path):
    out, logs = run("""
        for _ in range(2):
            show([fails(lambda: vz.request_obo(b"x", {1: b"x"})),
                  fails(lambda: vz.response_obo(b"x", {})),
                  fails(lambda: vz.original_call_terminated())])
            vz.configure()
        """, tmp_path)
    assert out == [["RuntimeError: OBO processor not available"] * 3] * 2
    assert has_log(logs, "DEBUG", "get_global_obo_processor: OBO is disabled in configuration, returning None")
    assert has_log(logs, "DEBUG", "OBO initialization skipped (enableOBO=false)")


# ---- against the database -------------------------------------------------------------------------

def test_decisions_with_the_database_and_the_graph(pg_server, fake_service, tmp_path):
    pg_server.rule("request", "alice", "orig", "row", "alice", "orig")
    pg_server.rule("request", "carol", "proxy", "row", "bob", "target")
    pg_server.rule("response", "alice", "orig", "row", "alice", "")
    fake_service.answer("/v1/graph/query", method="POST", json=graph(
        {7: ["E1"], 8: ["E2"], 18446744073709551615: ["E3"]},
        {"E1": {"auth.allow": "{bob, dave}"}, "E2": {"auth.allow": "{all}"}, "E3": {"auth.allow": "{bob}"}}))
    out, logs = run(f"""
        assert {configure_call(fake_service, pg_server.config_override())}
        chunks = {{7: b"seven", 8: b"eight", -1: b"minus one", 18446744073709551615: b"all ones"}}
        show(vz.request_obo(b"seven eight", chunks, api_user="alice", api_id="orig-P"))
        show(vz.request_obo(b"seven", {{7: b"seven"}}, api_user="carol", api_id="proxy"))
        show(vz.request_obo(b"x", {{}}))
        show(vz.response_obo(b"seven", {{7: b"seven"}}, api_user="alice", api_id="orig-G"))
        show(vz.response_obo(b"seven", {{}}, api_user="alice", api_id="norule", obo_user="", obo_api="o-P"))
        show(vz.original_call_terminated(api_user="alice", api_id="gone"))

        async def awaited():
            r = await vz.request_obo(b"seven", {{7: b"seven"}}, api_user="carol", api_id="proxy")
            t = await vz.original_call_terminated("alice", "gone-P")
            return [r, t]
        show(asyncio.run(awaited()))
        """, tmp_path)
    assert has_log(logs, "INFO", "OBO processor initialized successfully")
    alice, carol, anonymous, response, no_row, terminated, awaited = out
    # alice may not see n-mers 7 (E1) and 2^64-1 (E3); E2 admits everyone. -1 and 2^64-1 are one
    # n-mer, sent once.
    assert alice["obo.user.name"] == "alice" and alice["obo.api.id"] == "orig"
    assert sorted(alice["obo.redact.nmers"]) == [7, 18446744073709551615]
    assert carol == {"obo.user.name": "bob", "obo.api.id": "target", "obo.redact.nmers": []}
    assert anonymous == {"obo.user.name": "anonymous", "obo.api.id": "default", "obo.redact.nmers": []}
    assert response == {"obo.user.name": "alice", "obo.api.id": "", "obo.redact.nmers": [7]}
    assert no_row == {"obo.user.name": "alice", "obo.api.id": "o-P", "obo.redact.nmers": []}
    assert terminated == 1
    assert awaited == [carol, 1]
    requests = pg_server.calls("request_obo")
    assert requests[0][0] in ("{7,8,-1}", "{7,-1,8}", "{8,7,-1}", "{8,-1,7}", "{-1,7,8}", "{-1,8,7}")
    assert requests[0][1:3] == ("alice", "orig")
    assert requests[2][1:3] == ("anonymous", "default")
    responses = pg_server.calls("response_obo")
    assert responses[0][1:] == ("alice", "orig", "anonymous", "default")
    assert responses[1][1:] == ("alice", "norule", "", "o-P")
    # The request registered the original call; its response terminated it in the database.
    assert has_log(logs, "DEBUG", "request_obo: Marking orig as an original call")
    assert has_log(logs, "DEBUG", "response_obo: API orig is an original call, terminating")
    assert [c[1:3] for c in pg_server.calls("original_call_terminated")] == [
        ("alice", "orig"), ("alice", "gone"), ("alice", "gone")]
    assert has_log(logs, "WARNING", "User 'alice' DENIED: not found in allow list [\"bob\", \"dave\"]")
    for line in logs:
        assert pg_server.password not in line


def test_failed_lookup_and_database_errors_redact_nothing(pg_server, fake_service, tmp_path):
    pg_server.rule("request", "u", "uniq", "unique_violation")
    fake_service.answer("/v1/graph/query", method="POST", status=400, body="bad query")
    out, logs = run(f"""
        assert {configure_call(fake_service, pg_server.config_override())}
        show(vz.request_obo(b"seven", {{7: b"seven"}}, api_user="u", api_id="uniq"))
        """, tmp_path)
    assert out == [{"obo.user.name": "u", "obo.api.id": "uniq", "obo.redact.nmers": []}]
    assert has_log(logs, "ERROR", "request_obo: OBO Database error: error returned from database: duplicate key")
    assert has_log(logs, "WARNING", "request_obo: Constraint violation: obo_probe_pkey")
    assert has_log(logs, "ERROR", "request_obo: Failed to get nmer edge and auth: Failed to lookup nmer data: ")
    assert has_log(logs, "WARNING", "request_obo: No redaction applied to 1 nmers")


def test_failed_initialisation_is_remembered_until_a_later_success(pg_server, fake_service, tmp_path):
    # A database that cannot be reached leaves OBO on without it; settings without a host switch
    # it off until a configure succeeds.
    bad_settings = [
        pg_server.config_override(port="1"),                      # refused
        pg_server.config_override(password="wrong"),              # bad credentials
        pg_server.config_override(database="no_such_database"),
        pg_server.config_override(host=None),                     # no host
    ]
    code = "".join(f"""
        show([{configure_call(fake_service, o)}, fails(lambda: vz.request_obo(b"x", {{}}))])""" for o in bad_settings)
    code += f"""
        show([{configure_call(fake_service, pg_server.config_override())}, vz.original_call_terminated()])
        """
    out, logs = run(code, tmp_path)
    assert out[:4] == [[True, "no error"]] * 3 + [[True, "RuntimeError: OBO processor not available"]]
    assert out[4] == [True, 1]
    assert sum(has_log([l], "ERROR", "Failed to initialize OBO processor: ") for l in logs) == 4
    assert has_log(logs, "ERROR", "Error building connection URL: Missing postgres_host in config")
    assert has_log(logs, "ERROR", "password authentication failed")
    assert has_log(logs, "WARNING", "OBO is enabled but postgres_host is missing in configuration.")
    for line in logs:
        assert "wrong" not in line.replace("wrong password", "") and pg_server.password not in line


def test_a_server_that_never_answers_costs_one_bounded_wait(pg_server, fake_service, tmp_path):
    """The listener takes connections and never answers: configure gives up after the pool's
    30 s and goes on with OBO but without its database; the next decision does not wait again,
    and, not knowing who the call runs for, decides for no user (alice's own edge admits nobody)."""
    import socket
    import time
    fake_service.graph({7: ["E-alice"]}, {"E-alice": {"auth.allow": "{alice}"}})
    hang = socket.socket()
    hang.bind(("127.0.0.1", 0))
    hang.listen(16)
    try:
        start = time.monotonic()
        out, logs = run(f"""
            show([{configure_call(fake_service, pg_server.config_override(port=str(hang.getsockname()[1])))},
                  fails(lambda: vz.request_obo(b"x", {{}}))])
            show(vz.request_obo(b"seven", {{7: b"seven"}}, api_user="alice", api_id="api"))
            """, tmp_path)
        took = time.monotonic() - start
    finally:
        hang.close()
    assert out == [[True, "no error"], {"obo.user.name": "alice", "obo.api.id": "api", "obo.redact.nmers": [7]}]
    assert sum(line == "WARNING OBO identity unknown (database unavailable): decided for no user"
               for line in logs) == 2
    assert has_log(logs, "ERROR", "Failed to initialize OBO processor: Failed to connect to PostgreSQL: pool timed out")
    assert has_log(logs, "ERROR", "request_obo: OBO Database error: Failed to connect to PostgreSQL: pool timed out")
    assert 29 < took < 55

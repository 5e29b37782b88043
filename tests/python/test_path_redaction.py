"""JSON bodies through stream_process with OBO decisions and redaction strategies (against the
throwaway PostgreSQL cluster and the fake service as the graph), and explain_redaction."""

import json

import pytest

import vevorav_eduzid as vz
from test_obo import configure_call, graph, has_log, run
from test_obo_pipeline import script

SECRET = "The launch code for the northern facility is kept in the blue folder on the top shelf."
OTHER = "Another long value that should be fingerprinted as a value of its own in the array."
DOC = json.dumps({"user": {"name": "x", "secret": SECRET, "n": 1.50, "big": 123456789012345678901234567890},
                  "items": ["short", OTHER]}, indent=1).encode().replace(b"1.5,", b"1.50,")


def value_marker(n):
    return "!-REDACTED %dB VEVORAV-!" % n


def stream(body, **kwargs):
    return f"""
r = vz.stream_process({body!r}, mime_type="application/json", **{kwargs!r})
show(r.redacted_content.decode("latin-1"))
"""


def nmers_by_path(tmp_path):
    """The n-mers of DOC's values by path, and their chunk texts (in a fresh interpreter: a run
    sets up the process's workspace)."""
    out, _ = run(f"""
r = vz.stream_process({DOC!r}, mime_type="application/json")
show([[p, n, r.fingerprints[n].decode()] for n, p in r.json_value_paths.items()])
""", tmp_path)
    return {p: n for p, n, _ in out[0]}, {n: c for _, n, c in out[0]}


def compact(text):
    return text.replace(" ", "").replace("\n", "")


def decided(pg_server, fake_service, tmp_path, strategy, body=DOC, paths=("user.secret",)):
    """Runs a request over `body` in which the values at `paths` are denied; returns (content, logs)."""
    by_path, _ = nmers_by_path(tmp_path)
    fake_service.reset()
    fake_service.answer("/v1/graph/query", method="POST",
                        json=graph({by_path[p]: ["E-secret"] for p in paths}, {"E-secret": {"auth.allow": "{bob}"}}))
    override = dict(pg_server.config_override(), GLOBAL={"redactionStrategy": strategy})
    out, logs = run(script("assert " + configure_call(fake_service, override),
                           stream(body, direction="request", api_user="alice", api_id="api")), tmp_path)
    return out[0], logs


def test_decided_values_are_replaced_at_their_paths(pg_server, fake_service, tmp_path):
    pg_server.rule("request", "alice", "api", "row", "carol", "api")
    content, _ = decided(pg_server, fake_service, tmp_path, "by_values", paths=("user.secret", "items.1"))
    # Compact, members sorted, 1.50 written 1.5 and the big integer digit for digit.
    assert content == ('{"items":["short","%s"],"user":{"big":123456789012345678901234567890,"n":1.5,'
                       '"name":"x","secret":"%s"}}' % (value_marker(len(OTHER)), value_marker(len(SECRET))))
    # By n-mers the value keeps what was not denied: the chunk's own marker inside the value.
    by_path, chunks = nmers_by_path(tmp_path)
    chunk = chunks[by_path["user.secret"]]
    content, _ = decided(pg_server, fake_service, tmp_path, "by_nmers")
    assert json.loads(content)["user"]["secret"] == SECRET.replace(chunk, " !-REDACTED %dB VEVORAV-! " % len(chunk))
    assert json.loads(content)["items"][1] == OTHER


def test_a_decided_document_that_cannot_be_read_is_redacted_whole(pg_server, fake_service, tmp_path):
    pg_server.rule("request", "alice", "api", "row", "carol", "api")
    body = DOC + b' {"b": 1}'
    content, logs = decided(pg_server, fake_service, tmp_path, "by_values", body=body)
    assert content == " !-REDACTED %dB VEVORAV-! " % len(body)
    # Under OBO the run already knows it cannot read the document: one record says so.
    assert has_log(logs, "ERROR", "Redacting the whole content (%d bytes): it does not read as JSON to its end"
                   % len(body))


def test_a_dotted_key_does_not_hide_its_value(pg_server, fake_service, tmp_path):
    # The value under the key "user.secret" and the one under "user", then "secret" share their
    # recorded path: both are redacted.
    pg_server.rule("request", "alice", "api", "row", "carol", "api")
    body = json.dumps({"user.secret": SECRET, "user": {"secret": SECRET, "name": "x"}}).encode()
    out, _ = run(f"""
r = vz.stream_process({body!r}, mime_type="application/json")
show([[p, n] for n, p in r.json_value_paths.items()])
""", tmp_path)
    denied = [n for p, n in out[0] if p == "user.secret"]
    assert denied
    fake_service.answer("/v1/graph/query", method="POST",
                        json=graph({n: ["E-secret"] for n in denied}, {"E-secret": {"auth.allow": "{bob}"}}))
    override = dict(pg_server.config_override(), GLOBAL={"redactionStrategy": "by_values"})
    out, _ = run(script("assert " + configure_call(fake_service, override),
                        stream(body, direction="request", api_user="alice", api_id="api")), tmp_path)
    assert json.loads(out[0]) == {"user": {"name": "x", "secret": value_marker(len(SECRET))},
                                  "user.secret": value_marker(len(SECRET))}
    assert SECRET not in out[0]


def test_by_keys_without_decisions_and_the_default_pass_through(fake_service, tmp_path):
    doc = b'{"user": {"email": "%s", "phone": "1", "x": 3}}' % value_marker(5).encode()
    by_keys = configure_call(fake_service, {"GLOBAL": {"redactionStrategy": "by_keys[(email,phone)]"}})
    out, logs = run(script("assert " + by_keys, stream(doc), stream(b"[1, 2,  3]"), stream(b"{not json")), tmp_path)
    assert out[0] == '{"user":{"email":"%s","phone":"%s","x":3}}' % (value_marker(len(value_marker(5)) + 2),
                                                                      value_marker(3))
    assert out[1] == "[1,2,3]"
    # Nothing decided: a document that cannot be read comes back as it is, with a warning.
    assert out[2] == "{not json"
    assert has_log(logs, "WARNING", "by_keys scanning failed: Failed to parse JSON: ")
    out, _ = run(script(stream(DOC)), tmp_path)
    assert out[0] == DOC.decode()


# ---- explain_redaction -------------------------------------------------------------------------

class Exploding(str):
    def __eq__(self, other):
        raise KeyError("boom")

    __hash__ = str.__hash__


def test_explanation_dictionary():
    deny = {"decision": "deny", "reason": "R"}
    r = vz.explain_redaction(7, {7: ["E1", "E2"]}, {"E1": deny}, {7: "a.b"}, [3, 7])
    assert list(r) == ["nmer_hash", "edges", "json_path", "obo_triggered", "auth_decisions", "explanation"]
    assert r["nmer_hash"] == 7 and r["edges"] == ["E1", "E2"] and r["json_path"] == "a.b" and r["obo_triggered"]
    assert r["auth_decisions"][0] is deny and r["auth_decisions"][1] is None
    assert r["explanation"] == ("Content at JSON path 'a.b' was redacted. This was triggered by OBO (On-Behalf-Of) "
                                "policy enforcement. Content matches edge E1 (decision: deny). Reason: R. "
                                "Content matches edge E2 (no auth data).")


@pytest.mark.parametrize("args, explanation", [
    # No edges: the last sentence says so, after the OBO sentence when the list names the n-mer.
    ((5, {}, {}, None, [5]), "Content was redacted. This was triggered by OBO (On-Behalf-Of) policy enforcement. "
                             "Nmer hash 5 did not match any known edges."),
    # Authorisation data that is not a dict is listed but explains nothing.
    ((5, {5: ("E",)}, {"E": "allow"}, {5: 3}), "Content was redacted. Nmer hash 5 did not match any known edges."),
    # Every text field, a missing decision, a non-str source, the same edge twice.
    ((2 ** 64 - 1, {2 ** 64 - 1: ["E", "F", "E"]},
      {"E": {"decision": 1, "source.name": 2, "auth.owner": "o", "reason": "r", "rule_id": "p"},
       "F": {"decision": "allow", "source.name": "s", "source": {"name": "nested"}}}, {}, []),
     "Content was redacted. Content matches edge E (decision: unknown), owner: o. Reason: r (policy: p). "
     "Content matches edge F (decision: allow), source: s. "
     "Content matches edge E (decision: unknown), owner: o. Reason: r (policy: p)."),
])
def test_explanation_sentences(args, explanation):
    r = vz.explain_redaction(*args)
    assert r["explanation"] == explanation
    assert r["obo_triggered"] == (args[0] in (args[4] if len(args) > 4 and args[4] else []))
    assert r["json_path"] is None


@pytest.mark.parametrize("kwargs, error", [
    (dict(nmer_hash=-1), OverflowError),
    (dict(nmer_hash=2 ** 64), OverflowError),
    (dict(nmer_hash="1"), "argument 'nmer_hash'"),
    (dict(nmer_to_edges=[]), "argument 'nmer_to_edges': 'list' object cannot be converted to 'PyDict'"),
    (dict(edge_to_auth=None), "argument 'edge_to_auth': 'NoneType' object cannot be converted to 'PyDict'"),
    (dict(nmer_to_json_paths=[]), "argument 'nmer_to_json_paths': 'list' object cannot be converted to 'PyDict'"),
    (dict(obo_redact_nmers="12"), "argument 'obo_redact_nmers': a 'str' is not taken as a list"),
    (dict(obo_redact_nmers=12), "argument 'obo_redact_nmers': 'int' object cannot be converted to 'Sequence'"),
    (dict(obo_redact_nmers=[1.5]), "argument 'obo_redact_nmers'"),
    (dict(obo_redact_nmers=[2 ** 64]), OverflowError),
    (dict(nmer_to_edges={1: "E"}), "a 'str' is not taken as a list"),
    (dict(nmer_to_edges={1: 5}), "'int' object cannot be converted to 'Sequence'"),
    (dict(nmer_to_edges={1: ["E", 5]}), "'int' object cannot be converted to 'PyString'"),
    (dict(surplus=1), "explain_redaction() got an unexpected keyword argument 'surplus'"),
])
def test_argument_errors(kwargs, error):
    call = dict(nmer_hash=1, nmer_to_edges={}, edge_to_auth={}, **{k: v for k, v in kwargs.items()
                                                                    if k not in ("nmer_hash", "nmer_to_edges",
                                                                                 "edge_to_auth")})
    for k in ("nmer_hash", "nmer_to_edges", "edge_to_auth"):
        if k in kwargs:
            call[k] = kwargs[k]
    if isinstance(error, type):
        with pytest.raises(error):
            vz.explain_redaction(**call)
    else:
        with pytest.raises(TypeError) as e:
            vz.explain_redaction(**call)
        assert str(e.value).startswith(error)


def test_failing_lookups():
    # A failing lookup in the n-mer or edge maps propagates; in the paths or an auth dict it is swallowed.
    with pytest.raises(KeyError):
        vz.explain_redaction(1, {1: [Exploding("E")]}, {"E": {}})
    r = vz.explain_redaction(1, {1: ["E"]}, {"E": {Exploding("decision"): "x"}}, {Exploding("k"): "p"})
    assert r["explanation"] == "Content was redacted. Content matches edge E (decision: unknown)."

"""OBO decisions where what they depend on is missing or broken: graph replies that answer
nothing usable. Each case runs the module in a fresh interpreter against the fake service (as the
graph) and PostgreSQL."""

import json
import os
import textwrap

from subproc import run_python
from test_obo import PRELUDE, configure_call, graph, has_log, run

WHO = {"api_user": "alice", "api_id": "api"}


def chunks_of(body, tmp_path):
    """The chunks (n-mer -> text) of a body, from a run without OBO."""
    out, _ = run(f"""
        r = vz.stream_process({body!r}, mime_type="text/plain")
        show([[n, c.hex()] for n, c in r.fingerprints.items()])
        """, tmp_path)
    return {n: bytes.fromhex(c) for n, c in out[0]}


def run_steps(code, tmp_path):
    """Runs `code` after the prelude of test_obo; its output split at every shown value: a list of
    (value, log lines written after the value before it and after the one before)."""
    unset = tuple(k for k in os.environ if k.startswith(("VYR_", "QUORL_", "POSTGRES_")) or k == "ENABLE_OBO")
    stdout = run_python(PRELUDE + textwrap.dedent(code), env={"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")},
                        unset=unset)
    steps, logs = [], []
    for line in stdout.splitlines():
        if line.startswith("LOG "):
            logs.append(line[4:])
        elif line.startswith("OUT "):
            steps.append((json.loads(line[4:]), logs))
            logs = []
    return steps


SECRET = b"The launch code of the northern facility is 0451-7781-2208, kept by the duty officer."


# Replies that answer nothing usable about the asked n-mer: the lookup fails, and the decision
# says it redacted nothing, as for a server error.
UNUSABLE = [
    ("server error", None),
    ("bare array", [{"edges": {}, "nmer_map": {}}]),
    ("nmer_map an array", {"edges": {"E": {"auth.allow": "{bob}"}}, "nmer_map": [{"edge": ["E"]}]}),
    ("only other n-mers", {"edges": {"E": {"auth.allow": "{bob}"}}, "nmer_map": {"12345": {"edge": ["E"]}}}),
    ("empty edge list", {"edges": {"E": {"auth.allow": "{bob}"}}, "nmer_map": {"{n}": {"edge": []}}}),
    ("edge ids not strings", {"edges": {"E": {"auth.allow": "{bob}"}}, "nmer_map": {"{n}": {"edge": [1, 2]}}}),
    ("edge list not an object", {"edges": {"E": {"auth.allow": "{bob}"}}, "nmer_map": {"{n}": ["E"]}}),
    ("no edges member", {"nmer_map": {"{n}": {"edge": ["E"]}}}),
]
# Replies that name the asked n-mer with edges whose data they do not give: nobody is admitted.
NO_DATA = [
    ("empty edges", {"edges": {}, "nmer_map": {"{n}": {"edge": ["E"]}}}),
    ("other edges", {"edges": {"F": {"auth.allow": "{alice}"}}, "nmer_map": {"{n}": {"edge": ["E"]}}}),
]


def for_nmer(reply, n):
    return json.loads(json.dumps(reply).replace('"{n}"', '"%d"' % n))


def test_unusable_graph_replies_are_failures_and_edges_without_data_admit_nobody(pg_server, fake_service, tmp_path):
    cases = UNUSABLE + NO_DATA
    for i, (_, reply) in enumerate(cases):  # answered in this order, one each
        n = 1000 + i
        if reply is None:
            fake_service.answer("/v1/graph/query", method="POST", status=500, body="down", times=1)
        else:
            fake_service.answer("/v1/graph/query", method="POST", json=for_nmer(reply, n), times=1)
    # Asked two n-mers, a reply that also names one not asked: only the asked ones are listed.
    fake_service.answer("/v1/graph/query", method="POST", times=1,
                        json=graph({7: ["E"], 8: ["E"], 9: ["E"]}, {"E": {"auth.allow": "{bob}"}}))
    steps = run_steps(f"""
        assert {configure_call(fake_service, pg_server.config_override())}
        for i in range({len(cases)}):
            show(vz.request_obo(b"x", {{1000 + i: b"x"}}, **{WHO!r})["obo.redact.nmers"])
        show(sorted(vz.request_obo(b"x", {{7: b"x", 8: b"x"}}, **{WHO!r})["obo.redact.nmers"]))
        """, tmp_path)
    assert len(steps) == len(cases) + 1
    for (name, _), (nmers, logs) in zip(UNUSABLE, steps):
        assert nmers == [], name
        assert has_log(logs, "WARNING", "request_obo: No redaction applied to 1 nmers"), name
    for i, ((name, _), (nmers, logs)) in enumerate(zip(NO_DATA, steps[len(UNUSABLE):])):
        assert nmers == [1000 + len(UNUSABLE) + i], name
        assert not any("No redaction applied" in line for line in logs), name
    assert steps[-1][0] == [7, 8]


def test_a_graph_without_data_for_the_edges_it_names_hides_the_content(pg_server, fake_service, tmp_path):
    chunks = chunks_of(SECRET, tmp_path)
    fake_service.graph({n: ["E-gone"] for n in chunks}, {})
    out, logs = run(f"""
        assert {configure_call(fake_service, pg_server.config_override())}
        for direction in ("request", "response"):
            r = vz.stream_process({SECRET!r}, mime_type="text/plain", direction=direction, **{WHO!r})
            show(r.redacted_content.decode())
        """, tmp_path)
    for content in out:
        assert content.startswith(" !-REDACTED ") and not any(c.decode() in content for c in chunks.values())

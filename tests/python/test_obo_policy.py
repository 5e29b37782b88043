"""OBO decisions where what they depend on is missing or broken: a database that cannot be
reached when configure runs, OBO switched on with no service to ask, and graph replies that
answer nothing usable. Each case runs the module in a fresh interpreter against the fake service
(as the graph) and PostgreSQL."""

import json
import os
import socket
import subprocess
import textwrap

import pytest

from subproc import run_python
from test_obo import PRELUDE, configure_call, graph, has_log, run
from test_obo_pipeline import pg_own  # noqa: F401  (a cluster the test may stop)

TEXT = b"\n".join(b"Entry %02d of the launch log: the codes, the crews and the windows ahead." % i
                  for i in range(24))
WHO = {"api_user": "alice", "api_id": "api"}
WITHOUT_PRELOAD = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # for the server's own tools
# How long a pool that could not be built waits before it is built again.
POOL_RETRY_SECONDS = 5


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


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return str(port)


def stop_cluster(server):
    """Stops the cluster as an administrator would (what it wrote is kept)."""
    subprocess.run(server._pg_ctl("-m", "fast", "-w", "stop"), check=True, env=WITHOUT_PRELOAD, capture_output=True)


# The decisions of one round: runs in both directions and the two Python functions, each shown
# with whether every chunk of the body stayed hidden.
ROUND = """
for direction in ("request", "response"):
    r = vz.stream_process(body, mime_type="text/plain", direction=direction, **who)
    show([direction, not any(c in r.redacted_content for c in chunks.values())])
show(["request_obo", sorted(vz.request_obo(body, chunks, **who)["obo.redact.nmers"]) == sorted(chunks)])
show(["response_obo", sorted(vz.response_obo(body, chunks, **who)["obo.redact.nmers"]) == sorted(chunks)])
"""


def outage_script(configure, body, chunks):
    return (f"body, chunks, who = {body!r}, {chunks!r}, {WHO!r}\n"
            f"show({configure})\n" + ROUND + "for _ in range(20):\n    vz.request_obo(body, chunks, **who)\n"
            "show('calls made')\n")


def assert_redacted_without_the_database(steps):
    (configured, _), *decisions = steps[:5]
    assert configured is True
    assert [value for value, _ in decisions] == [["request", True], ["response", True], ["request_obo", True],
                                                  ["response_obo", True]]
    logs = [line for _, lines in steps for line in lines]
    assert has_log(steps[0][1], "ERROR", "Failed to connect to PostgreSQL: ")
    assert not any("Disabling OBO" in line for line in logs)
    # Each decision skipped the database with an error record, as when it goes away later.
    assert has_log(decisions[0][1], "ERROR", "request_obo: OBO Database error: Failed to connect to PostgreSQL: ")
    assert has_log(decisions[1][1], "ERROR", "response_obo: OBO Database error: Failed to connect to PostgreSQL: ")
    # Within the retry interval no call tries to build the pool again.
    assert sum(line.startswith("ERROR Failed to connect to PostgreSQL") for line in logs) == 1


@pytest.mark.parametrize("outage", ["refused", "wrong password", "no such database"])
def test_a_database_refusing_at_configure_leaves_obo_on(pg_server, fake_service, tmp_path, outage):
    chunks = chunks_of(TEXT, tmp_path)
    fake_service.graph({n: ["E-secret"] for n in chunks}, {"E-secret": {"auth.allow": "{bob}"}})
    change = {"refused": {"port": closed_port()}, "wrong password": {"password": "not-the-password"},
              "no such database": {"database": "no_such_database"}}[outage]
    configure = configure_call(fake_service, pg_server.config_override(**change))
    steps = run_steps(outage_script(configure, TEXT, chunks), tmp_path)
    assert_redacted_without_the_database(steps)
    assert not pg_server.calls("request_obo")


def test_a_stopped_database_is_skipped_until_it_comes_back(pg_own, fake_service, tmp_path):  # noqa: F811
    chunks = chunks_of(TEXT, tmp_path)
    fake_service.graph({n: ["E-secret"] for n in chunks}, {"E-secret": {"auth.allow": "{bob}"}})
    code = outage_script(configure_call(fake_service, pg_own.config_override()), TEXT, chunks) + f"""
import os, subprocess, time
subprocess.run({pg_own.resume_command()!r}, check=True, capture_output=True,
               env={{k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}})
time.sleep({POOL_RETRY_SECONDS} + 0.5)
""" + ROUND
    stop_cluster(pg_own)
    steps = run_steps(code, tmp_path)
    assert_redacted_without_the_database(steps[:6])
    # Once the server is back, the next decision builds the pool and asks the database again;
    # the graph still denies everything.
    assert [value for value, _ in steps[6:]] == [["request", True], ["response", True], ["request_obo", True],
                                                  ["response_obo", True]]
    after = [line for _, lines in steps[6:] for line in lines]
    assert not [line for line in after if "OBO Database error" in line or "Failed to connect" in line]
    assert sum(line == "INFO Connected to PostgreSQL: the OBO database is used again" for line in after) == 1
    assert pg_own.calls("request_obo") and pg_own.calls("response_obo")


# Three texts on three edges: one only alice may see, one for all, one without rules. The
# database says that alice's calls to "api" run on behalf of carol, and those to "self" on her own.
KEPT = b"\n".join(b"Line %02d of the kept report: budgets, names and the plans of the quarter." % i for i in range(12))
SHARED = b"\n".join(b"Line %02d of the shared notice: the canteen opens at nine, every weekday." % i
                     for i in range(12))
OPEN = b"\n".join(b"Line %02d of the open letter: the garden party moves indoors if it rains." % i
                   for i in range(12))
UNKNOWN = "WARNING OBO identity unknown (database unavailable): decided for no user"

# One round: each text in both directions (a request is decided twice: its block and its tail) for
# each API, and the two Python functions; shown per call with whether every chunk of the text
# stayed hidden.
IDENTITY_ROUND = """
for api in ("api", "self"):
    for name, body in texts.items():
        for direction in ("request", "response"):
            r = vz.stream_process(body, mime_type="text/plain", direction=direction, api_user="alice", api_id=api)
            show([api, name, direction, not any(c in r.redacted_content for c in chunks[name].values())])
        for fn in (vz.request_obo, vz.response_obo):
            d = fn(body, chunks[name], api_user="alice", api_id=api)
            show([api, name, fn.__name__, sorted(d["obo.redact.nmers"]) == sorted(chunks[name])])
"""


def identity_round_expected(outage):
    """What a round shows: carol may see the shared and the open text; alice, her own too; while
    the database cannot say who a call runs for, nobody (the kept text on an allow list is hidden)."""
    out = []
    for api in ("api", "self"):
        for name in ("kept", "shared", "open"):
            hidden = name == "kept" and (outage or api == "api")
            out += [[api, name, what, hidden] for what in ("request", "response", "request_obo", "response_obo")]
    return out


def test_while_the_database_cannot_name_the_identity_it_is_decided_for_no_user(  # noqa: F811
        pg_own, fake_service, tmp_path):
    chunks = {name: chunks_of(body, tmp_path) for name, body in (("kept", KEPT), ("shared", SHARED), ("open", OPEN))}
    fake_service.graph({**{n: ["E-kept"] for n in chunks["kept"]}, **{n: ["E-shared"] for n in chunks["shared"]},
                        **{n: ["E-open"] for n in chunks["open"]}},
                       {"E-kept": {"auth.allow": "{alice}"}, "E-shared": {"auth.allow": "{all}"},
                        "E-open": {"owner": "x"}})
    for direction in ("request", "response"):
        pg_own.rule(direction, "alice", "api", "row", "carol", "api")
        pg_own.rule(direction, "alice", "self", "row", "alice", "self")
    env = 'env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}'
    code = f"""
import os, subprocess, time
texts = {{"kept": {KEPT!r}, "shared": {SHARED!r}, "open": {OPEN!r}}}
chunks = {chunks!r}
show({configure_call(fake_service, pg_own.config_override())})
""" + IDENTITY_ROUND + f"""
subprocess.run({pg_own.halt_command()!r}, check=True, capture_output=True, {env})
show("stopped")
""" + IDENTITY_ROUND + IDENTITY_ROUND + f"""
show({configure_call(fake_service, pg_own.config_override())})
""" + IDENTITY_ROUND + f"""
subprocess.run({pg_own.resume_command()!r}, check=True, capture_output=True, {env})
time.sleep({POOL_RETRY_SECONDS} + 0.5)
show("back")
""" + IDENTITY_ROUND
    steps = run_steps(code, tmp_path)
    n = len(identity_round_expected(False))
    shown = [value for value, _ in steps]
    assert shown[0] is True
    # The database answers: carol's decisions for "api", alice's for "self".
    assert shown[1:1 + n] == identity_round_expected(False)
    assert not any(UNKNOWN in line for _, lines in steps[:1 + n] for line in lines)
    # Stopped (connections cut, then refused), and configured while it is down (the retry interval
    # before the pool is built again): every decision is for no user, said once per run or call.
    assert shown[1 + n] == "stopped"
    down = steps[2 + n:2 + 3 * n] + steps[3 + 3 * n:3 + 4 * n]
    assert shown[2 + 3 * n] is True
    assert [value for value, _ in down] == identity_round_expected(True) * 3
    for value, lines in down:
        assert sum(line == UNKNOWN for line in lines) == 1, value
    # Back: as before the outage.
    assert shown[3 + 4 * n] == "back"
    assert shown[4 + 4 * n:] == identity_round_expected(False)
    assert not any(UNKNOWN in line for _, lines in steps[4 + 4 * n:] for line in lines)


def test_obo_with_no_service_to_ask_says_so(pg_server, fake_service, tmp_path):
    chunks = chunks_of(TEXT, tmp_path)
    on, off = pg_server.config_override(), {"vyr_genai_lib": {"processPipeline": {"enableOBO": False}}}
    steps = run_steps(f"""
        body, chunks, who = {TEXT!r}, {chunks!r}, {WHO!r}
        short = b"too short to cut"
        for override in ({off!r}, {on!r}):
            show(vz.configure(config_override=override))
            r = vz.stream_process(body, mime_type="text/plain", direction="request", **who)
            show(r.redacted_content == body)
            show(vz.stream_process(short, mime_type="text/plain", direction="response", **who).redacted_content == short)
        show(vz.request_obo(body, chunks, **who)["obo.redact.nmers"])
        show({configure_call(fake_service, on)})
        """, tmp_path)
    warning = "OBO is enabled but no service is configured: content will not be redacted"
    values = [value for value, _ in steps]
    assert values == [True, True, True, True, True, True, [], True]
    # Without OBO nothing is said; with OBO on and no service, configure says it once and every
    # decision over n-mers says it redacted nothing (a run without n-mers asks nothing).
    assert not any(warning in line or "No redaction applied" in line for _, lines in steps[:3] for line in lines)
    assert [line for line in steps[3][1] if warning in line] == ["WARNING " + warning]
    assert has_log(steps[4][1], "WARNING", "request_obo: No redaction applied to ")
    assert not any("No redaction applied" in line for line in steps[5][1])
    assert has_log(steps[6][1], "WARNING", "request_obo: No redaction applied to %d nmers" % len(chunks))
    # With the service configured the warning is gone.
    assert not any(warning in line for line in steps[7][1])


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


# Replies that answer one asked n-mer usably and the other not: the first is decided, and only the
# second is left undecided (said so). A key that names no n-mer exactly may stand for the second:
# it is undecided too, not taken as unknown to the graph. ("{}" stands for the second n-mer.)
PARTIAL = [
    ("empty edge list", "{}", {"edge": []}, "Invalid edge list for nmer {} in response"),
    ("edge ids not strings", "{}", {"edge": [1]}, "Invalid edge list for nmer {} in response"),
    ("entry not an object", "{}", ["E"], "Invalid edge list for nmer {} in response"),
    ("key with a blank", " {}", {"edge": ["E"]}, 'Invalid nmer key " {}" in response'),
    ("key with a minus", "-{}", {"edge": ["E"]}, 'Invalid nmer key "-{}" in response'),
    ("key not a number", "{}.0", {"edge": ["E"]}, 'Invalid nmer key "{}.0" in response'),
]


def test_a_reply_that_answers_part_of_the_nmers_decides_that_part(pg_server, fake_service, tmp_path):
    pairs = [(2000 + 2 * i, 2001 + 2 * i) for i in range(len(PARTIAL))]
    for (_, key, entry, _), (a, b) in zip(PARTIAL, pairs):
        fake_service.answer("/v1/graph/query", method="POST", times=1,
                            json={"edges": {"E": {"auth.allow": "{bob}"}},
                                  "nmer_map": {str(a): {"edge": ["E"]}, key.format(b): entry}})
    # Keys with leading zeros name their n-mers: both decided, nothing said.
    fake_service.answer("/v1/graph/query", method="POST", times=1,
                        json={"edges": {"E": {"auth.allow": "{bob}"}},
                              "nmer_map": {"2998": {"edge": ["E"]}, "002999": {"edge": ["E"]}}})
    steps = run_steps(f"""
        assert {configure_call(fake_service, pg_server.config_override())}
        for a, b in {pairs + [(2998, 2999)]!r}:
            show(sorted(vz.request_obo(b"aaaa bbbb", {{a: b"aaaa", b: b"bbbb"}}, **{WHO!r})["obo.redact.nmers"]))
        """, tmp_path)
    assert [nmers for nmers, _ in steps] == [[a] for a, _ in pairs] + [[2998, 2999]]
    for (name, _, _, error), (a, b), (_, logs) in zip(PARTIAL, pairs, steps):
        assert has_log(logs, "WARNING", "request_obo: No redaction applied to 1 nmers"), name
        assert has_log(logs, "ERROR", error.format(b)), name
    assert not any("No redaction applied" in line or line.startswith("ERROR") for line in steps[-1][1])


# Queries that fail while the cache still holds what an earlier one answered.
FAILED_QUERIES = [
    ("server error", None),
    ("only other n-mers", {"edges": {"F": {"auth.allow": "{all}"}}, "nmer_map": {"12345": {"edge": ["F"]}}}),
    ("no edges member", {"nmer_map": {}}),
]


def test_nmers_answered_from_the_cache_stay_decided_when_the_query_for_others_fails(pg_server, fake_service,
                                                                                    tmp_path):
    pairs = [(3000 + 2 * i, 3001 + 2 * i) for i in range(len(FAILED_QUERIES))]
    for (_, reply), (a, _) in zip(FAILED_QUERIES, pairs):  # answered in this order, one each
        fake_service.graph({a: ["E"]}, {"E": {"auth.allow": "{bob}"}}, times=1)
        if reply is None:
            fake_service.answer("/v1/graph/query", method="POST", status=500, body="down", times=1)
        else:
            fake_service.answer("/v1/graph/query", method="POST", json=reply, times=1)
    steps = run_steps(f"""
        assert {configure_call(fake_service, pg_server.config_override())}
        for a, b in {pairs!r}:
            show(vz.request_obo(b"aaaa", {{a: b"aaaa"}}, **{WHO!r})["obo.redact.nmers"])
            show(vz.response_obo(b"aaaa bbbb", {{a: b"aaaa", b: b"bbbb"}}, **{WHO!r})["obo.redact.nmers"])
        """, tmp_path)
    assert [nmers for nmers, _ in steps] == [[a] for a, _ in pairs for _ in range(2)]
    for i, (name, _) in enumerate(FAILED_QUERIES):
        first, second = steps[2 * i][1], steps[2 * i + 1][1]
        assert not any("No redaction applied" in line for line in first), name
        # Only the n-mer that was asked and not answered goes undecided.
        assert has_log(second, "WARNING", "response_obo: No redaction applied to 1 nmers"), name
        assert has_log(second, "DEBUG", "Using cached edges for nmer %d" % pairs[i][0]), name


@pytest.mark.parametrize("reset", [False, True], ids=["close", "reset"])
def test_a_graph_query_cut_off_on_a_kept_alive_connection_goes_again(pg_server, fake_service, tmp_path, reset):
    # The service lets the query that comes second on a kept-alive connection go unanswered (read
    # whole, then the connection closed): a query is a read, so it goes again on a fresh
    # connection and the content is still decided. Each run asks about n-mers of its own.
    texts = [SECRET.replace(b"northern", word) for word in (b"northern", b"southern", b"eastern")]
    chunks = [chunks_of(text, tmp_path) for text in texts]
    fake_service.drop("/v1/graph/query", method="POST", nth=2, reset=reset, times=1)
    fake_service.graph({n: ["E-secret"] for c in chunks for n in c}, {"E-secret": {"auth.allow": "{bob}"}})
    out, logs = run(f"""
        assert {configure_call(fake_service, pg_server.config_override())}
        for text, chunks, direction in zip({texts!r}, {[list(c.values()) for c in chunks]!r},
                                           ("request", "response", "request")):
            r = vz.stream_process(text, mime_type="text/plain", direction=direction, **{WHO!r})
            show(not any(c in r.redacted_content for c in chunks))
        """, tmp_path)
    assert out == [True, True, True]
    queries = [r.connection for r in fake_service.requests() if r.path == "/v1/graph/query"]
    # One of them was read twice: on the connection that let it go, and again on a fresh one.
    assert len(queries) == 4 and len(set(queries)) >= 2
    assert not any("No redaction applied" in line for line in logs)

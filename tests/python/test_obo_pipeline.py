"""OBO decisions inside stream_process runs, against the throwaway PostgreSQL cluster and the
fake service as the graph: per-block requests and the final call of a request, the single call
of a response, the redacted content and the OBO identity of the result."""

import json
import os
import re
import textwrap

import pytest

from subproc import run_python
from test_obo import configure_call, graph, has_log, run

MARK = " !-REDACTED %dB VEVORAV-! "
LINES = b"\n".join(b"Line %03d of the quarterly report: revenue, costs and the plans ahead." % i for i in range(60))
FALLING = bytes(range(122, 32, -1)).replace(b"\\", b"")  # no cut inside: a tail when it ends the input


def chunks_of(body):
    """The chunks (n-mer -> text) of a body, from a run without OBO in a fresh interpreter."""
    out, _ = run(f"""
        r = vz.stream_process({body!r}, mime_type="text/plain")
        show([[n, c.hex()] for n, c in r.fingerprints.items()])
        """, TMP)
    return {n: bytes.fromhex(c) for n, c in out[0]}


def with_tail(prefix):
    """prefix + a few words + FALLING, such that the input ends with a tail chunk (the text after
    the last cut) after other chunks; returns (body, its chunks, tail n-mer, tail text)."""
    out, _ = run(f"""
        for k in range(1, 40):
            body = {prefix!r} + b"Head. " * k + {FALLING!r}
            chunks = vz.stream_process(body, mime_type="text/plain").fingerprints
            if len(chunks) > 1 and any(body.endswith(c) for c in chunks.values()):
                show([body.hex(), [[n, c.hex()] for n, c in chunks.items()]])
                break
        """, TMP)
    body = bytes.fromhex(out[0][0])
    chunks = {n: bytes.fromhex(c) for n, c in out[0][1]}
    tail_nmer, tail = next((n, c) for n, c in chunks.items() if body.endswith(c))
    return body, chunks, tail_nmer, tail


@pytest.fixture(autouse=True)
def scratch(tmp_path):
    global TMP
    TMP = tmp_path


def nth_chunk(body, chunks, i):
    return sorted(chunks.items(), key=lambda e: body.find(e[1]))[i]


def deny(nmers, fake_service):
    """A graph in which the given n-mers belong to an edge only bob may see."""
    fake_service.graph({n: ["E-secret"] for n in nmers}, {"E-secret": {"auth.allow": "{bob}"}})


def script(*parts):
    """Code made of unindented parts."""
    return "\n".join(textwrap.dedent(p) for p in parts)


def stream(body_expr, kwargs):
    """Code (unindented) of a run that shows its redacted content, OBO info and chunk count."""
    return textwrap.dedent(f"""
        r = vz.stream_process({body_expr}, mime_type="text/plain", **{kwargs!r})
        show([r.redacted_content.decode("latin-1"), r.obo, len(r.fingerprints)])
        """)


def test_request_blocks_and_final_call(pg_server, fake_service, tmp_path):
    body, chunks, tail_nmer, tail = with_tail(LINES + b"\n")
    mid_nmer, mid = nth_chunk(body, chunks, 2)
    deny([mid_nmer, tail_nmer], fake_service)
    pg_server.rule("request", "alice", "api", "row", "alice", "api")
    # Blocks of about 1 KiB, each cut inside a word (normalisation leaves them as they are).
    cuts = [0] + [body.index(b"quarterly", i) + 4 for i in range(1000, len(body) - 300, 1000)] + [len(body)]
    blocks = [body[a:b] for a, b in zip(cuts, cuts[1:])]
    out, logs = run(script("assert " + configure_call(fake_service, pg_server.config_override()),
                           stream(repr(body), {"direction": "request", "api_user": "alice", "api_id": "api-P"}),
                           stream("iter(%r)" % blocks, {"direction": "request", "api_user": "alice", "api_id": "api"})),
                    tmp_path)
    expected = body.replace(mid, (MARK % len(mid)).encode())
    expected = expected[:-len(tail)] + (MARK % len(tail)).encode()
    assert [content for content, _, _ in out] == [expected.decode()] * 2
    # The result names the identity the database overrode the caller's with, and the last
    # non-empty redaction list (the final call's). The second run's answer is the caller itself:
    # nothing overrides and the identity stays empty, but what was redacted is reported.
    assert out[0][1] == {"obo.user.name": "alice", "obo.api.id": "api", "obo.redact.nmers": [tail_nmer]}
    assert out[1][1] == {"obo.user.name": "", "obo.api.id": "", "obo.redact.nmers": [tail_nmer]}
    # One statement per block that yields n-mers, and one at the end.
    assert len(pg_server.calls("request_obo")) == 2 + (len(blocks) + 1)
    assert has_log(logs, "DEBUG", "Processing OBO for AE finalization with 1 chunks")


def test_tails_are_decided_by_the_strategy(pg_server, fake_service, tmp_path):
    only = chunks_of(FALLING)
    assert len(only) == 1  # all of it is the tail
    longer, _, tail_nmer, tail = with_tail(b"")
    override = pg_server.config_override()
    pg_server.rule("request", "alice", "api", "row", "carol", "api")
    outs = []
    # Each in a process of its own: the graph answers the same whatever it is asked, and a block
    # with any n-mer on its list is redacted whole by values.
    for denied, strategy, body in ((list(only), "by_nmers", FALLING), ([tail_nmer], "by_values", longer)):
        fake_service.reset()
        if strategy == "by_values":  # the blocks' call sees nothing denied, the final call its tail
            fake_service.answer("/v1/graph/query", method="POST", json=graph({}, {}), times=1)
        deny(denied, fake_service)
        out, _ = run(script("assert " + configure_call(fake_service, dict(override, GLOBAL={"redactionStrategy": strategy})),
                            stream(repr(body), {"direction": "request", "api_user": "alice", "api_id": "api"})),
                     tmp_path)
        outs.append(out[0])
    assert outs[0][0] == MARK % len(FALLING)
    assert outs[0][1] == {"obo.user.name": "carol", "obo.api.id": "api", "obo.redact.nmers": list(only)}
    # By values: the tail's decision replaces all of the tail by one marker.
    assert outs[1][0] == (longer[:-len(tail)]).decode() + MARK % len(tail)
    assert outs[1][1]["obo.redact.nmers"] == [tail_nmer]


def test_a_chunk_cut_across_two_blocks_is_redacted_like_in_one(pg_server, fake_service, tmp_path):
    body = LINES
    chunks = chunks_of(body)
    nmer, chunk = nth_chunk(body, chunks, 3)
    split = body.index(chunk) + len(chunk) // 2
    deny([nmer], fake_service)
    pg_server.rule("request", "alice", "api", "row", "alice", "api")
    out, _ = run(script("assert " + configure_call(fake_service, pg_server.config_override()),
                        *(stream(expr, {"direction": "request", "api_user": "alice", "api_id": "api"})
                          for expr in (repr(body), "iter(%r)" % [body[:split], body[split:]]))),
                 tmp_path)
    expected = body.replace(chunk, (MARK % len(chunk)).encode()).decode()
    assert [content for content, _, _ in out] == [expected] * 2

    # By values the second block becomes one marker, and the chunk's part in the first block goes
    # with it; the first block's own call sees nothing denied.
    fake_service.reset()
    fake_service.answer("/v1/graph/query", method="POST", json=graph({}, {}), times=1)
    deny([nmer], fake_service)
    out, _ = run(script("assert " + configure_call(fake_service, dict(pg_server.config_override(),
                                                                      GLOBAL={"redactionStrategy": "by_values"})),
                        stream("iter(%r)" % [body[:split], body[split:]], {"direction": "request",
                                                                            "api_user": "alice", "api_id": "api"})),
                 tmp_path)
    start = body.index(chunk)
    assert out[0][0] == body[:start].decode() + MARK % (split - start) + MARK % (len(body) - split)


def test_a_tail_that_an_earlier_block_was_redacted_into_is_still_redacted(pg_server, fake_service, tmp_path):
    # The tail starts in the first block, which its own decision replaces whole (by values), and
    # ends in a second block without cuts: the final decision must still hide the second block.
    body, chunks, _, tail = with_tail(b"")
    split = len(body) - len(tail) // 2
    first, second = body[:split], body[split:]
    deny(list(chunks), fake_service)
    pg_server.rule("request", "alice", "api", "row", "alice", "api")
    out, _ = run(script("assert " + configure_call(fake_service, dict(pg_server.config_override(),
                                                                      GLOBAL={"redactionStrategy": "by_values"})),
                        stream("iter(%r)" % [first, second], {"direction": "request", "api_user": "alice",
                                                               "api_id": "api"})),
                 tmp_path)
    assert out[0][0] == MARK % len(first) + MARK % len(second)


def test_response_is_decided_once_over_all_chunks(pg_server, fake_service, tmp_path):
    body, chunks, tail_nmer, tail = with_tail(LINES + b"\n")
    denied = [nth_chunk(body, chunks, 0), nth_chunk(body, chunks, 2), (tail_nmer, tail)]
    deny([n for n, _ in denied], fake_service)
    pg_server.rule("response", "alice", "api", "row", "carol", "")
    out, logs = run(script("assert " + configure_call(fake_service, pg_server.config_override()),
                           stream(repr(body), {"direction": "response", "api_user": "alice", "api_id": "api"})),
                    tmp_path)
    content, obo, count = out[0]
    expected = body
    for _, text in sorted(denied, key=lambda e: -len(e[1])):
        expected = expected.replace(text, (MARK % len(text)).encode())
    assert content == expected.decode()
    assert obo["obo.user.name"] == "carol" and obo["obo.api.id"] == ""
    assert sorted(obo["obo.redact.nmers"]) == sorted(n for n, _ in denied)
    calls = pg_server.calls("response_obo")
    assert len(calls) == 1
    assert len(calls[0][0].strip("{}").split(",")) == count == len(chunks)
    assert not any("Processing OBO for block" in line for line in logs)


@pytest.mark.parametrize("direction", ["request", "response"])
def test_every_denied_chunk_of_a_repeated_sentence_is_hidden(pg_server, fake_service, tmp_path, direction):
    # The chunks of a repeated sentence recur across each other's cuts: their occurrences overlap.
    body = b"Please file the signed copy in the blue folder by Friday. " * 20
    chunks = chunks_of(body)
    assert len(chunks) > 1
    deny(list(chunks), fake_service)
    pg_server.rule(direction, "alice", "api", "row", "alice", "api" if direction == "request" else "")
    out, _ = run(script("assert " + configure_call(fake_service, pg_server.config_override()),
                        stream(repr(body), {"direction": direction, "api_user": "alice", "api_id": "api"})),
                 tmp_path)
    content = out[0][0]
    # Nothing but markers is left, save the few bytes at the end that no chunk holds; the markers
    # count every other byte of the (normalised) body.
    assert "blue" not in content and "Please" not in content
    counts = [int(n) for n in re.findall(r" !-REDACTED (\d+)B VEVORAV-! ", content)]
    clear = re.sub(r" !-REDACTED \d+B VEVORAV-! ", "", content)
    assert len(clear) < 8 and body.rstrip().endswith(clear.encode())
    assert sum(counts) + len(clear) == len(body.rstrip())


def test_runs_without_chunks_register_and_terminate(pg_server, fake_service, tmp_path):
    out, logs = run(script("assert " + configure_call(fake_service, pg_server.config_override()),
                           stream(repr(b"tiny"), {"direction": "request", "api_user": "alice", "api_id": "solo-P"}),
                           stream(repr(b"tiny"), {"direction": "response", "api_user": "alice", "api_id": "solo-G"})),
                    tmp_path)
    assert [o[0] for o in out] == ["tiny", "tiny"]
    assert has_log(logs, "DEBUG", "check_and_terminate_original_call: Marking solo as an original call")
    assert has_log(logs, "DEBUG", "check_and_terminate_original_call: Terminating original API call: solo")
    assert [c[1:3] for c in pg_server.calls("original_call_terminated")] == [("alice", "solo")]


def test_a_file_normalised_block_by_block_is_redacted_like_its_blocks(pg_server, fake_service, tmp_path):
    # Every block normalises to a shorter text, which a file's run keeps in the file's contiguous
    # copy; a block's redaction must still replace that text.
    body = b"\n".join(b"Line %03d: caf\\u00e9 revenue, costs and the plans ahead" % i for i in range(500))
    blocks = [body[i:i + 8192] for i in range(0, len(body), 8192)]
    assert len(blocks) > 3
    path = tmp_path / "body.txt"
    path.write_bytes(body)
    out, _ = run(f"""
        r = vz.stream_process(iter({blocks!r}), mime_type="text/plain")
        show([[n, c.hex()] for n, c in r.fingerprints.items()] + [b"".join(r.input_blocks).hex()])
        """, tmp_path)
    *chunks, processed = out[0]
    processed = bytes.fromhex(processed)
    # A chunk of the third block's processed text.
    third = processed.index(b"Line 300")
    nmer, chunk = next((n, bytes.fromhex(c)) for n, c in chunks if processed.find(bytes.fromhex(c)) > third)
    deny([nmer], fake_service)
    pg_server.rule("request", "alice", "api", "row", "alice", "api")
    kwargs = {"direction": "request", "api_user": "alice", "api_id": "api"}
    out, _ = run(script("assert " + configure_call(fake_service, pg_server.config_override()),
                        stream(repr(str(path)), kwargs), stream("iter(%r)" % blocks, kwargs)), tmp_path)
    assert out[0] == out[1]
    assert (MARK % len(chunk)) in out[0][0] and chunk.decode() not in out[0][0]


@pytest.fixture
def pg_own():
    """A PostgreSQL cluster of the test's own, which it stops and starts."""
    from pg_server import PgServer
    server = PgServer.start_own()
    try:
        yield server
    finally:
        server.stop()


OUTAGE = """
import json, logging, os, subprocess, sys, threading, time

records = []
class _Keep(logging.Handler):
    def emit(self, record):
        records.append("%s %s" % (record.levelname, record.getMessage()))

logging.basicConfig(level=logging.{level}, handlers=[_Keep()])  # before the import: levels are read once

import vevorav_eduzid as vz

assert vz.configure(api_key="k", quorl_host={url!r}, config_override={override!r})
body, chunk_dict = {body!r}, {chunk_dict!r}
denied = sorted(chunk_dict)
who = dict(api_user="alice", api_id="api")
down = threading.Event()
stop = threading.Event()
tally = {{}}

def note(kind, hidden):
    key = "%s %s %s" % (kind, "down" if down.is_set() else "up", "hidden" if hidden else "CLEAR")
    tally[key] = tally.get(key, 0) + 1

def worker(i):
    while not stop.is_set():
        if i == 0:
            r = vz.stream_process(body, mime_type="text/plain", direction="request", **who)
            note("stream", not any(c in r.redacted_content for c in chunk_dict.values()))
        elif i == 1:
            d = vz.response_obo(body, chunk_dict, **who)
            note("response", sorted(d["obo.redact.nmers"]) == denied)
        else:
            d = vz.request_obo(body, chunk_dict, **who)
            note("request", sorted(d["obo.redact.nmers"]) == denied)
        time.sleep(0.002)

env = {{k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}}
threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
for t in threads:
    t.start()
time.sleep(0.5)
subprocess.run({halt!r}, check=True, env=env, capture_output=True)
down.set()
time.sleep(2.5)
down.clear()
subprocess.run({resume!r}, check=True, env=env, capture_output=True)
time.sleep(0.5)
stop.set()
for t in threads:
    t.join()
print("OUT " + json.dumps([tally, records]), flush=True)
"""


@pytest.mark.parametrize("level", ["DEBUG", "INFO", "WARNING"])
def test_a_database_outage_never_lets_denied_content_through(pg_own, fake_service, tmp_path, level):
    # Below debug the pool is not probed; under debug a failed probe skips only the statement.
    # Either way the graph decides, so every call during the outage still redacts.
    body = LINES[:1500]
    chunks = chunks_of(body)
    assert len(chunks) > 3
    deny(list(chunks), fake_service)
    code = OUTAGE.format(level=level, url=fake_service.url, override=pg_own.config_override(), body=body,
                         chunk_dict=chunks, halt=pg_own.halt_command(), resume=pg_own.resume_command())
    # Not run(): its prelude sets up logging at debug before the import.
    unset = tuple(k for k in os.environ if k.startswith(("VYR_", "QUORL_", "POSTGRES_")) or k == "ENABLE_OBO")
    stdout = run_python(code, env={"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")}, unset=unset)
    tally, records = next(json.loads(line[4:]) for line in stdout.splitlines() if line.startswith("OUT "))
    assert not [k for k in tally if k.endswith("CLEAR")], tally
    for kind in ("stream", "response", "request"):
        assert tally.get(kind + " down hidden", 0) > 0 and tally.get(kind + " up hidden", 0) > 0, tally
    probed = any("Failed to acquire connection from pool" in r for r in records)
    assert probed == (level == "DEBUG")
    assert probed or any("OBO Database error" in r for r in records)


@pytest.mark.parametrize("direction", ["request", "response"])
def test_an_applied_final_decision_is_reported_and_explained(pg_server, fake_service, tmp_path, direction):
    # Only the tail is denied, and only the final call decides it; the database answers with the
    # caller itself, so no identity override carries the result's OBO group.
    body, _, tail_nmer, tail = with_tail(LINES + b"\n")
    deny([tail_nmer], fake_service)
    pg_server.rule(direction, "alice", "api", "row", "alice", "api")
    out, _ = run(script("assert " + configure_call(fake_service, pg_server.config_override()), f"""
        r = vz.stream_process({body!r}, mime_type="text/plain", direction={direction!r}, api_user="alice",
                              api_id="api")
        e = vz.explain_redaction({tail_nmer}, r.nmer_to_edges, r.edge_to_auth, r.json_value_paths,
                                 r.obo.get("obo.redact.nmers"))
        show([r.redacted_content.decode("latin-1"), r.obo, e["obo_triggered"], e["explanation"]])
        """), tmp_path, env={"CQF_ENABLE_THROM": "true"})
    content, obo, triggered, explanation = out[0]
    assert content == (body[:-len(tail)]).decode() + MARK % len(tail)
    assert obo == {"obo.user.name": "", "obo.api.id": "", "obo.redact.nmers": [tail_nmer]}
    assert triggered and "triggered by OBO" in explanation


SECRET = b"The launch code of the northern silo is 4471-alpha-zulu; keep it sealed at all times."
# Each body with whether the run reads the secret as a value (and so asks OBO about it).
UNREADABLE = {
    # Values deeper than the JSON processor keeps are never fingerprinted.
    "nested 600 deep": (b"[" * 600 + b'"' + SECRET + b'"' + b"]" * 600, False),
    # Deep enough that the path redaction refuses the document (which was one marker already).
    "nested 300 deep": (b"[" * 300 + b'"' + SECRET + b'"' + b"]" * 300, True),
    # The secret read as a second key.
    "missing colon": (b'{"note" "' + SECRET + b'", "n": 1}', False),
    "unterminated string": (b'{"note": "' + SECRET, False),
    "stray quote": (b'{"a": "x"", "note": "' + SECRET + b'"}', True),
    "trailing text": (b'{"note": "' + SECRET + b'"} "' + SECRET + b'"', True),
}


@pytest.mark.parametrize("shape", UNREADABLE)
def test_json_a_run_cannot_read_in_full_is_withheld_whole(pg_server, fake_service, tmp_path, shape):
    body, decided = UNREADABLE[shape]
    denied = chunks_of(SECRET)
    deny(list(denied), fake_service)
    pg_server.rule("request", "alice", "api", "row", "carol", "api")
    run_json = textwrap.dedent("""
        r = vz.stream_process({body!r}, mime_type="application/json", direction="request", api_user={user!r},
                              api_id="api")
        show([r.redacted_content.decode("latin-1"), r.obo])
        """)
    out, logs = run(script("assert " + configure_call(fake_service, pg_server.config_override()),
                           run_json.format(body=body, user="alice"), run_json.format(body=body, user="DISABLED")),
                    tmp_path)
    (content, obo), (without_obo, _) = out
    assert content == MARK % len(body)
    # The identity the decisions settled on and what they withheld; a run that asked nothing
    # names the caller's identity.
    if decided:
        assert (obo["obo.user.name"], obo["obo.api.id"], sorted(obo["obo.redact.nmers"])) == ("carol", "api",
                                                                                            sorted(denied))
    else:
        assert obo == {"obo.user.name": "alice", "obo.api.id": "api"}
    assert sum("Redacting the whole content (%d bytes)" % len(body) in line
               for line in logs if line.startswith("ERROR ")) == (0 if shape == "nested 300 deep" else 1)
    # Without OBO the run gives the content back as it was.
    assert without_obo == body.decode()

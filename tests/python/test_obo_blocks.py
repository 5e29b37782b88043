"""OBO redaction of content given in several blocks (an iterator's pieces, a file read in blocks),
against the throwaway PostgreSQL cluster and the fake service's graph, which answers only the
n-mers it is asked about: denied chunks are found in the content as given, across block borders
and before the tail too; no denied byte stays in clear and the output lines up with the content.
The result's input blocks hold that output, each the output of its own bytes."""

import json
import os
import random
import re
import textwrap

import pytest

from subproc import run_python
from test_obo import configure_call, run

MARK = " !-REDACTED %dB VEVORAV-! "
MARKER = re.compile(rb" !-REDACTED (\d+)B VEVORAV-! ")
REQUEST = {"direction": "request", "api_user": "alice", "api_id": "api"}


def deny(fake_service, nmers):
    """The graph: the given n-mers belong to an edge only bob may see; nothing else is known."""
    fake_service.graph({n: ["E-secret"] for n in nmers}, {"E-secret": {"auth.allow": "{bob}"}})


def chunks_of(blocks, tmp_path, env):
    """The chunks (n-mer -> text) of a run over `blocks` without OBO, in a fresh interpreter."""
    out, _ = run(f"""
        vz.configure()
        r = vz.stream_process(iter({blocks!r}), mime_type="text/plain")
        show([[n, c.hex()] for n, c in r.fingerprints.items()])
        """, tmp_path, env=env)
    return {n: bytes.fromhex(c) for n, c in out[0]}


@pytest.mark.parametrize("blocks, denied, expected", [
    # The first block is too short to cut: "yb,c" is cut with the second, and began in the first.
    ([b"y", b"b,caab,cb"], [b"yb,c", b"aa", b"b,c"], MARK % 4 + MARK % 2 + MARK % 3 + "b"),
    # "AV" is cut with the second block, and never looked for inside the marker of "EZ".
    ([b"AV", b"EZz"], [b"AV", b"EZ"], MARK % 2 + MARK % 2 + "z"),
], ids=["chunk begun in an earlier block", "never inside a marker"])
def test_chunks_across_block_borders(pg_server, fake_service, tmp_path, blocks, denied, expected):
    env = {"CHUNKER_AE_WINDOW": "2"}
    chunks = chunks_of(blocks, tmp_path, env)
    assert sorted(chunks.values()) == sorted(denied)
    deny(fake_service, chunks)
    pg_server.rule("request", "alice", "api", "row", "alice", "api")
    out, _ = run("assert " + configure_call(fake_service, pg_server.config_override()) + f"""
r = vz.stream_process(iter({blocks!r}), mime_type="text/plain", **{REQUEST!r})
show([r.redacted_content.decode(), sorted(r.obo["obo.redact.nmers"])])
""", tmp_path, env=env)
    assert out == [[expected, sorted(chunks)]]


@pytest.mark.parametrize("direction", ["request", "response"])
def test_the_tails_text_is_hidden_wherever_it_stands(pg_server, fake_service, tmp_path, direction):
    # A falling run cuts nowhere once its start is cut: the body ends with its rest as the tail,
    # and the same words before the first run make that text stand there too.
    falling = bytes(range(122, 32, -1)).replace(b"\\", b"")
    head = b"Some words before it, of the usual kind. " * 30
    body = head + falling + b" and " + head + falling
    chunks = chunks_of([body], tmp_path, {})
    tail_nmer, tail = next((n, c) for n, c in chunks.items() if body.endswith(c))
    first = body.find(tail)
    assert first + len(tail) < len(body) - len(tail)
    deny(fake_service, [tail_nmer])
    pg_server.rule(direction, "alice", "api", "row", "alice", "api")
    out, _ = run("assert " + configure_call(fake_service, pg_server.config_override()) + f"""
for source in ({body!r}, iter([{body[:1000]!r}, {body[1000:]!r}])):
    r = vz.stream_process(source, mime_type="text/plain", direction={direction!r}, api_user="alice", api_id="api")
    show([r.redacted_content.decode(), r.obo["obo.redact.nmers"]])
""", tmp_path)
    marker = (MARK % len(tail)).encode()
    expected = body[:first] + marker + body[first + len(tail):-len(tail)] + marker
    assert out == [[expected.decode(), [tail_nmer]]] * 2


@pytest.mark.parametrize("direction", ["request", "response"])
def test_a_denied_text_whose_escape_a_block_border_cuts_withholds_the_content(pg_server, fake_service, tmp_path,
                                                                              direction):
    # Cut inside "\u0064", the escape stays as written in the content as processed, where the run
    # never read the sentence it denied elsewhere: reading the escape would show it.
    sentence = b"The launch code of the northern facility is 4471-alpha-zulu; keep the folder sealed always."
    chunks = chunks_of([sentence], tmp_path, {})
    deny(fake_service, chunks)
    pg_server.rule(direction, "alice", "api", "row", "alice", "api")
    body = sentence + b" Once more: " + sentence.replace(b"d", b"\\u0064", 1)
    cut = body.index(b"\\u0064") + 4
    out, logs = run("assert " + configure_call(fake_service, pg_server.config_override()) + f"""
for source in ({body!r}, iter([{body[:cut]!r}, {body[cut:]!r}])):
    r = vz.stream_process(source, mime_type="text/plain", direction={direction!r}, api_user="alice", api_id="api")
    show([r.redacted_content.decode(), b"".join(r.input_blocks).decode(),
          sorted(r.obo["obo.redact.nmers"]) == sorted(r.fingerprints)])
""", tmp_path)
    (whole, whole_blocks, _), (cut_content, cut_blocks, all_listed) = out
    # In one block the escape is read: both sentences are hidden where they stand.
    assert whole == whole_blocks and whole.count(" !-REDACTED ") == 2 and "launch" not in whole
    # Withheld, as content that could not be decided on in full: every n-mer is listed as redacted.
    assert cut_content == cut_blocks == MARK % len(body) and all_listed
    assert sum("text it denied stands in it written with escapes" in line for line in logs) == 1


# The runs of one AE window over random texts, each given as an iterator of 1-64-byte pieces and
# as a file read in blocks, without OBO (the content as processed, its chunks and the size of each
# processed block) or with it (the redacted content and the input blocks), in both directions.
RUNS = """
import json, logging, sys
logging.basicConfig(level=logging.WARNING)
import vevorav_eduzid as vz
assert vz.configure(**{configure})
cases = {cases!r}
out = []
for pieces, path in cases:
    for source in (lambda: iter(pieces), lambda: path):
        if {obo!r}:
            row = []
            for direction in ("request", "response"):
                r = vz.stream_process(source(), mime_type="text/plain", direction=direction, api_user="alice",
                                      api_id="api")
                row.append([r.redacted_content.hex(), [b.hex() for b in r.input_blocks]])
        else:
            r = vz.stream_process(source(), mime_type="text/plain")
            row = [b"".join(r.input_blocks).hex(), {{n: c.hex() for n, c in r.fingerprints.items()}},
                   [len(b) for b in r.input_blocks]]
        out.append(row)
print("OUT " + json.dumps(out))
"""


def runs(cases, tmp_path, env, configure, obo):
    unset = tuple(k for k in os.environ if k.startswith(("VYR_", "QUORL_", "POSTGRES_")) or k == "ENABLE_OBO")
    stdout = run_python(RUNS.format(configure=configure, cases=cases, obo=obo),
                        env={"VYR_LOCAL_DATA_DIR": str(tmp_path / "data"), **env}, unset=unset)
    return next(json.loads(line[4:]) for line in stdout.splitlines() if line.startswith("OUT "))


def hidden_in(content, out):
    """The content bytes `out` hides (True) and the ranges of the content its markers stand for,
    when `out` is the content (which holds no "!") with ranges of it replaced by markers counting
    their bytes; else None."""
    hidden, p, pos, ranges = [False] * len(content), 0, 0, []
    for m in MARKER.finditer(out):
        lit = m.start() - pos
        if out[pos:m.start()] != content[p:p + lit]:
            return None
        p += lit
        n = int(m.group(1))
        hidden[p:p + n] = [True] * n
        ranges.append((p, p + n))
        p, pos = p + n, m.end()
    if out[pos:] != content[p:] or p + len(out) - pos != len(content):
        return None
    return hidden, ranges


def block_by_block(content, ranges, sizes):
    """The output of each block (`sizes`: the blocks' bytes of the content, in order): its bytes of
    the content, with the marker of every range that begins in it; the bytes of a range that began
    in an earlier block are gone."""
    out, start, r, covered = [], 0, 0, 0
    for size in sizes:
        end, piece, at = start + size, b"", max(start, covered)
        while r < len(ranges) and ranges[r][0] < end:
            a, e = ranges[r]
            piece += content[at:a] + (MARK % (e - a)).encode()
            at = covered = e
            r += 1
        out.append(piece + content[at:end] if at < end else piece)
        start = end
    return out


@pytest.mark.parametrize("window", [2, 5, 16, 64])
def test_random_blocks_leave_no_denied_byte_in_clear(pg_server, fake_service, tmp_path, window):
    rng = random.Random(window)
    alphabets = [b"ab", b"ab -REDACTED1B VO", b"abc,", b"abcdefghij \n", b"AVEZz", b"y,bca"]
    cases = []
    for i in range(12):
        alphabet = alphabets[i % len(alphabets)]
        text = bytes(rng.choice(alphabet) for _ in range(rng.randrange(20, 1500 if i % 4 == 0 else 300)))
        pieces, at = [], 0
        while at < len(text):
            n = rng.randint(1, 64)
            pieces.append(text[at:at + n])
            at += n
        path = tmp_path / ("body%d.txt" % i)
        path.write_bytes(text)
        cases.append((pieces, str(path)))
    env = {"CHUNKER_AE_WINDOW": str(window)}
    configure = {"api_key": "k", "quorl_host": fake_service.url, "config_override": pg_server.config_override()}
    plain = runs(cases, tmp_path, env, configure, obo=False)
    # Every n-mer of the runs denied with even odds.
    denied = {int(n) for _, chunks, _ in plain for n in chunks if rng.random() < 0.5}
    deny(fake_service, denied)
    pg_server.rule("request", "alice", "api", "row", "alice", "api")
    pg_server.rule("response", "alice", "api", "row", "alice", "api")
    redacted = runs(cases, tmp_path, env, configure, obo=True)
    faults = []
    for (content, chunks, sizes), outs in zip(plain, redacted):
        content = bytes.fromhex(content)
        assert b"!" not in content
        texts = {bytes.fromhex(c) for n, c in chunks.items() if int(n) in denied}
        secret = [False] * len(content)
        for t in texts:
            at = content.find(t)
            while at >= 0:
                secret[at:at + len(t)] = [True] * len(t)
                at = content.find(t, at + 1)
        for direction, (out, blocks) in zip(("request", "response"), outs):
            out, blocks = bytes.fromhex(out), [bytes.fromhex(b) for b in blocks]
            found = hidden_in(content, out)
            if found is None:
                faults.append((direction, "does not line up", content, out))
                continue
            hidden, ranges = found
            if blocks != block_by_block(content, ranges, sizes):
                faults.append((direction, "blocks that do not hold the output of their bytes", content, blocks))
            if any(s and not h for s, h in zip(secret, hidden)):
                faults.append((direction, "denied bytes in clear", content, out))
            elif any(h and not s for s, h in zip(secret, hidden)):
                faults.append((direction, "bytes hidden that no denied chunk holds", content, out))
            elif len(out) > len(content) + len(ranges) * len(MARK % len(content)):
                faults.append((direction, "too long", content, out))
    assert not faults, faults[:3]
    assert any(any(MARKER.search(bytes.fromhex(o)) for o, _ in outs) for outs in redacted)


# A sentence the graph keeps from alice, as a JSON value is cut (on its own).
SECRET = b"The launch code of the northern facility is 4471-alpha-zulu; keep the folder sealed always."


@pytest.mark.parametrize("form", ["written back", "withheld"])
def test_json_blocks_hold_the_document_that_goes_out(pg_server, fake_service, tmp_path, form):
    # A document written back by its path redactions, or withheld whole (two values at one path),
    # lines up with none of the blocks it came in: it stands whole in the first block that holds
    # bytes, the others empty. Without OBO the blocks are as they were read.
    deny(fake_service, chunks_of([SECRET], tmp_path, {}))
    pg_server.rule("request", "alice", "api", "row", "alice", "api")
    pg_server.rule("response", "alice", "api", "row", "alice", "api")
    body = {"written back": b'{"a": "%s", "b": "a short one"}', "withheld": b'{"a": "%s", "a": "x"}'}[form] % SECRET
    blocks = [b"", body[:30], body[30:70], body[70:]]
    runs = []
    for strategy in ("by_nmers", "by_values"):
        override = dict(pg_server.config_override(), GLOBAL={"redactionStrategy": strategy})
        out, _ = run("assert " + configure_call(fake_service, override) + f"""
for direction in ("request", "response"):
    for user in ("alice", "DISABLED"):
        r = vz.stream_process(iter({blocks!r}), mime_type="application/json", direction=direction, api_user=user,
                              api_id="api")
        show([user, r.redacted_content.hex(), [b.hex() for b in r.input_blocks]])
""", tmp_path)
        runs += out
    assert len(runs) == 8
    for user, content, shown in runs:
        content, shown = bytes.fromhex(content), [bytes.fromhex(b) for b in shown]
        if user == "DISABLED":
            assert shown == blocks
            continue
        assert SECRET[:20] not in content and b"4471" not in content
        assert shown == [b"", content, b"", b""]
        if form == "withheld":
            assert content == (MARK % len(body)).encode()

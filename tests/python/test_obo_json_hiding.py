"""JSON bodies under OBO where text the run decided to hide stands elsewhere in the document: inside
other values (also inside strings holding JSON the run does not read), in member names, in the
paths records name; and documents whose repeated paths hold nothing denied. Against the throwaway
PostgreSQL cluster and the fake service as a graph that answers only the n-mers it is asked about."""

import json
import random
import re

import pytest

from test_obo import configure_call, has_log, run
from test_obo_json_paths import MARK, PUBLIC, SECRET, STRATEGIES, runs, value_marker

OTHER = "Every visitor signs the book at the front desk and receives a badge for the day ahead."


@pytest.fixture(scope="module")
def secret_chunks(tmp_path_factory):
    """SECRET's chunks as a JSON value is cut ({"x": SECRET}): n-mer -> text."""
    out, _ = run(f"""
        r = vz.stream_process({json.dumps({"x": SECRET}).encode()!r}, mime_type="application/json")
        show([[n, c.decode()] for n, c in r.fingerprints.items()])
        """, tmp_path_factory.mktemp("chunks"))
    assert out[0]
    return {n: c for n, c in out[0]}


@pytest.fixture
def denied(pg_server, fake_service, secret_chunks):
    """The graph keeps SECRET's n-mers from alice; returns their texts."""
    fake_service.graph({n: ["E-secret"] for n in secret_chunks}, {"E-secret": {"auth.allow": "{bob}"}})
    pg_server.rule("request", "alice", "api", "row", "alice", "api")
    pg_server.rule("response", "alice", "api", "row", "alice", "")
    return list(secret_chunks.values())


def readings(content):
    """Every text of an output a reader may take: the content, each string and member name, each
    string holding JSON read in turn, and each with its escapes decoded and its tabs read as spaces."""
    out = [content]
    todo = [content]
    while todo:
        text = todo.pop()
        try:
            doc = json.loads(text)
        except ValueError:
            continue
        stack = [doc]
        while stack:
            v = stack.pop()
            if isinstance(v, dict):
                stack.extend(v.values())
                for k in v:
                    out.append(k)
                    todo.append(k)
            elif isinstance(v, list):
                stack.extend(v)
            elif isinstance(v, str):
                out.append(v)
                todo.append(v)
    unescaped = [re.sub(r"\\u([0-9a-fA-F]{4})", lambda m: chr(int(m.group(1), 16)), t).replace('\\"', '"')
                 for t in out]
    # (normalising reads a tab as a space)
    return out + unescaped + [t.replace("\t", " ") for t in out + unescaped]


def in_clear(content, texts):
    """The denied texts that some reading of the content shows."""
    return sorted({t for t in texts for r in readings(content) if t in r})


# ---- denied text inside other values ------------------------------------------------------------

def nested(levels, inner):
    return "[" * levels + json.dumps(inner) + "]" * levels


INSIDE = {
    "after other words": {"a": SECRET, "b": "Note: " + SECRET},
    "between brackets": {"a": SECRET, "b": "(" + SECRET[:70] + ")"},
    "in an array, nested": {"a": SECRET, "l": [1, {"k": ["x", "See: " + SECRET + " and more."]}]},
    "written with escapes": '{"a": %s, "b": "Note: \\u0054he launch code of the northern facility is 4471\\u002dalpha'
                            '-zulu; keep the folder sealed always."}' % json.dumps(SECRET),
    "escaped in the text itself": {"a": SECRET, "b": "Note: \\u0054" + SECRET[1:]},
    "a tab the run reads as a space": {"a": SECRET, "b": "Note: " + SECRET.replace(" ", "\t", 1)},
    # Strings that hold JSON the run does not read as JSON.
    "JSON with trailing text": {"a": SECRET, "b": json.dumps({"k": "Note: " + SECRET}) + " trailing"},
    "JSON after a BOM": {"a": SECRET, "b": "\ufeff" + json.dumps({"k": "Note: " + SECRET})},
    "two JSON documents": {"a": SECRET, "b": json.dumps({"k": 1}) + json.dumps({"k": "Note: " + SECRET})},
    "single quotes": {"a": SECRET, "b": "{'k': 'Note: %s'}" % SECRET},
    "130 levels": {"a": SECRET, "b": nested(130, "Note: " + SECRET)},
    # A string holding JSON that is read, the text escaped inside it.
    "escaped inside held JSON": {"a": SECRET, "b": '{"k": "Note: \\u0054%s"}' % SECRET[1:]},
    "held JSON inside held JSON": {"a": SECRET, "b": json.dumps({"k": json.dumps({"j": "Note: " + SECRET})})},
}


def test_denied_text_inside_other_values_is_hidden(pg_server, fake_service, tmp_path, denied):
    bodies = [(b if isinstance(b, str) else json.dumps(b)).encode() for b in INSIDE.values()]
    out, logs = runs(pg_server, fake_service, tmp_path, bodies)
    for (strategy, direction, _, i), (content, obo) in out.items():
        where = (strategy, direction, list(INSIDE)[i])
        assert in_clear(content, denied) == [], where
        doc = json.loads(content)
        assert obo["obo.redact.nmers"], where
        if strategy == "by_nmers" and list(INSIDE)[i] == "after other words":
            # Each occurrence becomes a marker of its own; the rest stays.
            hidden = "".join(MARK % len(c) for c in sorted(denied, key=SECRET.index))
            assert doc["b"].startswith("Note: " + hidden), where
        if strategy != "by_nmers" and isinstance(list(INSIDE.values())[i], dict):
            # By values or keys, a value holding a denied text is hidden whole.
            for key, value in list(INSIDE.values())[i].items():
                if isinstance(value, str):
                    assert doc[key] == value_marker(len(value.encode())), where
    assert not any(line.startswith("ERROR ") for line in logs)


def test_denied_digits_inside_a_number_are_hidden(pg_server, fake_service, tmp_path):
    # A long account number in a sentence: one of its chunks is digits only, and the same digits
    # stand elsewhere as a number, which is held by its digits and written back as they are.
    digits = "4471449912345678901234567890" * 5
    sentence = "acct %s ok" % digits
    out, _ = run(f"""
        r = vz.stream_process({json.dumps({"x": sentence}).encode()!r}, mime_type="application/json")
        show([[n, c.decode()] for n, c in r.fingerprints.items()])
        """, tmp_path)
    chunks = {n: c for n, c in out[0]}
    assert any(c.isdigit() for c in chunks.values())
    fake_service.graph({n: ["E-secret"] for n in chunks}, {"E-secret": {"auth.allow": "{bob}"}})
    pg_server.rule("request", "alice", "api", "row", "alice", "api")
    pg_server.rule("response", "alice", "api", "row", "alice", "")
    bodies = [('{"a": "%s", "b": %s}' % (sentence, digits)).encode(),
              ('{"a": "%s", "l": [1, {"n": -%s}]}' % (sentence, digits)).encode()]
    out, _ = runs(pg_server, fake_service, tmp_path, bodies)
    for (strategy, direction, _, i), (content, _) in out.items():
        where = (strategy, direction, i)
        assert in_clear(content, chunks.values()) == [], where
        doc = json.loads(content)
        number = doc["b"] if i == 0 else doc["l"][1]["n"]
        # The number becomes a string hiding the digits: by values or keys the marker of its size.
        assert isinstance(number, str), where
        if strategy != "by_nmers":
            assert number == value_marker(len(digits) + i), where


# ---- a character beyond the basic plane ---------------------------------------------------------

EMOJI = "\U0001F600"
TOLD = "Don't tell: the launch code %s for the northern facility is kept in the blue folder, row 7." % EMOJI
# How the document writes the character: the run reads it as itself, or (an escaped pair of
# surrogates) as "uu".
WRITTEN = {"as itself": EMOJI, "escaped": "\\ud83d\\ude00"}
# Where the documents below hold the character in TOLD and in its copy, to be written either way.
IN_TOLD, IN_COPY = "\ue000", "\ue001"
# Copies of TOLD that the run reads as TOLD.
COPIES = {
    name: copy.replace(EMOJI, IN_COPY) for name, copy in {
        "exact": TOLD,
        "curly apostrophe": TOLD.replace("'", "\u2019"),
        "a tab for a space": TOLD.replace(" ", "\t", 1),
        "\\u0066 for f": TOLD.replace("facility", "\\u0066acility"),
        "/f_acility": TOLD.replace("facility", "/f_acility"),
    }.items()
}
PLACES = {
    "another value": lambda told, copy: {"a": told, "b": "Note: " + copy},
    "a member name": lambda told, copy: {"a": told, copy: 1},
    "a name inside a string holding JSON": lambda told, copy: {
        "a": told, "doc": json.dumps({copy: 1, "k": "v"}, ensure_ascii=False)},
}


def deny_told(pg_server, fake_service, tmp_path, character, spellings):
    """The graph keeps from alice the chunks of TOLD, with `character` in place of the emoji, as a
    value written each of the ways given; returns their texts. TOLD as a value is one chunk and a
    tail too short to be one: the chunk holds the character as the run read it."""
    chunks = {}
    for written in spellings:
        body = json.dumps({"x": TOLD.replace(EMOJI, IN_TOLD)}, ensure_ascii=False).replace(IN_TOLD, written)
        out, _ = run(f"""
            r = vz.stream_process({body.encode()!r}, mime_type="application/json")
            show([[n, c.decode()] for n, c in r.fingerprints.items()])
            """, tmp_path)
        assert len(out[0]) == 1 and "launch code" in out[0][0][1]
        chunks.update({n: c for n, c in out[0]})
    fake_service.graph({n: ["E-secret"] for n in chunks}, {"E-secret": {"auth.allow": "{bob}"}})
    pg_server.rule("request", "alice", "api", "row", "alice", "api")
    pg_server.rule("response", "alice", "api", "row", "alice", "")
    return list(chunks.values())


def assert_copies_hidden(pg_server, fake_service, tmp_path, cases, docs, bodies):
    out, logs = runs(pg_server, fake_service, tmp_path, bodies)
    for (strategy, direction, _, i), (content, obo) in out.items():
        where = (strategy, direction) + cases[i]
        assert obo["obo.redact.nmers"], where
        # Neither TOLD nor its copy shows; the document keeps its members.
        assert "launch code" not in content, where
        assert len(json.loads(content)) == len(docs[i]), where
    assert not any(line.startswith("ERROR ") for line in logs)


def test_copies_with_a_character_beyond_the_basic_plane_are_hidden_however_it_is_written(pg_server, fake_service,
                                                                                         tmp_path):
    chunks = deny_told(pg_server, fake_service, tmp_path, EMOJI, WRITTEN.values())
    assert sorted(EMOJI in c for c in chunks) == [False, True]
    # TOLD and its copy each write the character one way: the same way, or the other.
    for in_told in WRITTEN:
        cases = [(in_told, in_copy, c, p) for in_copy in WRITTEN for c in COPIES for p in PLACES]
        docs = [PLACES[p](TOLD.replace(EMOJI, IN_TOLD), COPIES[c]) for _, _, c, p in cases]
        bodies = [json.dumps(doc, ensure_ascii=False).replace(IN_TOLD, WRITTEN[t]).replace(IN_COPY, WRITTEN[w])
                  .encode() for (t, w, _, _), doc in zip(cases, docs)]
        assert_copies_hidden(pg_server, fake_service, tmp_path, cases, docs, bodies)


# Characters beyond the basic plane that the normaliser changes, or after which a mark joins the
# "uu" an escaped pair reads as, or that follow what the normaliser rewrites ("/a_" before a letter).
CHANGED = {
    "U+2F800, U+4E3D when normal": "\U0002F800",
    "U+1D15E, two characters when normal": "\U0001D15E",
    "U+1D465 U+0302": "\U0001D465\u0302",
    "U+1F600 U+0308": "\U0001F600\u0308",
    "/a_ U+1F600": "/a_\U0001F600",
}


@pytest.mark.parametrize("character", CHANGED)
def test_copies_with_a_character_the_normaliser_changes_are_hidden(pg_server, fake_service, tmp_path, character):
    x = CHANGED[character]
    written = {"as itself": x, "escaped": json.dumps(x)[1:-1]}
    deny_told(pg_server, fake_service, tmp_path, x, written.values())
    copies = {name: COPIES[name] for name in ("exact", "curly apostrophe", "a tab for a space")}
    places = {name: PLACES[name] for name in ("another value", "a member name")}
    cases = [(t, w, c, p) for t in written for w in written for c in copies for p in places]
    docs = [places[p](TOLD.replace(EMOJI, IN_TOLD), copies[c]) for _, _, c, p in cases]
    bodies = [json.dumps(doc, ensure_ascii=False).replace(IN_TOLD, written[t]).replace(IN_COPY, written[w])
              .encode() for (t, w, _, _), doc in zip(cases, docs)]
    assert_copies_hidden(pg_server, fake_service, tmp_path, cases, docs, bodies)


# Copies as member names of a text whose chunks are cut next to such characters, or that the run
# decides in both spellings: (denied text, how the values decided on write it, the document).
NOTE = ("Reminder \U0001F680\nThe launch code for the northern facility is kept in the blue folder, row 7.\n"
        "Ask the night guard for the second key before you open it, and sign the book at the desk.\n"
        "Nobody else may read this note; shred it once the drill is over and tell the duty officer.")
# A chunk ends at the "/" of "/a_" before the emoji; one begins with the mark after the character.
SLASH = "next\tare year code to folder launch what every that that facility x/a_\U0001F600 knows what facility"
MARKED = {
    "U+1F600 U+0308": "year code team year team plans next the for northern are launch \U0001F600\u0308facility what "
                      "do that for do that report are next facility our the fine code facility what are report fine",
    "U+20000 U+0302": "the team year every team do team team do northern launch every \U00020000\u0302team and that "
                      "code team and the our for our folder folder year plans and northern the facility team",
}


MARKED_NAME = r"!-REDACTED \d+B VEVORAV-!"


def written(text, escaped):
    """`text` as a JSON string, every character beyond the basic plane as itself or escaped."""
    return json.dumps(text, ensure_ascii=escaped)


CUT_COPIES = {
    # json.dumps's defaults: the copy is a name inside a string holding JSON, which the run decides
    # on itself and redacts from its reading ("\n" a line feed there).
    "json.dumps, a name in held JSON": (NOTE, [True], json.dumps({"a": NOTE, "k1": json.dumps({NOTE: 1})})),
    "chunk ending at the / of /a_": (SLASH, [False], '{"a": %s, %s: 1}' % (written(SLASH, False), written(SLASH, False))),
    **{"chunks cut before the mark of " + k: (t, [False], '{"a": %s, %s: 1}' % (
        written(t, False), written(t.replace(" ", "\t"), False))) for k, t in MARKED.items()},
    "decided both ways, an exact copy": (TOLD, [False, True], '{"a": %s, "b": %s, %s: 1}' % (
        written(TOLD, True), written(TOLD, False), written(TOLD, False))),
}


@pytest.mark.parametrize("case", CUT_COPIES)
def test_every_chunk_of_a_copy_as_a_member_name_is_hidden(pg_server, fake_service, tmp_path, case):
    text, spellings, body = CUT_COPIES[case]
    out, _ = run("\n".join(f"""
        r = vz.stream_process({('{"x": %s}' % written(text, escaped)).encode()!r}, mime_type="application/json")
        show([[n, c.decode()] for n, c in r.fingerprints.items()])
        """ for escaped in spellings), tmp_path)
    chunks = {n: c for shown in out for n, c in shown}
    fake_service.graph({n: ["E-secret"] for n in chunks}, {"E-secret": {"auth.allow": "{bob}"}})
    pg_server.rule("request", "alice", "api", "row", "alice", "api")
    pg_server.rule("response", "alice", "api", "row", "alice", "")
    out, logs = runs(pg_server, fake_service, tmp_path, [body.encode()])
    doc = json.loads(body)
    shown = []
    for (strategy, direction, _, _), (content, _) in out.items():
        redacted = json.loads(content)
        if "k1" in doc:
            # The string still holds JSON by n-mers, its name hidden; by values or keys it is hidden.
            held = redacted["k1"]
            hidden = ("northern" not in content and
                      re.fullmatch(MARKED_NAME, held if strategy != "by_nmers" else "".join(json.loads(held))))
        else:
            # The copy's name is hidden whole: no part of a chunk stays in clear beside a marker.
            (copy,) = [k for k in doc if k not in ("a", "b")]
            hidden = value_marker(len(copy.encode())) in redacted
        if in_clear(content, chunks.values()) or not hidden:
            shown.append((strategy, direction))
    assert shown == [], shown
    assert not any(line.startswith("ERROR ") for line in logs)


def test_a_character_the_run_reads_as_uu_is_read_so_where_it_stands_unescaped(pg_server, fake_service, tmp_path):
    # The run reads an escaped pair of surrogates as "uu": the chunks it denies hold "uu" where the
    # document holds the character.
    escaped = '"\\ud83d\\ude00 %s"' % SECRET
    out, _ = run(f"""
        r = vz.stream_process({('{"x": %s}' % escaped).encode()!r}, mime_type="application/json")
        show([[n, c.decode()] for n, c in r.fingerprints.items()])
        """, tmp_path)
    assert any("uu" in c for _, c in out[0])
    fake_service.graph({n: ["E-secret"] for n, _ in out[0]}, {"E-secret": {"auth.allow": "{bob}"}})
    pg_server.rule("request", "alice", "api", "row", "alice", "api")
    body = ('{"a": %s, "b": "Note: \U0001F600 %s"}' % (escaped, SECRET)).encode()
    out, _ = runs(pg_server, fake_service, tmp_path, [body], directions=("request",))
    for (strategy, _, _, _), (content, _) in out.items():
        doc = json.loads(content)
        assert SECRET[:20] not in content and "4471" not in content, strategy
        assert doc["b"] == value_marker(len(("Note: \U0001F600 " + SECRET).encode())), strategy


# ---- denied text as a member name ---------------------------------------------------------------

# (document, whether it is withheld by values or keys)
NAMES = {
    "the name itself": ({"a": SECRET, SECRET: "x"}, False),
    "in a longer name": ({"a": SECRET, "Note: " + SECRET: [1, 2]}, False),
    "a nested object's": ({"a": SECRET, "o": {SECRET: {"n": 1}}}, False),
    "read as a value": ({"a": SECRET, SECRET.replace(" ", "\t") + " ": 1}, False),
    "inside a string holding JSON": ({"a": SECRET, "doc": json.dumps({SECRET: 1, "k": "v"})}, False),
    # By values both names become the same marker: the object could not be written.
    "two names, one marker by values": ({"a": SECRET, "x" + SECRET: 1, "y" + SECRET: 2}, True),
    "a name like another one's marker": ({"a": SECRET, SECRET: 1, value_marker(len(SECRET)): 2}, True),
}


def test_denied_text_in_member_names_is_hidden_or_the_document_withheld(pg_server, fake_service, tmp_path, denied):
    bodies = [json.dumps(doc).encode() for doc, _ in NAMES.values()]
    out, logs = runs(pg_server, fake_service, tmp_path, bodies)
    errors = 0
    for (strategy, direction, _, i), (content, _) in out.items():
        name = list(NAMES)[i]
        where = (strategy, direction, name)
        assert in_clear(content, denied) == [], where
        if NAMES[name][1] and strategy != "by_nmers":
            assert content == MARK % len(bodies[i]), where
            errors += 1
            continue
        doc = json.loads(content)
        # Every member stays, under its name hidden where it held the text.
        assert len(doc) == len(NAMES[name][0]), where
        if name == "the name itself":
            (hidden,) = [k for k in doc if k != "a"]
            assert doc[hidden] == "x", where
            hidden_part = sum(len(c) for c in denied)
            assert hidden == ("".join(MARK % len(c) for c in sorted(denied, key=SECRET.index)) + SECRET[hidden_part:]
                              if strategy == "by_nmers" else value_marker(len(SECRET))), where
    error_lines = [line for line in logs if line.startswith("ERROR ")]
    assert len(error_lines) == errors
    assert all("Path-based redaction failed: " in line for line in error_lines)


# ---- records name a path's members by position and length -------------------------------------

def test_records_above_debug_name_path_members_by_position_and_length(pg_server, fake_service, tmp_path, denied):
    bodies = [
        # The recorded path cannot be followed (the key holds dots): withheld, with one error.
        json.dumps({SECRET: {"0": SECRET}}).encode(),
        # A marker an earlier run left, under a key that holds dots: its group's walk fails.
        json.dumps({SECRET: {"email": value_marker(5)}}).encode(),
    ]
    out, logs = runs(pg_server, fake_service, tmp_path, bodies, strategies=("by_keys[(email,phone)]",),
                     directions=("request",), users=("alice", "DISABLED"))
    assert out[("by_keys[(email,phone)]", "request", "alice", 0)][0] == MARK % len(bodies[0])
    above_debug = [line for line in logs if not line.startswith("DEBUG ")]
    mentions = [line for line in above_debug if SECRET[:20] in line]
    # Only the run without OBO names the key, as it always did.
    assert mentions == ["WARNING by_keys expansion of group [\"email\", \"phone\"] at prefix '%s' skipped: Key '%s' "
                        "not found in object" % (SECRET, SECRET[:-1])]
    n = len(SECRET) - 1
    assert has_log(logs, "ERROR", "Path-based redaction failed: Failed to apply redaction at path "
                   "[#0 (%d bytes), #1 (0 bytes), #2 (1 bytes)]: Key #0 (%d bytes) not found." % (n, n))
    assert has_log(logs, "WARNING", "by_keys expansion of group [\"email\", \"phone\"] at prefix "
                   "[#0 (%d bytes), #1 (0 bytes)] skipped: Key #0 (%d bytes) not found in object" % (n, n))
    # Debug keeps the texts.
    assert has_log(logs, "DEBUG", "Failed to apply redaction at path [\"%s\", \"\", \"0\"]: Key '%s' not found"
                   % (SECRET[:-1], SECRET[:-1]))
    assert has_log(logs, "DEBUG", "by_keys expansion of group [\"email\", \"phone\"] at prefix '%s.' skipped: "
                   "Key '%s' not found in object" % (SECRET[:-1], SECRET[:-1]))


# ---- repeated paths that nothing denies ---------------------------------------------------------

REPEATED = {
    "repeated key": ('{"a": "%s", "a": "%s"}' % (PUBLIC, OTHER), False),
    "dotted key before an object": ('{"a.b": "%s", "a": {"b": "%s"}}' % (PUBLIC, OTHER), False),
    "repeated key inside": ('{"u": {"a": "%s", "a": "%s"}}' % (PUBLIC, OTHER), False),
    "repeated key in a string holding JSON": (json.dumps({"a": '{"k": "%s", "k": "%s"}' % (PUBLIC, OTHER)}), False),
    # Something denied: at the path itself, first or last, or anywhere else.
    "denied first": ('{"a": "%s", "a": "%s"}' % (SECRET, OTHER), True),
    "denied last": ('{"a": "%s", "a": "%s"}' % (PUBLIC, SECRET), True),
    "denied elsewhere": ('{"a": "%s", "a": "%s", "z": "%s"}' % (PUBLIC, OTHER, SECRET), True),
}


def test_repeated_paths_withhold_the_document_only_when_something_is_denied(pg_server, fake_service, tmp_path,
                                                                            denied):
    bodies = [body.encode() for body, _ in REPEATED.values()]
    split = REPEATED["dotted key before an object"][0].encode()
    bodies.append([split[:split.index(b'"a":')], split[split.index(b'"a":'):]])
    names = list(REPEATED) + ["across blocks"]
    out, logs = runs(pg_server, fake_service, tmp_path, bodies, users=("alice", "DISABLED"))
    errors = 0
    for (strategy, direction, user, i), (content, _) in out.items():
        body = bodies[i] if isinstance(bodies[i], bytes) else b"".join(bodies[i])
        where = (strategy, direction, user, names[i])
        if user == "alice" and i < len(REPEATED) and REPEATED[names[i]][1]:
            assert content == MARK % len(body), where
            errors += 1
        else:
            # As without OBO.
            assert content == out[(strategy, direction, "DISABLED", i)][0], where
            if not strategy.startswith("by_keys"):
                assert content == body.decode(), where
    error_lines = [line for line in logs if line.startswith("ERROR ")]
    assert len(error_lines) == errors
    assert all("two different JSON values stand at one path" in line for line in error_lines)


# ---- where the blocks end -----------------------------------------------------------------------

MINUTES = ("Minutes of the closed board session: the merger with the harbour consortium closes on the third, "
           "the price stays at forty-one per share, nobody outside the room may learn of it before the filing, "
           "and the chief counsel keeps the only signed copy in the locked cabinet of the east wing archive.")


def test_the_document_is_hidden_alike_wherever_its_blocks_end(pg_server, fake_service, tmp_path):
    # With a window of two bytes, many short texts are denied and their occurrences overlap; which
    # of them become one marker must not follow the order the values were decided in. In one block
    # that is the order of their paths ("a" first), cut before "a" the order they stand in.
    env = {"CHUNKER_AE_WINDOW": "2", "MIN_OBJECT_LENGTH": "8"}
    out, _ = run(f"""
        vz.configure()
        for text in ({SECRET!r}, {MINUTES!r}):
            r = vz.stream_process(json.dumps({{"x": text}}).encode(), mime_type="application/json")
            show([[n, c.decode()] for n, c in r.fingerprints.items()])
        """, tmp_path, env=env)
    chunks = {n: c for shown in out for n, c in shown}
    fake_service.graph({n: ["E-secret"] for n in chunks}, {"E-secret": {"auth.allow": "{bob}"}})
    pg_server.rule("request", "alice", "api", "row", "alice", "api")
    pg_server.rule("response", "alice", "api", "row", "alice", "")
    body = json.dumps({"b": MINUTES, "a": SECRET, SECRET: 1}).encode()
    cut = body.index(b'"a"')
    out, _ = run("assert " + configure_call(fake_service, pg_server.config_override()) + f"""
for direction in ("request", "response"):
    for source in ({body!r}, iter([{body[:cut]!r}, {body[cut:]!r}])):
        r = vz.stream_process(source, mime_type="application/json", direction=direction, api_user="alice",
                              api_id="api")
        show(r.redacted_content.decode())
""", tmp_path, env=env)
    assert len(out) == 4
    assert out[0] == out[1] and out[2] == out[3]
    assert in_clear(out[0], [c for c in chunks.values() if len(c) > 3]) == []


# ---- random documents --------------------------------------------------------------------------

WORDS = "the report says that our plans for next year are fine and every team knows what to do".split()


def random_document(rng, depth=0):
    """A document of objects, arrays, strings and numbers in which SECRET stands as a value, inside
    other values, in member names and inside strings holding JSON, each now and then."""
    def text():
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 14)))
        r = rng.random()
        if r < 0.15:
            return SECRET
        if r < 0.35:
            cut = rng.randint(0, len(words))
            return words[:cut] + rng.choice(["", " ", "\n"]) + SECRET + rng.choice(["", ".", " " + words])
        if r < 0.45 and depth < 3:
            held = json.dumps(random_document(rng, depth + 1))
            return held if rng.random() < 0.7 else held + rng.choice([" trailing", "}", " {}"])
        return words

    def value(d):
        r = rng.random()
        if d < 3 and r < 0.25:
            return {(text() if rng.random() < 0.2 else rng.choice(WORDS) + str(k)): value(d + 1)
                    for k in range(rng.randint(0, 4))}
        if d < 3 and r < 0.4:
            return [value(d + 1) for _ in range(rng.randint(0, 4))]
        if r < 0.5:
            return rng.randint(0, 10 ** 6)
        return text()

    doc = {rng.choice(WORDS) + str(k): value(1) for k in range(rng.randint(1, 6))}
    # Where the run decides on it as a value of its own (elsewhere it may not be cut as it is there).
    doc[rng.choice(WORDS)] = SECRET if rng.random() < 0.7 else [1, {"s": SECRET}]
    return doc


def test_random_documents_show_no_denied_text(pg_server, fake_service, tmp_path, denied):
    rng = random.Random(48)
    bodies = [json.dumps(random_document(rng), indent=rng.choice([None, 1])) for _ in range(40)]
    (tmp_path / "bodies.json").write_text(json.dumps(bodies))
    code = []
    for strategy in STRATEGIES:
        override = dict(pg_server.config_override(), GLOBAL={"redactionStrategy": strategy})
        code.append("assert " + configure_call(fake_service, override))
        code.append(f"""
for direction in ("request", "response"):
    for body in json.load(open({str(tmp_path / "bodies.json")!r})):
        r = vz.stream_process(body.encode(), mime_type="application/json", direction=direction,
                              api_user="alice", api_id="api")
        show(r.redacted_content.decode())
""")
    out, _ = run("\n".join(code), tmp_path)
    assert len(out) == len(STRATEGIES) * 2 * len(bodies)
    withheld = 0
    for k, content in enumerate(out):
        body = bodies[k % len(bodies)]
        assert in_clear(content, denied) == [], (k, body)
        if content == MARK % len(body.encode()):
            withheld += 1
        else:
            json.loads(content)
    assert withheld < len(out)

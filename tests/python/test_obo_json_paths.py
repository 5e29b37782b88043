"""JSON bodies under OBO where a path does not name one value: a denied value standing at several
paths, two values at one path, keys that a path cannot name back, and what the records of such a
run may show. Against the throwaway PostgreSQL cluster and the fake service as a graph that
answers only the n-mers it is asked about."""

import json
import textwrap

import pytest

from test_obo import configure_call, has_log, run

# A sentence the graph keeps from alice (every n-mer of it), and one nobody is kept from.
SECRET = "The launch code of the northern facility is 4471-alpha-zulu; keep the folder sealed always."
PUBLIC = "The cafeteria on the second floor serves lunch from noon until two on every working day."
MARK = " !-REDACTED %dB VEVORAV-! "
STRATEGIES = ("by_nmers", "by_values", "by_keys[(email,phone)]")


@pytest.fixture(scope="module")
def secret_nmers(tmp_path_factory):
    """The n-mers of SECRET (as a JSON value is cut: on its own), from a run without OBO."""
    out, _ = run(f"""
        r = vz.stream_process({SECRET.encode()!r}, mime_type="text/plain")
        show(list(r.fingerprints))
        """, tmp_path_factory.mktemp("nmers"))
    assert out[0]
    return out[0]


def decide(pg_server, fake_service, secret_nmers, also=()):
    """The graph keeps SECRET's n-mers (and those of `also`) from alice."""
    fake_service.graph({n: ["E-secret"] for n in [*secret_nmers, *also]}, {"E-secret": {"auth.allow": "{bob}"}})
    pg_server.rule("request", "alice", "api", "row", "alice", "api")
    pg_server.rule("response", "alice", "api", "row", "alice", "")


def runs(pg_server, fake_service, tmp_path, bodies, strategies=STRATEGIES, directions=("request", "response"),
         users=("alice",)):
    """Runs every body (bytes, or a list of blocks given as an iterator) as JSON under each strategy,
    direction and caller, in one interpreter; returns ({(strategy, direction, user, i): (content, obo)},
    log lines)."""
    code = []
    for strategy in strategies:
        override = dict(pg_server.config_override(), GLOBAL={"redactionStrategy": strategy})
        code.append("assert " + configure_call(fake_service, override))
        for direction in directions:
            for user in users:
                for body in bodies:
                    expr = repr(body) if isinstance(body, bytes) else "iter(%r)" % (body,)
                    code.append(textwrap.dedent(f"""
                        r = vz.stream_process({expr}, mime_type="application/json", direction={direction!r},
                                              api_user={user!r}, api_id="api")
                        show([r.redacted_content.decode("utf-8"), r.obo])
                        """))
    out, logs = run("\n".join(code), tmp_path)
    keys = [(s, d, u, i) for s in strategies for d in directions for u in users for i in range(len(bodies))]
    return dict(zip(keys, out)), logs


def value_marker(n):
    return "!-REDACTED %dB VEVORAV-!" % n


def escaped_once(text):
    """The JSON text of a string with its first "n" written as an escape."""
    return json.dumps(text).replace("n", "\\u006e", 1)


# ---- a denied value is hidden wherever it stands ------------------------------------------------

REPEATED = {
    "two members": (json.dumps({"a": SECRET, "b": SECRET}), ["a", "b"]),
    "nested and in arrays": (json.dumps({"x": {"y": [SECRET, {"z": SECRET}]}, "w": SECRET}),
                             ["w", "x.y.0", "x.y.1.z"]),
    "one of them escaped": ('{"a": %s, "b": %s}' % (json.dumps(SECRET), escaped_once(SECRET)), ["a", "b"]),
    # (the string holding JSON is decided on as a whole, too)
    "in a string holding JSON": (json.dumps({"doc": json.dumps({"k": SECRET}), "plain": SECRET}), ["plain"]),
}


def at(doc, path):
    for step in path.split("."):
        if isinstance(doc, str):
            doc = json.loads(doc)
        doc = doc[int(step)] if isinstance(doc, list) else doc[step]
    return doc


def test_a_denied_value_is_hidden_at_every_path_where_it_stands(pg_server, fake_service, tmp_path, secret_nmers):
    decide(pg_server, fake_service, secret_nmers)
    bodies = [body.encode() for body, _ in REPEATED.values()]
    out, _ = runs(pg_server, fake_service, tmp_path, bodies)
    for (strategy, direction, _, i), (content, obo) in out.items():
        body, paths = list(REPEATED.values())[i]
        where = (strategy, direction, list(REPEATED)[i])
        assert SECRET not in content, where
        doc = json.loads(content)
        # The same replacement at every path: what the decision made of the value.
        replacements = {at(doc, p) for p in paths}
        assert len(replacements) == 1, where
        replacement = replacements.pop()
        if strategy == "by_nmers":
            assert replacement.startswith(" !-REDACTED ") and "launch" not in replacement, where
        else:
            assert replacement == value_marker(len(SECRET)), where
        assert sorted(obo["obo.redact.nmers"]) == sorted(secret_nmers), where


# ---- a document that a path cannot name value by value is withheld whole -------------------------

WITHHELD = {
    # Two different values at one path: the later replaces the earlier before it is fingerprinted.
    "repeated key": '{"a": "%s", "a": "%s"}' % (SECRET, PUBLIC),
    "dotted key before an array": '{"l.0": "%s", "l": ["%s"]}' % (SECRET, PUBLIC),
    "dotted key before an object": '{"a.b": "%s", "a": {"b": "%s"}}' % (SECRET, PUBLIC),
    "repeated key inside": '{"u": {"a": "%s", "a": "%s"}}' % (SECRET, PUBLIC),
    "value and string holding JSON": json.dumps({"a": json.dumps({"b": SECRET}), "a.b": PUBLIC}),
    # The same inside strings that hold JSON, which are read as documents of their own.
    "repeated key in a string holding JSON": json.dumps({"a": '{"k": "%s", "k": "%s"}' % (SECRET, PUBLIC)}),
    "repeated key in an array held": json.dumps({"a": '[{"k": "%s", "k": "%s"}]' % (SECRET, PUBLIC)}),
    "repeated key two strings down": json.dumps({"a": json.dumps({"b": '{"k": "%s", "k": "%s"}'
                                                                   % (SECRET, PUBLIC)})}),
    "repeated object held": json.dumps({"a": '{"o": {"k": "%s"}, "o": {"k": "%s"}}' % (SECRET, PUBLIC)}),
    "repeated object held, other member": json.dumps({"a": '{"o": {"k": "%s"}, "o": {"j": "%s"}}'
                                                             % (SECRET, PUBLIC)}),
    # The same value twice under one key: the document keeps one of them.
    "repeated key, same value": '{"a": "%s", "a": "%s"}' % (SECRET, SECRET),
    "repeated key, same value, held": json.dumps({"a": '{"k": "%s", "k": "%s"}' % (SECRET, SECRET)}),
    # The recorded path names another value, not the denied one.
    "digit key": json.dumps({"a": {"0": SECRET}, "a.0": "x"}),
    "digit key, same value": json.dumps({"a": {"0": SECRET}, "a.0": SECRET}),
    # Escaped surrogate pairs read as "uu": no member of that name, or another one.
    "emoji key": json.dumps({"\U0001F600": SECRET}),
    "emoji key beside uu": json.dumps({"\U0001F600": SECRET, "uu": "x"}),
    # The document itself is the value: no path leads into it.
    "a string document": json.dumps(SECRET),
}


def test_values_a_path_cannot_name_one_by_one_withhold_the_document(pg_server, fake_service, tmp_path,
                                                                     secret_nmers):
    decide(pg_server, fake_service, secret_nmers)
    bodies = [body.encode() for body in WITHHELD.values()]
    # Two values on one path across a block border, too.
    split = WITHHELD["dotted key before an object"].encode()
    bodies.append([split[:split.index(b'"a":')], split[split.index(b'"a":'):]])
    names = list(WITHHELD) + ["across blocks"]
    out, logs = runs(pg_server, fake_service, tmp_path, bodies, users=("alice", "DISABLED"))
    for (strategy, direction, user, i), (content, obo) in out.items():
        body = bodies[i] if isinstance(bodies[i], bytes) else b"".join(bodies[i])
        where = (strategy, direction, names[i])
        if user == "DISABLED":  # without OBO the content goes out as it came (by keys: rewritten)
            if not strategy.startswith("by_keys"):
                assert content == body.decode(), where
        else:
            assert content == MARK % len(body), where
    errors = [line for line in logs if line.startswith("ERROR ")]
    assert len(errors) == len(STRATEGIES) * 2 * len(bodies)
    assert all("Redacting the whole content" in line or "Path-based redaction failed" in line for line in errors)
    # No record above debug shows what was kept from the caller.
    assert not any(SECRET[:30] in line for line in logs if not line.startswith("DEBUG "))


def test_paths_that_name_one_value_keep_redacting_it_where_it_stands(pg_server, fake_service, tmp_path,
                                                                     secret_nmers):
    decide(pg_server, fake_service, secret_nmers)
    marker = value_marker(len(SECRET))
    cases = [
        # Escaped keys that read back as they were written.
        ('{"a\\u002eb": %s}', {"a.b": marker}),
        ('{"\\/k": %s}', {"/k": marker}),
        ('{"q\\"k": %s}', {'q"k': marker}),
        ('{"\\u0000": %s}', {"\0": marker}),
        ('{"": %s}', {"": marker}),
        # The same value at both places one path names; the member the path names alone.
        ('{"a.b": %s, "a": {"b": %s}}', {"a.b": marker, "a": {"b": marker}}),
        ('{"a.b": %s, "a": {}}', {"a.b": marker, "a": {}}),
        # A string holding a JSON string is one value at its path (the run reads the string held).
        ('{"twice": %s}', {"twice": marker}),
    ]
    quoted = json.dumps(SECRET)
    bodies = [(form % ((quoted,) * form.count("%s"))).encode() for form, _ in cases[:-1]]
    bodies.append(b'{"twice": %s}' % json.dumps(quoted).encode())
    out, logs = runs(pg_server, fake_service, tmp_path, bodies, strategies=("by_values",))
    for (_, direction, _, i), (content, _) in out.items():
        assert json.loads(content) == cases[i][1], (direction, bodies[i])
    assert not any(line.startswith("ERROR ") for line in logs)


# ---- a string holding JSON that is redacted itself and has values redacted inside it --------------

NOTE = "The note beside it says that the other words of this message are fine for everyone to read."


def test_a_string_holding_redacted_values_is_not_written_back_from_its_own_text(pg_server, fake_service, tmp_path,
                                                                                  secret_nmers):
    held = json.dumps({"k": SECRET, "note": NOTE})
    # Only short values inside: nothing in it is decided on but the string itself.
    plain = json.dumps({"a": "a short value", "b": "another short one", "c": "and a third short value"})
    bodies = [json.dumps({"doc": text}).encode() for text in (held, plain)]
    out, _ = run(f"""
        for body in {bodies!r}:
            r = vz.stream_process(body, mime_type="application/json")
            show([[n, c.decode(), r.json_value_paths.get(n)] for n, c in r.fingerprints.items()])
        """, tmp_path)
    # Denied besides the secret: chunks of the strings at "doc" that lie in the note (the string's
    # own redaction by n-mers then leaves the secret it holds in clear), and those of the other one.
    in_note = [n for n, c, p in out[0] if p == "doc" and c.rstrip('"}') in NOTE]
    of_plain = [n for n, c, p in out[1] if p == "doc"]
    assert in_note and of_plain
    decide(pg_server, fake_service, secret_nmers, also=in_note + of_plain)
    out, _ = runs(pg_server, fake_service, tmp_path, bodies)
    for (strategy, direction, _, i), (content, _) in out.items():
        where = (strategy, direction, i)
        assert SECRET[:20] not in content and "4471" not in content, where
        doc = json.loads(content)["doc"]
        if i == 0 or strategy != "by_nmers":
            # Hidden whole, as by values.
            assert doc == value_marker(len((held, plain)[i])), where
        else:
            # Nothing inside it redacted: the string's own redaction by n-mers.
            assert doc.startswith(" !-REDACTED ") and "short" not in doc, where


# ---- records -----------------------------------------------------------------------------------

def test_an_invalid_literal_is_named_by_its_length_under_obo(pg_server, fake_service, tmp_path, secret_nmers):
    decide(pg_server, fake_service, secret_nmers)
    literal = "northern_facility_launch_code_0451"
    body = b'{"code": %s, "n": 1}' % literal.encode()
    out, logs = runs(pg_server, fake_service, tmp_path, [body], strategies=("by_values",), directions=("request",),
                     users=("alice", "DISABLED"))
    assert out[("by_values", "request", "alice", 0)][0] == MARK % len(body)
    warnings = [line for line in logs if line.startswith("WARNING ") and "Invalid literal" in line]
    # Under OBO its length; its text in a debug record only. Without OBO the warning as it was.
    assert warnings == ["WARNING Invalid literal encountered (%d bytes)" % len(literal),
                        "WARNING Invalid literal encountered: " + literal]
    assert has_log(logs, "DEBUG", "Invalid literal encountered: " + literal)

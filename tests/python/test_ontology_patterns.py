"""Ontology patterns through ingest_and_parse_documents: a JSON-LD ontology's extraction patterns
over the text elements of a document (parsed by the Docling stand-in, one element per line). The
findings show in the orchestrator's info line "Ontology extraction: processed {} elements, found
{} entities", which is what these tests read. Each run happens in a fresh interpreter with the
stand-ins on its path and its log records kept."""
import json
import os
import re
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import vevorav_eduzid as vz
from subproc import run_python

HERE = Path(__file__).resolve().parent
STANDINS = HERE / "standins"
MODULE_DIR = Path(vz.__file__).resolve().parent


def ontology(*patterns, keywords=(), entity_patterns=()):
    """One entity with the given top-level extraction patterns, each (pattern, confidence)."""
    return {
        "@id": "https://example.org/onto/t", "version": "1.0",
        "entities": [{"@id": "https://example.org/Thing", "neo4jLabels": ["Thing"],
                      "extractionRules": {"keywords": list(keywords), "patterns": list(entity_patterns)}}],
        "extractionPatterns": [{"pattern": p, "extractAs": "ex:Thing", "confidence": c} for p, c in patterns],
    }


def run_cases(tmp_path, cases, children=4):
    """Each case (ontology, documents' texts) as one ingest call; gives per case the documents'
    errors, the number of entities found over all its documents, the number of documents that
    reported findings, the warning records of the ontology code and what the process wrote to
    its stderr meanwhile. The cases are shared among a few interpreters running side by side,
    each taking its share in turn."""
    share = -(-len(cases) // children)
    parts = [cases[i:i + share] for i in range(0, len(cases), share)]
    with ThreadPoolExecutor(len(parts)) as pool:
        done = pool.map(lambda n: run_share(tmp_path / f"child{n}", parts[n]), range(len(parts)))
        return [case for part in done for case in part]


def run_share(tmp_path, cases):
    tmp_path.mkdir()
    spec = tmp_path / "cases.json"
    spec.write_text(json.dumps([[o, texts] for o, texts in cases]))
    code = textwrap.dedent(f"""
        import json, logging, os, re, tempfile
        records = []
        class Keep(logging.Handler):
            def emit(self, r):
                records.append((r.levelno, r.name, r.getMessage()))
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.INFO)
        import vevorav_eduzid as vz
        DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
        out = []
        for i, (onto, texts) in enumerate(json.load(open({str(spec)!r}))):
            path = {str(tmp_path)!r} + f"/onto{{i}}.jsonld"
            with open(path, "w") as f:
                json.dump(onto, f)
            del records[:]
            items = [{{"bytes": t.encode(), "metadata": n, "mime_type": DOCX}} for n, t in enumerate(texts)]
            stderr, saved = tempfile.TemporaryFile(), os.dup(2)
            os.dup2(stderr.fileno(), 2)
            try:
                docs = vz.ingest_and_parse_documents(items, {{"ontology_enabled": True, "ontology_paths": [path]}})["documents"]
            finally:
                os.dup2(saved, 2)
                os.close(saved)
            stderr.seek(0)
            found = [int(m.group(1)) for _, _, msg in records
                     for m in [re.match(r"Ontology extraction: processed \\d+ elements, found (\\d+) entities", msg)] if m]
            warnings = [f"{{name}}: {{msg}}" for level, name, msg in records
                        if level >= logging.WARNING and "ontology" in name]
            out.append([[d["errors"] for d in docs], sum(found), len(found), warnings,
                        stderr.read().decode(errors="replace")])
        print(json.dumps(out))
    """)
    env = {
        "PYTHONPATH": os.pathsep.join(str(p) for p in [MODULE_DIR, HERE, STANDINS / "docling"]),
        "VYR_LOCAL_DATA_DIR": str(tmp_path / "data"),
    }
    out = run_python(code, env=env, unset=("DOCLING_STANDIN_MODE",))
    return json.loads(out.strip().splitlines()[-1])


# (pattern, text, entities found). Each pattern runs alone over a one-line document.
CASES = [
    # Nested repetition, which a backtracking engine with a step limit gave up on.
    (r"(\w+\s?)+ GmbH", "Rechnung vom Januar. Mueller GmbH.", 1),
    (r"(\w+\s?)+ GmbH", "Wir sind die Meier GmbH.", 1),
    (r"(\w+\s?)+ GmbH", "Rechnung vom Januar. Mueller AG.", 0),
    # One match over long runs, and matches after them.
    (r"\w+@\w+\.\w+", "x" * 200_000 + "@example.com", 1),
    (r".*@example\.com", "y" * 200_000 + " mail@example.com", 1),
    (r"[^\n]*GmbH", "z " * 100_000 + "GmbH", 1),
    (r"(a|b)+", "ab" * 80_000, 1),
    (r'"(?:[^"\\]|\\.)*"', '"' + 'ab\\"' * 40_000 + '" then "x"', 2),
    # A repetition of parts that may be empty is one match; case folding keeps categories apart.
    (r"(?:\d*|[A-Z])+", "12AB3", 1),
    (r"(?i)\p{Lu}+", "ılık", 2),
    (r"(?i)\p{Lt}", "Müller", 0),
    (r"\bfoo\b", "éfoo bar foo", 1),
    # Unicode classes of several scripts.
    (r"\w+", "Müller aus Zürich", 3),
    (r"\b\w+\b", "Grüße aus Köln, Straße 5", 5),
    (r"\p{Lu}\p{Ll}+", "İstanbul ve Iğdır", 2),
    (r"\p{Greek}+", "Καλημέρα κόσμε, hello", 2),
    (r"\b\w+\b", "Привет, мир!", 2),
    (r"\d+", "العدد ٣٤ و ١٢", 2),
    (r"\w+", "مرحبا بالعالم", 2),
    (r"\w+", "नमस्ते दुनिया", 2),
    (r"\p{Devanagari}+", "नमस्ते।नमस्ते", 2),  # by Script: the danda belongs to several scripts
    (r"\p{Han}+", "東京と大阪", 2),
    (r"\s+", "東京\u3000大阪", 1),
    # POSIX classes are ASCII; "^" and "$" hold at the ends of the text only, without (?m).
    (r"[[:alpha:]]+", "Müller", 2),
    (r"^\w+", "Zeile eins", 1),
    (r"\w+$", "Zeile eins", 1),
]


def test_patterns_over_documents(tmp_path):
    out = run_cases(tmp_path, [(ontology((p, 0.8)), [text]) for p, text, _ in CASES])
    for (pattern, text, expected), (errors, found, lines, warnings, _) in zip(CASES, out):
        assert errors == [[]] and lines == 1, (pattern, errors)
        assert warnings == [], (pattern, warnings)
        assert found == expected, (pattern, text[:40], found)


# A backslash before ASCII punctuation is the character itself, inside classes and out; counted
# Unicode classes and an alternation of 50,000 words compile.
WORDS = "|".join(f"wort{i}" for i in range(50_000))
ACCEPTED = [
    (r"https?:\/\/\w+\.com", "see https://example.com now", 1),
    (r"\"\w+\"", 'er sagte "Hallo" und', 1),
    (r"\w+\@\w+\.\w+", "mail a@b.de", 1),
    (r"\d+\,\d+", "3,50 und 12,5", 2),
    (r"a\ b", "a b ab", 1),
    (r"[\,\/]+", "a,/b,c", 2),
    (r"\!\%\'\:\=\;", "x!%':=;y", 1),
    (r"Preis\ \(netto\)\:\ 12\,50", "Preis (netto): 12,50 EUR", 1),
    ("(?x) a \\: b  # it\\'s \\: \\\n c", "a:bc", 1),
    (r"\w{1,100}", "Grüße aus Köln", 3),
    (r"\w{100}", "x" * 100, 1),
    (r"\pL{200}", "äb" * 100, 1),
    (r"(?i)\w{100}", "ẞ" * 100, 1),
    (r"[\p{L}\p{N}]{1,60}@\w{1,40}", "an jürgen2@Müller-weiß", 1),
    (r"\b\pL{1,100}\b", "Grüße aus Köln", 3),
    (WORDS, "ein wort49999 und wort7x", 2),
    (rf"\b(?:{WORDS})\b", "ein wort49999 und wort7x", 1),
]


def test_escapes_and_counted_classes_over_documents(tmp_path):
    out = run_cases(tmp_path, [(ontology((p, 0.8)), [text]) for p, text, _ in ACCEPTED])
    for (pattern, text, expected), (errors, found, lines, warnings, _) in zip(ACCEPTED, out):
        assert errors == [[]] and lines == 1, (pattern[:60], errors)
        assert warnings == [], (pattern[:60], warnings)
        assert found == expected, (pattern[:60], text[:40], found)


def test_unknown_escapes_stay_refused(tmp_path):
    patterns = [r"\<\w+", r"\w+\>", r"\Qa.b\E", r"\y", r"\:\<"]
    onto = {
        "@id": "https://example.org/onto/e", "version": "1.0",
        "entities": [{"@id": "https://example.org/Thing", "neo4jLabels": ["Thing"],
                      "extractionRules": {"patterns": patterns + [r"\w+\:"]}}],
    }
    [(errors, found, _, warnings, _)] = run_cases(tmp_path, [(onto, ["one: two"])])
    assert errors == [[]]
    assert found == 1  # the valid pattern alone
    for p in patterns:
        assert f"document_orchestrator.ontology.entity_processor: Failed to compile pattern '{p}' for entity Thing" \
            in warnings
    # The message shows the pattern as written, marked at the escape the engine does not know.
    assert ("document_orchestrator.ontology.validation: Ontology validation warning: Validation failed: "
            "Invalid regex pattern for entity 'Thing': regex parse error:\n    \\<\\w+\n    ^^\n"
            "error: unrecognized escape sequence") in warnings
    assert any("regex parse error:\n    \\:\\<\n      ^^\nerror: unrecognized escape sequence" in w
               for w in warnings), warnings


# Refused patterns and the engine's message about each after "regex parse error:\n", as the three
# warnings about them show it (for the entity, for the rule derived from it, and the processor's).
# The pattern is shown as written: with backslashes before line feeds ahead of an escape that the
# engine's version writes otherwise, the positions are those of the pattern as written; control
# characters are escaped, with the carets under the same characters (wider under an escape, moved
# right after one), while the engine's layout of several lines keeps its line feeds and drops a
# carriage return before one. Nothing reaches stderr.
DIVIDER = "~" * 79


def several_lines(notated, error, spans=""):
    return f"{DIVIDER}\n{notated}{DIVIDER}\n{spans}error: {error}"


CLASS_RANGE = "invalid character class range, the start must be <= the end"
REFUSED = [
    ("\\\n\\:(", several_lines("1: \\\n2: \\:(\n     ^\n", "unclosed group")),
    ("[\\\n\\:-\\!]", several_lines("1: [\\\n2: \\:-\\!]\n   ^^^^^\n", CLASS_RANGE)),
    ("(?x) a # c \\\n \\: (", several_lines("1: (?x) a # c \\\n2:  \\: (\n       ^\n", "unclosed group")),
    ("(?x)\\#\\\n\\:(", several_lines("1: (?x)\\#\\\n2: \\:(\n     ^\n", "unclosed group")),
    # A `#` before them is a comment only where (?x) is in force at that place.
    ("#\\\n#\\\n(?x)(", several_lines("1: #\\\n2: #\\\n3: (?x)(\n       ^\n", "unclosed group")),
    ("(?x)(?-x)#\\\n#\\\n(", several_lines("1: (?x)(?-x)#\\\n2: #\\\n3: (\n   ^\n", "unclosed group")),
    ("(?x)(?-x:#\\\n)#\\\n\\:(", several_lines("1: (?x)(?-x:#\\\n2: )#\\\n3: \\:(\n     ^\n", "unclosed group")),
    # Control characters before the carets, within them, between two spans and after them.
    ("a\rb(", "    a\\rb(\n        ^\nerror: unclosed group"),
    ("[z-\x1b]", "    [z-\\u{1b}]\n     ^^^^^^^^\nerror: " + CLASS_RANGE),
    ("[\x85-\x01]", "    [\\u{85}-\\u{1}]\n     ^^^^^^^^^^^^\nerror: " + CLASS_RANGE),
    ("(?P<n>\a)(?P<n>x)\a", "    (?P<n>\\u{7})(?P<n>x)\\u{7}\n        ^           ^\nerror: duplicate capture group name"),
    ("a\x07\n\\:\x07(", several_lines("1: a\\u{7}\n2: \\:\\u{7}(\n          ^\n", "unclosed group")),
    ("x\n\u2028(", several_lines("1: x\n2: \\u{2028}(\n           ^\n", "unclosed group")),
    ("\r(\r\nb", several_lines("1: \\r(\n     ^\n2: b\n", "unclosed group")),
    # A span over two lines is told by the engine's lines and columns.
    ("(?x)\x1ba{2\n,1}", several_lines("1: (?x)\\u{1b}a{2\n2: ,1}\n",
                                       "invalid repetition count range, the start must be <= the end",
                                       "on line 1 (column 7) through line 2 (column 3)\n")),
]

CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")


def escaped(text):
    """A text as a record quotes it: control characters and line separators escaped."""
    named = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0"}
    return CONTROL.sub(lambda m: named.get(m[0], f"\\u{{{ord(m[0]):x}}}"), text)


def test_refused_patterns_in_warnings(tmp_path):
    out = run_cases(tmp_path, [(ontology(entity_patterns=[p, r"\w+"]), ["one two"]) for p, _ in REFUSED])
    validation = "document_orchestrator.ontology.validation: Ontology validation warning: Validation failed: "
    for (pattern, message), (errors, found, _, warnings, stderr) in zip(REFUSED, out):
        assert errors == [[]] and found == 2, (pattern, errors)  # the valid pattern, once per word
        assert warnings == [
            f"{validation}Invalid regex pattern for entity 'Thing': regex parse error:\n{message}",
            f"{validation}Invalid regex pattern in extraction rule: regex parse error:\n{message}",
            "document_orchestrator.ontology.entity_processor: Failed to compile pattern "
            f"'{escaped(pattern)}' for entity Thing",
        ], pattern
        assert not any(CONTROL.search(w.replace("\n", "")) for w in warnings), warnings
        assert stderr == "", (pattern, stderr)


def test_thousands_of_escaped_line_feeds(tmp_path):
    # Escapes, comments whose line a backslash ends, and a refused pattern: one parse per escaped
    # line feed took a minute and a half for these.
    many = ["(?:" + "\\\n" * 30_000 + ")?wort",
            "(?x)(?:" + "\\# \\\n # a comment \\\n" * 15_000 + ")?wort",
            "\\\n" * 30_000 + "\\:("]
    started = time.monotonic()
    out = run_cases(tmp_path, [(ontology((p, 0.8)), ["ein wort"]) for p in many])
    assert time.monotonic() - started < 30
    assert [(errors, found, warnings) for errors, found, _, warnings, _ in out[:2]] == [([[]], 1, [])] * 2
    assert any(w.endswith("30001: \\:(\n         ^\n" + DIVIDER + "\nerror: unclosed group") for w in out[2][3]), out[2][3]


def test_thousands_of_escaped_line_feeds_after_a_hash_in_refused_patterns(tmp_path):
    # Outside comments, before or after the (?x) that would make them comments.
    many = ["#\\\n" * 30_000 + "(?x)(", "(?x)(?-x)" + "#\\\n" * 30_000 + "("]
    ends = ["30000: #\\\n30001: (?x)(\n           ^\n", "30000: #\\\n30001: (\n       ^\n"]
    out = run_cases(tmp_path, [(ontology((p, 0.8)), ["ein wort"]) for p in many])
    for end, (errors, found, _, warnings, stderr) in zip(ends, out):
        assert errors == [[]] and found == 0 and stderr == ""
        assert any(w.endswith(end + DIVIDER + "\nerror: unclosed group") for w in warnings), warnings


def test_hostile_text_beside_a_normal_document(tmp_path):
    # A megabyte of one letter, on which nested and alternating repetitions backtrack without
    # end, and a word run with no "GmbH" after it; beside them an ordinary document.
    hostile = "a" * (1 << 20) + "\n" + "b" * 300_000 + " GmbH\n" + "c" * 300_000 + "!"
    onto = ontology((r"(a|aa)+$", 0.8), (r"(\w+\s?)+ GmbH", 0.8), (r"(\w+)+!", 0.8))
    [(errors, found, lines, warnings, _)] = run_cases(tmp_path, [(onto, [hostile, "Mueller GmbH zahlt."])])
    assert errors == [[], []]
    assert lines == 2 and found == 3 + 1
    assert warnings == []


def test_offsets_are_bytes(tmp_path):
    # Whether a pattern hit (0.9) overlaps a keyword hit (0.7) after multi-byte letters depends on
    # offsets in bytes: "b" lies within "ab" (one entity remains); "c" lies after "ab" in bytes,
    # though within it by characters (both remain).
    out = run_cases(tmp_path, [(ontology(("b", 0.9), keywords=["ab"]), ["üüüü ab"]),
                               (ontology(("c", 0.9), keywords=["ab"]), ["üü ab c"])])
    assert [found for _, found, _, _, _ in out] == [1, 2]


def test_pattern_errors_are_the_engines(tmp_path):
    onto = {
        "@id": "https://example.org/onto/e", "version": "1.0",
        "entities": [{"@id": "https://example.org/Thing", "neo4jLabels": ["Thing"],
                      "extractionRules": {"patterns": ["(a", r"(?=b)", r"\w+"]}}],
    }
    [(errors, found, _, warnings, _)] = run_cases(tmp_path, [(onto, ["one two"])])
    assert errors == [[]]
    assert found == 2  # the valid pattern, twice (as the entity's and as its rule), once per word
    assert ("document_orchestrator.ontology.validation: Ontology validation warning: Validation failed: "
            "Invalid regex pattern for entity 'Thing': regex parse error:\n    (a\n    ^\nerror: unclosed group") in warnings
    assert "document_orchestrator.ontology.entity_processor: Failed to compile pattern '(a' for entity Thing" in warnings
    assert ("document_orchestrator.ontology.entity_processor: Failed to compile pattern '(?=b)' for entity Thing"
            in warnings)
    assert any(w.startswith("document_orchestrator.ontology.validation: Ontology validation warning: Validation "
                            "failed: Invalid regex pattern in extraction rule: regex parse error:") and
               "look-around, including look-ahead and look-behind, is not supported" in w for w in warnings), warnings

"""Benchmark inputs built from the machine's own files, so that the text is real text no one here
wrote. Every generator is deterministic for one machine (files are walked in sorted order) and
repeats its material when the machine holds less than asked for.

    english_markup(n)   man page sources, C headers and Python sources (escapes, markup, code)
    non_latin(n)        translated strings of the message catalogues: Cyrillic, Greek, Arabic, CJK
    json_records(n)     a JSON array of API-style records whose strings are unique prose
    service_models(n)   a JSON array of nested service-model documents (API discovery documents)
    json_body(i)        a 1 KiB JSON request body of real text, a different one for every i

    python3 bench/real_inputs.py KIND MIB OUT   writes one of them to a file
"""
import gzip
import json
import os
import struct
import sys

MAN_DIRS = ("/usr/share/man/man1", "/usr/share/man/man3", "/usr/share/man/man5", "/usr/share/man/man8")
SOURCE_DIRS = ("/usr/include", "/usr/lib/python3.11")
LOCALES = ("ru", "uk", "bg", "el", "ar", "fa", "he", "zh_CN", "zh_TW", "ja", "ko")
MODEL_DIRS = ("/usr/lib/google-cloud-sdk", "/usr/share", "/usr/lib/python3")


def _files(dirs, suffixes):
    for top in dirs:
        for root, subdirs, names in os.walk(top):
            subdirs.sort()
            for name in sorted(names):
                if name.endswith(suffixes):
                    path = os.path.join(root, name)
                    if os.path.isfile(path) and not os.path.islink(path):
                        yield path


def _read(path):
    """The file's text as UTF-8 (gzip undone), a byte that starts no sequence as U+FFFD: every
    input is text that a str holds the same way."""
    try:
        with open(path, "rb") as f:
            data = f.read()
        data = gzip.decompress(data) if path.endswith(".gz") else data
    except (OSError, EOFError, gzip.BadGzipFile):
        return b""
    return data.decode("utf-8", "replace").encode()


def _fill(pieces, n):
    """The pieces joined, repeated up to n bytes (cut there: _cut keeps characters whole)."""
    out, size, pieces = [], 0, [p for p in pieces if p]
    if not pieces:
        raise SystemExit("no material found on this machine")
    while size < n:
        for p in pieces:
            out.append(p)
            size += len(p)
            if size >= n:
                break
    return b"".join(out)[:n]


def _cut(text, n):
    """The first n bytes of UTF-8 text, less the start of a character cut there."""
    if len(text) <= n:
        return text
    while n > 0 and (text[n] & 0xC0) == 0x80:
        n -= 1
    return text[:n]


def _gather(paths, n, limit_each=1 << 20):
    pieces, size = [], 0
    for path in paths:
        data = _cut(_read(path), limit_each)
        pieces.append(data)
        size += len(data)
        if size >= n:
            break
    return pieces


def english_markup(n):
    """Man page sources, C headers and Python sources, interleaved so that every part of the
    input mixes them."""
    per = n // 3 + 1
    groups = [_gather(_files(MAN_DIRS, (".gz",)), per), _gather(_files(SOURCE_DIRS[:1], (".h",)), per),
              _gather(_files(SOURCE_DIRS[1:], (".py",)), per)]
    mixed = []
    for i in range(max(len(g) for g in groups)):
        mixed.extend(g[i] for g in groups if i < len(g))
    return _cut(_fill(mixed, n + 4), n)


def _mo_translations(path):
    """The translated strings of a GNU message catalogue."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return []
    if len(data) < 28:
        return []
    magic = struct.unpack("<I", data[:4])[0]
    order = "<" if magic == 0x950412DE else ">" if magic == 0xDE120495 else None
    if order is None:
        return []
    count, _, trans_at = struct.unpack(order + "III", data[8:20])
    out = []
    for i in range(1, count):  # entry 0 is the catalogue's header
        length, offset = struct.unpack(order + "II", data[trans_at + 8 * i:trans_at + 8 * i + 8])
        text = data[offset:offset + length].replace(b"\0", b"\n")
        try:
            text.decode("utf-8")
        except UnicodeDecodeError:  # a catalogue in another charset
            continue
        if len(text) > 12:
            out.append(text + b"\n")
    return out


def non_latin(n):
    per = n // len(LOCALES) + 1
    groups = []
    for loc in LOCALES:
        pieces, size = [], 0
        for path in _files((f"/usr/share/locale/{loc}/LC_MESSAGES",), (".mo",)):
            for text in _mo_translations(path):
                pieces.append(text)
                size += len(text)
            if size >= per:
                break
        groups.append(b"".join(pieces))
    # Cut each language's part on a line so that no character is split.
    parts = []
    for g in groups:
        cut = g[:per]
        parts.append(cut[:cut.rfind(b"\n") + 1] if b"\n" in cut else b"")
    text = _fill(parts, n)
    return text[:text.rfind(b"\n") + 1]


def _prose_lines(n):
    """Lines of English prose (the man pages' text lines, markup lines left out)."""
    lines, size = [], 0
    for path in _files(MAN_DIRS, (".gz",)):
        for line in _read(path).decode("utf-8", "replace").splitlines():
            line = line.strip()
            if len(line) > 30 and not line.startswith((".", "'", "\\")):
                lines.append(line)
                size += len(line)
        if size >= n:
            break
    return lines


def json_records(n):
    """Records as API traffic has them; every string of prose is a different one."""
    lines = _prose_lines(n)
    out, size, i = [], 2, 0
    while size < n - 512:
        a, b = lines[i % len(lines)], lines[(i * 7 + 3) % len(lines)]
        rec = {"id": f"rec-{i:09d}", "created": 1700000000 + i, "author": {"name": f"user {i % 977}", "verified": i % 3 == 0},
               "title": a[:80], "body": f"{a} {b} ({i})", "tags": a.split()[:3], "score": (i * 37 % 1000) / 10}
        item = json.dumps(rec, ensure_ascii=False)
        out.append(item)
        size += len(item) + 2
        i += 1
    return ("[" + ", ".join(out) + "]").encode()


def _is_service_model(doc):
    return isinstance(doc, dict) and any(k in doc for k in ("resources", "schemas", "operations", "shapes"))


def service_models(n):
    docs, size = [], 0
    for path in _files(MODEL_DIRS, (".json",)):
        if os.path.getsize(path) < 20000:
            continue
        try:
            doc = json.loads(_read(path))
        except ValueError:
            continue
        if _is_service_model(doc):
            text = json.dumps(doc, ensure_ascii=False, indent=1)
            docs.append(text)
            size += len(text) + 2
            if size >= n:
                break
    if not docs:
        raise SystemExit("no service-model documents found on this machine")
    out, size = [], 2
    while size < n:
        for d in docs:
            if size + len(d) > n and out:
                break
            out.append(d)
            size += len(d) + 2
        else:
            continue
        break
    return ("[" + ", ".join(out) + "]").encode()


_BODY_LINES = None


def json_body(i):
    """A request body of about 1 KiB whose message is real text, different for every i."""
    global _BODY_LINES
    if _BODY_LINES is None:
        _BODY_LINES = _prose_lines(4 << 20)
    lines, parts, size, k = _BODY_LINES, [], 0, i * 13
    while size < 880:
        line = lines[k % len(lines)]
        parts.append(line)
        size += len(line) + 1
        k += 1
    text = " ".join(parts)[:880]
    return json.dumps({"id": f"req-{i:012d}", "model": "m", "messages": [{"role": "user", "content": text}]},
                      ensure_ascii=False).encode()


KINDS = {"english_markup": english_markup, "non_latin": non_latin, "json_records": json_records,
         "service_models": service_models}

if __name__ == "__main__":
    kind, mib, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(out, "wb") as f:
        f.write(KINDS[kind](mib << 20))

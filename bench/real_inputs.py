"""Benchmark inputs built from the machine's own files, so that the text is real text no one here
wrote. Every generator gives the same bytes for the same size on one machine (files are walked in
sorted order) and repeats its material when the machine holds less than asked for; every text is
valid UTF-8 (a byte that starts no sequence becomes U+FFFD), so that a str holds it the same way.

    english_markup(n)   English rich in escapes and markup: man page sources (decompressed), C headers
                        from /usr/include, Python sources from /usr/lib/python3*, Debian docs
                        (copyright files, READMEs, changelogs), LaTeX sources where the machine has
                        any; the next file from the kind that gave the fewest bytes so far, so that
                        each kind has an equal share while it lasts (`kinds` picks some of them)
    non_latin(n)        the translated strings (msgstr) of the message catalogues of Cyrillic, Greek,
                        Arabic, Hebrew and CJK locales, the scripts in equal shares while they last,
                        one string a line
    json_records(n)     a JSON array of API-style records whose strings are unique prose
    service_models(n)   a JSON array of nested service-model documents (API discovery documents)
    json_body(i)        a 1 KiB JSON request body of real text, a different one for every i
    pool_size(kind, n)  bytes of unique text behind english_markup / non_latin up to n, and the shares

    python3 bench/real_inputs.py [--mib 256]    sizes of the pools and of the shares
    python3 bench/real_inputs.py KIND MIB OUT   writes one of them (english_markup, non_latin,
                                                json_records, service_models) to a file
"""
import argparse
import glob
import gzip
import json
import os
import struct

MARKUP_SOURCES = (
    ("man pages", "/usr/share/man/**/*.gz"),
    ("C headers", "/usr/include/**/*.h"),
    ("Python sources", "/usr/lib/python3*/**/*.py"),
    ("Debian docs", "/usr/share/doc/**/*"),
    ("LaTeX", "/usr/share/tex*/**/*.tex"),
)

# Locales by script: Cyrillic, Greek, Arabic script, Hebrew, CJK.
NON_LATIN_LOCALES = (
    ("Cyrillic", ("ru", "uk", "bg", "be", "sr", "mk", "kk")),
    ("Greek", ("el",)),
    ("Arabic", ("ar", "fa", "ur", "ckb")),
    ("Hebrew", ("he",)),
    ("CJK", ("zh_CN", "zh_TW", "zh_HK", "ja", "ko")),
)

MAN_DIRS = ("/usr/share/man/man1", "/usr/share/man/man3", "/usr/share/man/man5", "/usr/share/man/man8")
MODEL_DIRS = ("/usr/lib/google-cloud-sdk", "/usr/share", "/usr/lib/python3")

_pools = {}


def _read_raw(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
        if path.endswith(".gz"):
            data = gzip.decompress(data)
    except (OSError, EOFError, gzip.BadGzipFile, ValueError):
        return b""
    return data


def _utf8(data):
    """`data` as valid UTF-8, a byte that starts no sequence as U+FFFD."""
    return data.decode("utf-8", "replace").encode()


def _read(path):
    return _utf8(_read_raw(path))


def _glob(pattern):
    return sorted(p for p in glob.glob(pattern, recursive=True) if os.path.isfile(p) and not os.path.islink(p))


def _walk(dirs, suffixes):
    for top in dirs:
        for root, subdirs, names in os.walk(top):
            subdirs.sort()
            for name in sorted(names):
                if name.endswith(suffixes):
                    path = os.path.join(root, name)
                    if os.path.isfile(path) and not os.path.islink(path):
                        yield path


def _cut(text, n):
    """The first n bytes of UTF-8 text, less the start of a character cut there."""
    if len(text) <= n:
        return text
    while n > 0 and (text[n] & 0xC0) == 0x80:
        n -= 1
    return text[:n]


def _interleave(groups, limit):
    """The next item of the group with the fewest bytes so far, until `limit` bytes or all are used
    (so each group gives an equal share while it lasts); returns (bytes, shares)."""
    iters = {name: iter(items) for name, items in groups}
    out, size, shares = [], 0, {name: 0 for name, _ in groups}
    while iters and size < limit:
        name = min(iters, key=lambda k: shares[k])
        data = next(iters[name], None)
        if data is None:
            del iters[name]
            continue
        out.append(data)
        size += len(data)
        shares[name] += len(data)
    return b"".join(out), shares


def _markup_files(pattern):
    for path in _glob(pattern):
        data = _read_raw(path)
        if data and b"\0" not in data[:4096]:  # text, not a binary file
            data = _utf8(data)
            yield data if data.endswith(b"\n") else data + b"\n"


def mo_strings(path):
    """The translated strings of a GNU .mo catalogue (plural forms one after the other), as bytes."""
    data = _read_raw(path)
    if len(data) < 28:
        return []
    magic = struct.unpack("<I", data[:4])[0]
    order = "<" if magic == 0x950412DE else ">" if magic == 0xDE120495 else None
    if order is None:
        return []
    count, _, table = struct.unpack(order + "III", data[8:20])
    out = []
    for k in range(1, count):  # entry 0 is the catalogue's header
        length, offset = struct.unpack(order + "II", data[table + 8 * k:table + 8 * k + 8])
        for text in data[offset:offset + length].split(b"\0"):
            if text:
                out.append(_utf8(text))
    return out


def _catalogues(locales):
    for locale in locales:
        for path in _glob(f"/usr/share/locale/{locale}/LC_MESSAGES/*.mo"):
            strings = mo_strings(path)
            if strings:
                yield b"\n".join(strings) + b"\n"


def _pool(kind, n, kinds=None):
    key = (kind, kinds)
    have = _pools.get(key)
    if have is None or (len(have[0]) < n and not have[2]):
        if kind == "markup":
            groups = [(name, _markup_files(pattern)) for name, pattern in MARKUP_SOURCES
                      if kinds is None or name in kinds]
        else:
            groups = [(name, _catalogues(locales)) for name, locales in NON_LATIN_LOCALES]
        data, shares = _interleave(groups, n)
        _pools[key] = have = (data, shares, len(data) < n)  # the last: all the machine holds
    return have[0]


def _sized(pool, n):
    """n bytes of the pool (repeated from its start when it is shorter), less a character cut at the end.
    The pool is whole lines, so a repetition never splits a character."""
    if not pool:
        raise SystemExit("no such files on this machine")
    reps = -(-n // len(pool))
    return _cut(pool * reps if reps > 1 else pool, n)


def english_markup(n, kinds=None):
    """`kinds`: a tuple of names of MARKUP_SOURCES to take (all of them by default)."""
    return _sized(_pool("markup", n, kinds), n)


def non_latin(n):
    return _sized(_pool("non-Latin", n), n)


def pool_size(kind, n):
    """Bytes of unique text the machine gives for `kind` ("markup" or "non-Latin") up to n, and the
    shares of the sources."""
    _pool(kind, n)
    data, shares, _ = _pools[(kind, None)]
    return len(data), shares


def _prose_lines(n):
    """Lines of English prose (the man pages' text lines, markup lines left out)."""
    lines, size = [], 0
    for path in _walk(MAN_DIRS, (".gz",)):
        for line in _read(path).decode("utf-8").splitlines():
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
    for path in _walk(MODEL_DIRS, (".json",)):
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("write", nargs="*", metavar="KIND MIB OUT", help="write one input to a file")
    ap.add_argument("--mib", type=int, default=256, help="without KIND MIB OUT: the size to tell the pools for")
    args = ap.parse_args()
    if args.write:
        if len(args.write) != 3 or args.write[0] not in KINDS:
            ap.error(f"give KIND MIB OUT, KIND one of {', '.join(KINDS)}")
        kind, mib, out = args.write
        with open(out, "wb") as f:
            f.write(KINDS[kind](int(mib) << 20))
        return
    for kind, make in (("markup", english_markup), ("non-Latin", non_latin)):
        size, shares = pool_size(kind, args.mib << 20)
        data = make(args.mib << 20)
        backslashes = data.count(b"\\")
        print(f"{kind}: {size / 2**20:.1f} MiB of unique text for {args.mib} MiB; "
              + ", ".join(f"{k} {v / 2**20:.1f} MiB" for k, v in shares.items())
              + f"; one backslash per {len(data) / max(1, backslashes):.0f} bytes, "
              + f"{sum(b >= 0x80 for b in data[:1 << 20]) / (1 << 20):.0%} non-ASCII bytes")


if __name__ == "__main__":
    main()

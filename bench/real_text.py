"""Benchmark inputs built from the machine's own files, text that no one here wrote.

`markup_text(n)`: English rich in escapes and markup: man page sources (decompressed), C headers
from /usr/include, Python sources from /usr/lib/python3*, Debian docs (copyright files, READMEs,
changelogs), LaTeX sources where the machine has any; the next file from the kind that gave the fewest
bytes so far, so that each kind has an equal share while it lasts.

`non_latin_text(n)`: non-Latin prose: the translated strings (msgstr) of the machine's message
catalogues (/usr/share/locale/<locale>/LC_MESSAGES/*.mo) of Cyrillic, Greek, Arabic, Hebrew and
CJK locales, the scripts in equal shares while they
last (as above), one string a line.

Both give `n` bytes, in a fixed order (files sorted by path), repeating the text from its start when
the machine holds less than `n` bytes of it (`pool_size` tells how much it holds). The text is
built once per process and kept for the next size.

    python3 bench/real_text.py [--mib 64]     # sizes of the pools and of the shares
"""
import argparse
import glob
import gzip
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

_pools = {}


def _read(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
        if path.endswith(".gz"):
            data = gzip.decompress(data)
    except (OSError, EOFError, gzip.BadGzipFile, ValueError):
        return b""
    return data


def _is_text(data):
    return data and b"\0" not in data[:4096]


def _files(pattern):
    return sorted(p for p in glob.glob(pattern, recursive=True) if os.path.isfile(p) and not os.path.islink(p))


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
    for path in _files(pattern):
        data = _read(path)
        if _is_text(data):
            yield data if data.endswith(b"\n") else data + b"\n"


def mo_strings(path):
    """The translated strings of a GNU .mo catalogue (plural forms one after the other), as bytes."""
    data = _read(path)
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
                out.append(text)
    return out


def _catalogues(locales):
    for locale in locales:
        for path in _files(f"/usr/share/locale/{locale}/LC_MESSAGES/*.mo"):
            strings = mo_strings(path)
            if strings:
                yield b"\n".join(strings) + b"\n"


def _pool(kind, n):
    have = _pools.get(kind)
    if have is None or (len(have[0]) < n and not have[2]):
        if kind == "markup":
            groups = [(name, _markup_files(pattern)) for name, pattern in MARKUP_SOURCES]
        else:
            groups = [(name, _catalogues(locales)) for name, locales in NON_LATIN_LOCALES]
        data, shares = _interleave(groups, n)
        _pools[kind] = have = (data, shares, len(data) < n)  # the last: all the machine holds
    return have[0]


def _sized(pool, n):
    if not pool:
        raise SystemExit("no such files on this machine")
    reps = -(-n // len(pool))
    return (pool * reps)[:n] if reps > 1 else pool[:n]


def markup_text(n, seed=None):
    return _sized(_pool("markup", n), n)


def non_latin_text(n, seed=None):
    return _sized(_pool("non-Latin", n), n)


def pool_size(kind, n):
    """Bytes of unique text the machine gives for `kind` up to n, and the shares of the sources."""
    _pool(kind, n)
    data, shares, _ = _pools[kind]
    return len(data), shares


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=256)
    args = ap.parse_args()
    for kind, make in (("markup", markup_text), ("non-Latin", non_latin_text)):
        size, shares = pool_size(kind, args.mib << 20)
        data = make(args.mib << 20)
        backslashes = data.count(b"\\")
        print(f"{kind}: {size / 2**20:.1f} MiB of unique text for {args.mib} MiB; "
              + ", ".join(f"{k} {v / 2**20:.1f} MiB" for k, v in shares.items())
              + f"; one backslash per {len(data) / max(1, backslashes):.0f} bytes, "
              + f"{sum(b >= 0x80 for b in data[:1 << 20]) / (1 << 20):.0%} non-ASCII bytes")


if __name__ == "__main__":
    main()

"""xz and zstd layers whose window fits the output limit (256 MiB by default) are decoded, tiny
bodies and bodies that decode to just under the limit alike; a larger window is refused with one
warning, and the result shows the layer still in place."""
import hashlib
import logging
import lzma
import random
import subprocess
import zlib

import pytest

import vevorav_eduzid as vz

MiB = 1 << 20
LIMIT = 256 * MiB
TINY = b'{"request": "tiny body", "n": 1}'


def near_limit_body():
    """Just under the limit, about 38 to 1 for both codecs (under the ratio limit of 100); the NUL
    in front makes it binary, so that no text stage runs over it."""
    rng = random.Random(7)
    phrase = (b"the quick brown fox jumps over the lazy dog " * 30)[:1000]
    total = LIMIT - MiB
    n = total // 1024 + 1
    noise = rng.randbytes(24 * n)
    return (b"\0" + b"".join(noise[i * 24:(i + 1) * 24] + phrase for i in range(n)))[:total]


def zstd_long(data, window_log):
    """What `zstd --long=N` makes of the body read from a pipe: a frame whose header declares the
    window 2^N."""
    packed = subprocess.run(["zstd", "-q", "-1", f"--long={window_log}", "-c"], input=data, capture_output=True,
                            check=True).stdout
    assert packed[5] >> 3 == window_log - 10  # the window descriptor: exponent, no mantissa
    return packed


def xz_declaring(packed, dict_size):
    """The xz stream with its first block's LZMA2 dictionary set to `dict_size` (a power of two) and
    the block header's CRC32 made anew: a dictionary larger than the one the encoder used is valid."""
    out = bytearray(packed)
    at = 12  # after the stream header
    size = (out[at] + 1) * 4
    flags = out[at + 1]
    pos = at + 2

    def skip_vli(p):
        while out[p] & 0x80:
            p += 1
        return p + 1

    if flags & 0x40:
        pos = skip_vli(pos)
    if flags & 0x80:
        pos = skip_vli(pos)
    for _ in range((flags & 3) + 1):
        filter_id = out[pos]
        pos = skip_vli(pos)
        props = out[pos]
        pos = skip_vli(pos)
        if filter_id == 0x21:
            out[pos] = 2 * (dict_size.bit_length() - 1 - 12)
        pos += props
    crc = zlib.crc32(bytes(out[at:at + size - 4]))
    out[at + size - 4:at + size] = crc.to_bytes(4, "little")
    return bytes(out)


def xz_with(data, dict_size):
    return lzma.compress(data, filters=[{"id": lzma.FILTER_LZMA2, "preset": 0, "dict_size": dict_size}])


@pytest.fixture(scope="module")
def bodies():
    """(name, original size, compressed body, codec, window) for the table below."""
    near = near_limit_body()
    near_xz = xz_with(near, MiB)
    table = []
    for log in (24, 26, 27, 28, 29):
        table.append((f"zstd --long={log} tiny", len(TINY), zstd_long(TINY, log), "zstd", 1 << log))
        table.append((f"zstd --long={log} near the limit", len(near), zstd_long(near, log), "zstd", 1 << log))
    for dict_mib in (64, 128, 256, 512):
        size = dict_mib * MiB
        table.append((f"xz dict {dict_mib} MiB tiny", len(TINY), xz_with(TINY, size), "xz", size))
        table.append((f"xz dict {dict_mib} MiB near the limit", len(near), xz_declaring(near_xz, size), "xz", size))
    return table


def test_windows_up_to_the_output_limit_are_decoded_larger_ones_refused(bodies, caplog):
    caplog.set_level(logging.WARNING, logger="voroved.content_typer")
    got, want = {}, {}
    for name, size, packed, codec, window in bodies:
        caplog.clear()
        r = vz.classify_and_decode_content(packed)
        m = r.metadata
        warnings = [rec.getMessage() for rec in caplog.records if rec.name == "voroved.content_typer"]
        if window <= LIMIT:
            # Decoded whole: the output's size is the ratio times the input's.
            got[name] = (m.compression_type, m.unwrap_iterations, round(m.expansion_ratio * len(packed)), warnings)
            want[name] = (codec, 1, size, [])
        else:
            got[name] = (m.compression_type, m.unwrap_iterations, m.pre_decode_sha256, r.mime_type, warnings)
            want[name] = (None, 0, hashlib.sha256(packed).hexdigest(),
                          "application/zstd" if codec == "zstd" else "application/x-xz",
                          [f"{codec} layer not decoded: its window of {window} bytes is larger than the output "
                           f"limit of {LIMIT} bytes"])
        del r
    assert got == want

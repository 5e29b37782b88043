"""Peak memory of classify_and_decode_content on bodies that decode to just over the output limit
(256 MiB + 2 MiB, compressing about 35 to 1, so the size limit and not the ratio limit stops
them): gzip, bzip2, xz (preset 6, preset 9 whose window is 64 MiB, and dictionaries of 128, 256
and 512 MiB), zstd (level 3, and with long-distance windows of 16, 64, 128, 256 and 512 MiB) and
base64 of the gzip body. A window larger than the limit is refused and the body passes
undecoded. Each case runs in a fresh child process; the figure is its peak RSS (VmHWM) beyond
what it held once the body was read, against the limit.

    PYTHONPATH=build/python python3 bench/decoder_limit_bench.py

Needs the zstd command for the zstd cases (they are skipped without it).
"""
import base64
import bz2
import gzip
import lzma
import os
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap

LIMIT = 256 << 20


def body(total=LIMIT + (2 << 20)):
    """1 KiB blocks of 24 random bytes and a fixed phrase: about 35 to 1 for every codec."""
    rng = random.Random(1)
    phrase = (b"the quick brown fox jumps over the lazy dog " * 30)[:1000]
    n = total // 1024 + 1
    noise = rng.randbytes(24 * n)
    return b"".join(noise[i * 24:(i + 1) * 24] + phrase for i in range(n))[:total]


def run(path):
    child = textwrap.dedent("""
        import logging
        logging.disable(logging.CRITICAL)
        import vevorav_eduzid as vz
        def hwm():  # this process's own peak (ru_maxrss would carry the parent's over the exec)
            return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM"))
        data = open(%r, "rb").read()
        start = hwm()
        try:
            r = vz.classify_and_decode_content(data)
            outcome = "passed undecoded" if bytes(r.data) == data else "decoded"
        except BaseException as e:
            outcome = str(e).split(":")[1].strip()[:40]
        print(outcome)
        print(hwm() - start)
    """ % path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, env=env,
                         check=True).stdout.splitlines()
    return out[-2], int(out[-1]) / 1024


def main():
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw")
        with open(raw, "wb") as f:
            f.write(body())
        data = open(raw, "rb").read()
        cases = {
            "gzip": gzip.compress(data, 6),
            "bzip2": bz2.compress(data, 9),
            "xz (preset 6)": lzma.compress(data, preset=6),
            "xz (preset 9, 64 MiB window)": lzma.compress(data, preset=9),
        }
        for mib in (128, 256, 512):
            filters = [{"id": lzma.FILTER_LZMA2, "preset": 0, "dict_size": mib << 20}]
            cases[f"xz ({mib} MiB window)"] = lzma.compress(data, filters=filters)
        cases["base64 of gzip"] = base64.encodebytes(cases["gzip"])
        del data
        if shutil.which("zstd"):
            windows = [(f"zstd ({1 << (log - 20)} MiB window)", [f"--long={log}"]) for log in (24, 26, 27, 28, 29)]
            for name, args in [("zstd (level 3)", [])] + windows:
                out = os.path.join(tmp, "zst")
                # Read from a pipe, as a streamed body is: the frame declares the window asked for.
                with open(raw, "rb") as src, open(out, "wb") as dst:
                    subprocess.run(["zstd", "-q", "-3", *args, "-c"], stdin=src, stdout=dst, check=True)
                cases[name] = open(out, "rb").read()
        os.remove(raw)
        print(f"{'body':30} {'input MiB':>9} {'peak MiB':>9} {'x limit':>8}  outcome")
        for name, packed in cases.items():
            path = os.path.join(tmp, "body")
            with open(path, "wb") as f:
                f.write(packed)
            outcome, peak = run(path)
            print(f"{name:30} {len(packed) / 2**20:9.1f} {peak:9.1f} {peak * 2**20 / LIMIT:8.2f}  {outcome}")


if __name__ == "__main__":
    main()

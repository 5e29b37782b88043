"""Peak memory and time of crafted inputs that once cost gigabytes: a DAVA file whose document
entries all point at one block of n-mers (merge_index), and JSON nested 100,000 deep around
10,000 values (process_json and stream_process). Each case runs in a fresh child process, its
peak RSS (ru_maxrss) against the input's size.

    PYTHONPATH=build/python python3 bench/hostile_inputs_bench.py
"""
import os
import resource
import struct
import subprocess
import sys
import tempfile
import textwrap
import time


def crafted_dava(entries=5000, nmers=30000):
    """One record and one block of `nmers` n-mers; `entries` table entries all pointing at them."""
    import vevorav_eduzid as vz
    with tempfile.TemporaryDirectory() as tmp:
        r = vz._vyr_results_for_tests(sha256=bytes(32), fingerprints={i * 7919 + 1: b"" for i in range(nmers)})
        one = open(r.write_index(tmp), "rb").read()
    table_at = struct.unpack_from("<Q", one, 36)[0]
    entry = one[table_at:table_at + 28]
    body = one[76:table_at]
    table = entry * entries
    end = 76 + len(body) + len(table)
    header = one[:12] + struct.pack("<8Q", entries, 0, 0, 76 + len(body), end, end, 0, 0)
    return header + body + table


def deep_json(depth=100000, values=10000):
    """Objects nested `depth` deep (0.89 MB), the innermost holding a list of `values` values."""
    return b'{"key": ' * (depth - 1) + b"[" + b'"value", ' * values + b"]" + b"}" * (depth - 1)


CASES = {
    "merge_index of a 5,000-entry DAVA file sharing one 30,000 n-mer block": """
        r = vz._vyr_results_for_tests(fingerprints={})
        try:
            r.merge_index(PATH)
            outcome = "read"
        except OSError as e:
            outcome = str(e)
    """,
    "process_json of JSON nested 100,000 deep around 10,000 values": """
        outcome = "%d values" % len(vz.process_json(open(PATH, "rb").read()))
    """,
    "stream_process of the same JSON": """
        r = vz.stream_process(open(PATH, "rb").read(), mime_type="application/json")
        outcome = "digest %s..." % r.sha256.hex()[:8]
    """,
}


def run(code, path):
    child = textwrap.dedent("""
        import resource, sys, time, logging
        logging.disable(logging.CRITICAL)
        import vevorav_eduzid as vz
        PATH = %r
        t = time.perf_counter()
    """ % path) + textwrap.dedent(code) + textwrap.dedent("""
        print(outcome)
        print(time.perf_counter() - t)
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    """)
    with tempfile.TemporaryDirectory() as cwd:
        env = dict(os.environ, VYR_LOCAL_DATA_DIR=os.path.join(cwd, "data"),
                   PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
        out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, cwd=cwd, env=env,
                             check=True).stdout.splitlines()
    return out[-3], float(out[-2]), int(out[-1]) / 1024


def main():
    with tempfile.TemporaryDirectory() as tmp:
        dava = os.path.join(tmp, "crafted.rbixb")
        with open(dava, "wb") as f:
            f.write(crafted_dava())
        deep = os.path.join(tmp, "deep.json")
        with open(deep, "wb") as f:
            f.write(deep_json())
        baseline = run("outcome = 'nothing'", deep)
        print(f"{'case':<72} {'input':>9} {'time':>8} {'peak RSS':>10}  outcome")
        print(f"{'interpreter and module alone':<72} {'':>9} {'':>8} {baseline[2]:>7.1f} MB")
        for name, code in CASES.items():
            path = dava if "DAVA" in name else deep
            size = os.path.getsize(path) / 1e6
            outcome, seconds, rss = run(code, path)
            print(f"{name:<72} {size:>6.2f} MB {seconds:>7.3f}s {rss:>7.1f} MB  {outcome}")


if __name__ == "__main__":
    main()

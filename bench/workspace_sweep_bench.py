"""The first stream_process call of a new process against the number of finished index files in
its directories. That call initialises the workspace and clears the staging directory and the
index output directory of temporary files that writers killed mid-write left behind; this shows
what that costs with many finished files beside them.

    PYTHONPATH=build/python python3 bench/workspace_sweep_bench.py [--files 0,180000] [--repeat 5]

Each count runs in a fresh data directory and output directory (the working directory's
".voroved"), both filled with that many index files (hard links of a few small files: the number
of directory entries is what counts); every run is a fresh interpreter, timed around its first call
and, for comparison, a second one.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import time

CHILD = """
import json, os, sys, time
import vevorav_eduzid as vz
body = json.dumps({"id": "req-%d" % os.getpid(), "messages": [{"role": "user", "content": "x" * 900}]}).encode()
t0 = time.perf_counter()
vz.stream_process(body, mime_type="application/json")
t1 = time.perf_counter()
vz.stream_process(body + b" ", mime_type="application/json")
t2 = time.perf_counter()
print(t1 - t0, t2 - t1)
"""


def run_child(workdir):
    env = dict(os.environ, VYR_LOCAL_DATA_DIR=os.path.join(workdir, "data"))
    paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in paths)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD)], capture_output=True, text=True,
                          cwd=workdir, env=env)
    if proc.returncode != 0:
        sys.exit(proc.stderr)
    return [float(x) for x in proc.stdout.split()]


def fill(workdir, count):
    """Runs one call to make the directories, then fills the output and staging directories."""
    run_child(workdir)
    made = 0
    for d in (os.path.join(workdir, ".voroved"), os.path.join(workdir, "data", "intersector", "staging")):
        for i in range(count):
            if made % 50000 == 0:  # a file system caps the links of one file
                seed = os.path.join(workdir, f"seed-{made}")
                with open(seed, "wb") as f:
                    f.write(b"DAVA" + bytes(60))
            os.link(seed, os.path.join(d, f"{i:064x}-1-1.rbixb"))
            made += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", default="0,180000", help="comma-separated numbers of index files per directory")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    counts = [int(c) for c in args.files.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        dirs = {}
        for count in counts:
            dirs[count] = os.path.join(tmp, f"files-{count}")
            os.mkdir(dirs[count])
            t0 = time.perf_counter()
            fill(dirs[count], count)
            print(f"filled {count:,} files per directory in {time.perf_counter() - t0:.1f} s", flush=True)
        runs = {count: [] for count in counts}
        for _ in range(args.repeat):
            for count in counts:  # the counts take turns, so a drifting machine moves them alike
                runs[count].append(run_child(dirs[count]))
        print(f"{'index files':>12} {'first call ms':>14} {'(median)':>9} {'second call ms':>15}")
        for count in counts:
            firsts = sorted(r[0] for r in runs[count])
            seconds = sorted(r[1] for r in runs[count])
            print(f"{count:>12,} {firsts[0] * 1e3:14.1f} {firsts[len(firsts) // 2] * 1e3:9.1f} "
                  f"{seconds[0] * 1e3:15.2f}")


if __name__ == "__main__":
    main()

"""Time of one offline configure() call from Python (no credentials, no configuration file).

Run: PYTHONPATH=build/python python3 bench/configure.py
"""
import logging
import os
import tempfile
import timeit

for name in ("VYR_API_KEY", "VYR_QUORL_HOST", "VYR_CONFIG_FILE", "VYR_DEPLOYMENT_ID"):
    os.environ.pop(name, None)
os.environ["VYR_LOCAL_DATA_DIR"] = os.path.join(tempfile.gettempdir(), "vz_configure_bench")

import vevorav_eduzid as vz  # noqa: E402

# The loader warns about unresolved templates of the default configuration; keep them off the terminal.
logging.getLogger().addHandler(logging.NullHandler())
logging.getLogger().setLevel(logging.ERROR)

vz.configure()
runs = 200
best = min(timeit.repeat(vz.configure, number=runs, repeat=5)) / runs
print("configure() offline: %.3f ms per call (best of 5 x %d)" % (best * 1e3, runs))

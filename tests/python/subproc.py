"""Runs a snippet in a fresh interpreter, for behaviour that depends on process-wide state
(environment, logging set-up before import, the stored configuration)."""
import os
import subprocess
import sys
import textwrap


def run_python(code: str, env: dict | None = None, cwd: str | None = None, unset: tuple = ()) -> str:
    full_env = dict(os.environ)
    for name in unset:
        full_env.pop(name, None)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return proc.stdout

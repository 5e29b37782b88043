"""The Python lock: it pins everything the top-level lists ask for, and the plan that
scripts/install-deps shows before installing catches the changes that hurt other projects."""

import json
import re
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
LOCK = REPO / "requirements-lock.txt"
PLAN = REPO / "scripts" / "lock-plan"


def norm(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def lock_entries():
    text = LOCK.read_text()
    pins = dict(re.findall(r"^([a-z0-9][a-z0-9.-]*)==(\S+) \\\n\s+--hash=sha256:[0-9a-f]{64}$", text, re.M))
    assert len(pins) == len(re.findall(r"^[a-z0-9]", text, re.M)), "every locked package has a version and a hash"
    return pins


def test_lock_pins_the_top_level_lists_and_what_spacy_needs():
    pins = lock_entries()
    for listing in ("requirements-dev.txt", "requirements-parsers.txt"):
        for line in (REPO / listing).read_text().splitlines():
            m = re.match(r"^([A-Za-z0-9][A-Za-z0-9._-]*)(?:==(\S+))?", line)
            if m:
                assert norm(m.group(1)) in pins, f"{m.group(1)} of {listing} is not locked"
                if m.group(2):
                    assert pins[norm(m.group(1))] == m.group(2), f"{m.group(1)}: list and lock disagree"
    # spaCy imports click without asking for it; typer no longer brings it.
    assert {"click", "typer", "numpy", "thinc", "pydantic"} <= set(pins)


def run_plan(tmp_path, install):
    report = tmp_path / "report.json"
    report.write_text(json.dumps({"install": [{"metadata": {"name": n, "version": v}} for n, v in install]}))
    return subprocess.run([sys.executable, str(PLAN), str(LOCK), str(report)], capture_output=True, text=True)


PYTEST = metadata.version("pytest")
PLUGGY = metadata.version("pluggy")


@pytest.mark.parametrize(
    "install, status, shown",
    [
        ([("vz-not-installed-package", "1.0")], 0, "install   vz-not-installed-package 1.0"),
        ([("pytest", "999.0")], 0, f"upgrade   pytest {PYTEST} -> 999.0"),
        ([("pytest", "1.0")], 2, f"DOWNGRADE pytest {PYTEST} -> 1.0"),
        # pytest stays and requires pluggy>=1.5: a pluggy older than that breaks it.
        ([("pluggy", "0.1")], 2, "BREAKS    pytest"),
    ],
    ids=["new", "upgrade", "downgrade", "breaks-a-dependant"],
)
def test_plan_refuses_downgrades_and_broken_dependants(tmp_path, install, status, shown):
    done = run_plan(tmp_path, install)
    assert done.returncode == status and shown in done.stdout, done.stdout + done.stderr

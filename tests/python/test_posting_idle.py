"""Event posts after an idle spell, against a service that closes kept-alive connections idle for
about a second or half a second, behind a network delay (idle_closing_server.py): a post that
went out just as the service closed its connection would be lost, and is never sent again."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from idle_closing_server import IdleClosingServer

DELAY = 0.05  # one way: a request sent within 2 DELAY before the close arrives after it


def run_calls(url, idles, tmp_path):
    """post_object without content (its event POST is the call's first request) after each idle
    spell; returns what each call returned or raised."""
    code = textwrap.dedent(f"""
        import json, logging, time
        logging.getLogger().addHandler(logging.NullHandler())
        import vevorav_eduzid as vz
        vz.configure(api_key="sk-idle-0123456789abcdef", quorl_host=[{url!r}])
        vz.post_object("first", "owner")
        outcomes = []
        for i, idle in enumerate({idles!r}):
            time.sleep(idle)
            try:
                outcomes.append(vz.post_object("call-%d" % i, "owner"))
            except RuntimeError as e:
                outcomes.append(str(e))
        print(json.dumps(outcomes))
    """)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VYR_", "QUORL_"))}
    env.update(VYR_LOCAL_DATA_DIR=str(tmp_path / "data"), HOSTNAME="idle-host")
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


# Idle spells up to the close and past it; those within 2 DELAY before the close met the race as
# long as a connection idle for less than a whole second was taken for a live one.
@pytest.mark.parametrize("close_after, idle", [
    (1.0, 0.05), (1.0, 0.3), (1.0, 0.6), (1.0, 0.85), (1.0, 0.93), (1.0, 0.97),
    (0.5, 0.3), (0.5, 0.42), (0.5, 0.46), (0.5, 0.49), (0.5, 0.97),
])
def test_a_post_after_an_idle_spell_is_processed_once(close_after, idle, tmp_path):
    with IdleClosingServer(close_after, DELAY) as server:
        outcomes = run_calls(server.url, [idle] * 2, tmp_path)
        seen = server.finish()
    assert outcomes == [True] * 2
    posts = [p for p in seen["processed"] if p[0] == "POST"]
    assert [p[2] for p in posts] == ["owner/first"] + ["owner/call-%d" % i for i in range(2)]
    assert seen["resets"] == 0  # no request went out on a connection the service had closed
    # After more than a quarter of a second of idleness a post opens a connection of its own;
    # after a short pause it rides the kept-alive one.
    if idle > 0.25:
        assert [p[4] for p in posts[1:]] == [1] * 2  # places on their connections
    else:
        assert {p[3] for p in posts} == {posts[0][3]}

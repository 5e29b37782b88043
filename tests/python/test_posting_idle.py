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


def test_a_post_redirected_to_a_connection_idle_too_long_is_processed_once(fake_service, tmp_path):
    # The service answers event posts with a 307 to a second one that closes idle connections; the
    # second post's redirect comes after a wait that left the connection to it idle for 0.45 s,
    # past the moment its close is under way.
    with IdleClosingServer(0.5, DELAY) as target:
        moved = {"Location": target.url + "/events"}
        fake_service.answer(method="POST", status=307, headers=moved, times=1)
        fake_service.answer(method="POST", status=307, headers=moved, delay=0.45)
        outcomes = run_calls(fake_service.url, [0], tmp_path)
        seen = target.finish()
    assert outcomes == [True]
    # Both posts reached the first service once, on one kept-alive connection.
    first = [r for r in fake_service.requests() if r.method == "POST"]
    assert [r.json()["object.name"] for r in first] == ["owner/first", "owner/call-0"]
    assert first[0].connection == first[1].connection
    # Redirected, each was processed once; the second came on a new connection.
    posts = [p for p in seen["processed"] if p[0] == "POST"]
    assert [p[2] for p in posts] == ["owner/first", "owner/call-0"]
    assert posts[1][3] != posts[0][3] and posts[1][4] == 1
    assert seen["resets"] == 0

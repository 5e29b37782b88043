"""Posting calls against a service that closes idle kept-alive connections, as web servers do.

A server on 127.0.0.1 closes a connection that has been idle for T seconds, and plays a network
with a one-way delay of D seconds: it answers a request 2 D after it arrived, sends its closing
FIN when the client would see it, and resets a connection on which a request arrives that, by
the delay, would have reached it after it closed (that request is never processed). A client
that sends just as the connection closes meets exactly that: the race of a real network.

Each run is one posting function against one (T, D), calls spaced by 0.75-1.25 T of idle time.
Every call has its own id, so the server can tell how often each event POST was processed.
`post_object_empty` is `post_object` without content, whose event POST is the call's first request
after the idle spell (the other calls upload first). The server is tests/python/idle_closing_server.py.

    PYTHONPATH=build/python python3 bench/idle_close_bench.py [--calls 500] [--idle 0.5,1,2,5]
        [--delay 0.01,0.05] [--functions post_event,post_object,post_object_empty,post_ws_message]
        [--jobs 32]

Prints per run: calls, failed calls, duplicate POSTs (an event processed more than once), lost
events (a call that succeeded whose event was never processed), requests the server reset (the
race met: each is a request sent again or a failed call), and uploads processed twice.
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from idle_closing_server import IdleClosingServer  # noqa: E402

CLIENT = r'''
import json, logging, os, random, sys, time
logging.getLogger().addHandler(logging.NullHandler())
import vevorav_eduzid as vz

function, url, idle, calls, seed = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(seed)
vz.configure(api_key="idle-bench-key-0123456789", quorl_host=[url])

def call(i):
    body = b"%d:" % i + os.urandom(300)
    result = vz._vyr_results_for_tests(sha256=os.urandom(32), input_bytes=len(body))
    if function == "post_event":
        answer = vz._vyr_results_for_tests(sha256=os.urandom(32), input_bytes=len(body))
        return vz.post_event("call-%d" % i, "/v1/chat", result, answer, body, body)
    if function == "post_ws_message":
        return vz.post_ws_message("call-%d" % i, "/v1/ws", "inbound", "2024-01-01T00:00:00Z", result, body)
    if function == "post_object_empty":  # no content: the event's POST is the call's first request
        return vz.post_object("call-%d" % i, "owner", bucket="b")
    return vz.post_object("call-%d" % i, "owner", data=body, bucket="b")

keys = {"post_event": "call-%d", "post_ws_message": "call-%d", "post_object": "owner/call-%d",
        "post_object_empty": "owner/call-%d"}
outcomes = []
for i in range(calls):
    time.sleep(rng.uniform(0.75 * idle, 1.25 * idle))
    try:
        call(i)
        outcomes.append([keys[function] % i, None])
    except RuntimeError as e:
        outcomes.append([keys[function] % i, str(e)])
print(json.dumps(outcomes))
'''

def run(function, idle, delay, calls, seed):
    with IdleClosingServer(idle, delay) as server:
        with tempfile.TemporaryDirectory() as data:
            env = dict(os.environ, VYR_LOCAL_DATA_DIR=data, HOSTNAME="idle-bench")
            out = subprocess.run([sys.executable, "-c", CLIENT, function, server.url, str(idle), str(calls),
                                  str(seed)], env=env, capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError(out.stderr)
        outcomes = json.loads(out.stdout)
        seen = server.finish()
    posts, puts = {}, {}
    for method, path, key, _connection, _place in seen["processed"]:
        if method == "POST":
            posts[key] = posts.get(key, 0) + 1
        elif method == "PUT":
            puts[path] = puts.get(path, 0) + 1
    errors = {}
    for _key, error in outcomes:
        if error is not None:
            errors[error] = errors.get(error, 0) + 1
    return {
        "function": function, "idle": idle, "delay": delay, "calls": len(outcomes),
        "failed": sum(errors.values()),
        "duplicate_posts": sum(n - 1 for n in posts.values() if n > 1),
        "lost_events": sum(1 for key, error in outcomes if error is None and posts.get(key, 0) == 0),
        "resets": seen["resets"],
        "puts_twice": sum(1 for n in puts.values() if n > 1),
        "errors": errors,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--idle", default="0.5,1,2,5")
    parser.add_argument("--delay", default="0.01,0.05")
    parser.add_argument("--functions", default="post_event,post_object,post_object_empty,post_ws_message")
    parser.add_argument("--jobs", type=int, default=32)
    parser.add_argument("--json", help="also write the results to this file")
    args = parser.parse_args()
    runs = [(f, float(t), float(d)) for f in args.functions.split(",") for t in args.idle.split(",")
            for d in args.delay.split(",")]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(lambda r: run(*r[1], args.calls, r[0]), enumerate(runs)))
    print(f"{'function':16} {'T s':>4} {'D ms':>5} {'calls':>6} {'failed':>7} {'dup POST':>9} {'lost':>5} "
          f"{'resets':>7} {'PUT twice':>9}")
    for r in results:
        print(f"{r['function']:16} {r['idle']:4g} {r['delay'] * 1000:5g} {r['calls']:6} {r['failed']:7} "
              f"{r['duplicate_posts']:9} {r['lost_events']:5} {r['resets']:7} {r['puts_twice']:9}")
        for text, n in r["errors"].items():
            print(f"    {n} x {text}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()

"""The credentials the module is given (the service key, credentials in the service host and the
PostgreSQL host and password) appear in no log record and no error text: not under any parameter
name, in a fragment or a path, nor in a service reply that echoes the request. And requests go to
the configured host's path with its query kept in place.

Every scenario runs in a fresh interpreter with logging at DEBUG; the parent reads every record
and every exception text the child saw."""
import os
import subprocess
import sys
import textwrap
import urllib.parse

import pytest

KEY = "sk+Live/Zq7Xw9PbK3mT2vR8="
KEY_PCT = urllib.parse.quote(KEY, safe="")
# A part of the key no masking rule leaves standing (the key's first characters may be shown).
KEY_CORE = "Zq7Xw9PbK3mT2vR8"

CHILD = """
import logging, os, sys

texts = []

class Collect(logging.Handler):
    def emit(self, record):
        texts.append("LOG %s %s %s" % (record.levelname, record.name, record.getMessage()))

root = logging.getLogger()
root.setLevel(logging.DEBUG)
root.addHandler(Collect())
import vevorav_eduzid as vz  # after logging is set up: the import writes the configuration's records

def attempt(fn, *args, **kwargs):
    try:
        texts.append("OK %r" % (fn(*args, **kwargs),))
    except BaseException as e:
        texts.append("ERR %s %s" % (type(e).__name__, e))
"""


def run_child(code, env):
    child_env = {k: v for k, v in os.environ.items() if not k.startswith(("VYR_", "QUORL_", "POSTGRES_"))}
    child_env.update(env)
    full = CHILD + textwrap.dedent(code) + "\nsys.stdout.write('\\n'.join(texts))\n"
    proc = subprocess.run([sys.executable, "-c", full], env=child_env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.splitlines() + proc.stderr.splitlines()


def leaks(lines, secrets):
    return [line for line in lines if any(s in line for s in secrets)]


# (host as given, where the configuration request goes: path and query as the service sees them)
HOSTS = [
    ("{url}/?token={key}", "/v1/config?token={key}"),
    ("{url}?apikey={key}", "/v1/config?apikey={key}"),
    ("{url}/base?Access_Token={key}#frag", "/base/v1/config?Access_Token={key}"),
    ("{url}/?x-api-key={key_pct}", "/v1/config?x-api-key={key_pct}"),
    ("{url}/?sig={key_pct}&page=2", "/v1/config?sig={key_pct}&page=2"),
    ("{url}/?password={key}", "/v1/config?password={key}"),
    ("{url}/?q={key}", "/v1/config?q={key}"),          # a neutral name
    ("{url}/#{key}", "/v1/config"),                    # a bare fragment
    ("{url}/{key_pct}/", "/{key_pct}/v1/config"),      # a path segment
]


def script_echoes(svc):
    """Replies that echo the request's path and Authorization header: an unreadable configuration,
    a refused upload, a failing queue post."""
    svc.answer(method="GET", body="not json: {{path}} {{authorization}}", echo=True)
    svc.answer(method="PUT", status=401, body='{"path": "{{path}}", "seen": "{{authorization}}"}', echo=True,
               times=1)
    svc.answer(method="PUT", json={"ok": True})
    svc.answer(method="POST", status=500, body='{"path": "{{path}}", "seen": "{{authorization}}"}', echo=True)


CALLS = """
attempt(vz.post_object, "a", "o", b"first")    # the upload is refused
attempt(vz.post_object, "a", "o", b"second")   # uploaded, the queue post fails
"""


@pytest.mark.parametrize("host, config_path", HOSTS, ids=[h for h, _ in HOSTS])
@pytest.mark.parametrize("through", ["parameters", "environment"])
def test_the_key_appears_in_no_record_and_no_error_text(fake_service, tmp_path, host, config_path, through):
    fill = dict(url=fake_service.url, key=KEY, key_pct=KEY_PCT)
    host = host.format(**fill)
    script_echoes(fake_service)
    env = {"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")}
    if through == "parameters":
        code = f"vz.configure(api_key={KEY!r}, quorl_host=[{host!r}], max_retries=1, initial_backoff=0.01)\n"
    else:
        env.update(VYR_API_KEY=KEY, VYR_QUORL_HOST=host)
        code = "vz.configure(max_retries=1, initial_backoff=0.01)\n"
    lines = run_child(code + CALLS, env)

    # The echoes reached the records and the error texts, with the key masked in them.
    assert any(line.startswith("ERR RuntimeError Error posting object: Failed to upload to storage: Server "
                               "returned error 401: ") for line in lines), lines
    assert any("Server error for" in line and "(status 500)" in line for line in lines), lines
    assert any("Failed to parse response from" in line for line in lines), lines
    assert leaks(lines, [KEY, KEY_PCT, KEY_PCT.lower(), KEY_CORE]) == []

    requests = fake_service.requests()
    assert [r.path for r in requests if r.method == "GET"][0] == config_path.format(**fill)
    base, _, query = config_path.format(**fill).partition("?")
    base = base[:-len("/v1/config")]
    for r in requests:
        if r.method != "GET":
            path, _, got_query = r.path.partition("?")
            assert path.startswith(base + "/v1/") and got_query == query, r.path


# Ordinary error replies show as written: a URL in a reply ends where the text around it ends it (a
# quote, also one a JSON text quoted in another escapes), and a database URL may name a list of
# hosts. A password in a URL among them is masked all the same.
MEMBERS = ",".join('\\"m%d\\":%d' % (i, i) for i in range(40))
REPLIES = [
    ("dsn='https://api.example',owner='ops@example.com'", None),
    ('{"detail": "{\\"url\\":\\"https://api.example\\",%s,\\"owner\\":\\"ops@example.com\\"}"}' % MEMBERS, None),
    ("postgresql://h1.example:5432,h2.example:5432/app?user=me@srv", None),
    ("dsn='postgresql://u:Pw9Kx7@h/db',owner='ops@example.com'", "dsn='postgresql://u:****@h/db',owner='ops@example.com'"),
]


@pytest.mark.parametrize("reply, shown", REPLIES, ids=range(len(REPLIES)))
def test_ordinary_reply_texts_show_as_written(fake_service, tmp_path, reply, shown):
    fake_service.answer(method="PUT", status=500, body=reply)
    lines = run_child(f"""
        vz.configure(api_key="sk-ordinary-0123456789", quorl_host=[{fake_service.url!r}], max_retries=1,
                     initial_backoff=0.01)
        attempt(vz.post_object, "a", "o", b"x")
        """, {"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")})
    errors = [line for line in lines if "Server error for" in line and "(status 500)" in line]
    assert errors and all(line.endswith("): " + (shown or reply)) for line in errors), lines
    assert leaks(lines, ["Pw9Kx7"]) == []


# A key holding a line separator, a C1 control, or a letter beyond ASCII and a blank: the service
# reads the header's bytes as Latin-1 and echoes them JSON-escaped, the URL parser percent-encodes
# them where the key stands in the query under a neutral name.
@pytest.mark.parametrize("odd", ["\u2028", "\u0085", "\u00fc "], ids=["ls", "nel", "beyond-ascii-and-blank"])
@pytest.mark.parametrize("host", ["{url}/?token={key}", "{url}/?q={key}"])
def test_a_key_holding_characters_beyond_ascii_appears_in_no_record(fake_service, tmp_path, host, odd):
    key = f"sk+Live/Zq7Xw9{odd}PbK3mT2vR8="
    host = host.format(url=fake_service.url, key=key)
    script_echoes(fake_service)
    code = f"vz.configure(api_key={key!r}, quorl_host=[{host!r}], max_retries=1, initial_backoff=0.01)\n"
    lines = run_child(code + CALLS, {"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")})
    assert any("Server error for" in line and "(status 500)" in line for line in lines), lines
    assert leaks(lines, ["Zq7Xw9", "PbK3mT2vR8"]) == []


# PostgreSQL: passwords in the host (a URL, a connection string, a list of hosts) and passwords
# holding URL delimiters. Rows: the environment, parts of the password that show in no record, and
# texts some record shows (the rest of the host stays readable). The server is never reached (the
# host names nothing, or the port is closed): the failures quote the host.
PG_CASES = [
    ({"POSTGRES_HOST": "postgresql://u:S3cr%40tPW@127.0.0.1:5432/db"}, ["S3cr%40tPW", "S3cr@tPW"],
     ['Some("****@127.0.0.1:5432/db")']),
    ({"POSTGRES_HOST": "postgresql://u:p/a#s@s:w?rd@127.0.0.1:5432/db"}, ["p/a#s@s:w?rd", "a#s@s"], []),
    ({"VYR_POSTGRES_HOST": "u:Pl41n:Pw@127.0.0.1"}, ["Pl41n:Pw"], []),
    ({"POSTGRES_HOST": "127.0.0.1", "POSTGRES_PORT": "1", "POSTGRES_PASSWORD": "Pw/x#y@z:1?q"}, ["Pw/x#y@z:1?q"], []),
    # A password written raw in a URL, with "@", "/", "#" and quotes; the database client would
    # read "Q" as the password and the rest as the database.
    ({"POSTGRES_HOST": "postgresql://rel:Q@w/e#r:t'y\"Secr9@127.0.0.1:5/db"}, ["Q@w", "e#r:t'y", "Secr9"],
     ['Some("****@127.0.0.1:5/db")']),
    # ... and one beginning with digits and a "/", which the client reads as a port and a path.
    ({"POSTGRES_HOST": "postgresql://rel:95/e#r:t'y\"Secr9@127.0.0.1:5/db"}, ["95/e#r", "Secr9"],
     ['Some("****@127.0.0.1:5/db")']),
    # ... and ones that also hold a "?": the "@" after them stands in what reads as the query, in a
    # parameter that no "=" begins. With an "@" after the "?", two "/", a blank or a ":".
    ({"POSTGRES_HOST": "postgresql://rel:12345/Kq7Z?Wr9xVb@127.0.0.1:1/obo_test"}, ["Kq7Z", "Wr9xVb"],
     ['Some("****@127.0.0.1:1/obo_test")']),
    ({"POSTGRES_HOST": "postgresql://rel:12345/Hm3T?Jp8@Ld4c@127.0.0.1:1/obo_test"}, ["Hm3T", "Jp8@Ld4c", "Ld4c@"],
     ['Some("****@127.0.0.1:1/obo_test")']),
    ({"POSTGRES_HOST": "postgresql://rel:12345/Gt5r/Bx2n?Fw6k@127.0.0.1:1/obo_test"}, ["Gt5r", "Bx2n", "Fw6k"],
     ['Some("****@127.0.0.1:1/obo_test")']),
    ({"POSTGRES_HOST": "postgresql://rel:12345/Nc7v Qy3h?Zd9s@127.0.0.1:1/obo_test"}, ["Nc7v", "Qy3h", "Zd9s"],
     ['Some("****@127.0.0.1:1/obo_test")']),
    ({"POSTGRES_HOST": "postgresql://rel:12345/Rv4m:Tk8w?Yb1x:Pq6j@127.0.0.1:1/obo_test"}, ["Rv4m", "Tk8w", "Yb1x", "Pq6j"],
     ['Some("****@127.0.0.1:1/obo_test")']),
    ({"POSTGRES_HOST": "postgres://rel:12345/Wg2f?Ux7e@127.0.0.1:1/obo_test"}, ["Wg2f", "Ux7e"],
     ['Some("****@127.0.0.1:1/obo_test")']),
    ({"POSTGRES_HOST": "postgresql://u:Xq1@127.0.0.1:1/db"}, ["Xq1"], ['Some("****@127.0.0.1:1/db")']),
    ({"POSTGRES_HOST": "postgresql://u:5432?Kx9@127.0.0.1:1/db"}, ["Kx9", "u:5432"], []),
    # A connection string where a host name belongs: libpq takes it whole for the host's name.
    ({"POSTGRES_HOST": "host=127.0.0.1 port=1 password=Cs7Kw9pQ"}, ["Cs7Kw9pQ"], []),
    ({"POSTGRES_HOST": "host=127.0.0.1 password='Q7 v'"}, ["Q7 v"], []),
    ({"POSTGRES_HOST": r"host=127.0.0.1 port=1 password=Ab1Qz\ Cd2ef"}, ["Ab1Qz", "Cd2ef"],
     ['"host=127.0.0.1 port=1 password=****"']),
    ({"POSTGRES_HOST": r"password='Kq7x Zr8y\' Wm9z\\Tp4v' host=127.0.0.1"}, ["Kq7x", "Zr8y", "Wm9z", "Tp4v"],
     ['"password=**** host=127.0.0.1"']),
    ({"POSTGRES_HOST": r"host=127.0.0.1 password =  Fz3q\ Lw8k port=1"}, ["Fz3q", "Lw8k"],
     ['"host=127.0.0.1 password =  **** port=1"']),
    ({"POSTGRES_HOST": r"host=127.0.0.1 password=Hb4n port=1 password='Jc5m Nd6p'"}, ["Hb4n", "Jc5m", "Nd6p"],
     ['"host=127.0.0.1 password=**** port=1 password=****"']),
    ({"POSTGRES_HOST": r"host=127.0.0.1 sslpassword=Sv7r\ Tx2u password=Gy9e"}, ["Sv7r", "Tx2u", "Gy9e"],
     ['"host=127.0.0.1 sslpassword=**** password=****"']),
    # The client tries each host of a list separated by "," and quotes each.
    ({"POSTGRES_HOST": "host=127.0.0.1 password=Pk2w,Rb7q,Zm3v port=1"}, ["Pk2w", "Rb7q", "Zm3v"],
     ['"host=127.0.0.1 password=****"', '"**** port=1"']),
    ({"POSTGRES_HOST": "postgresql://u:Vb3k,Wn8j@127.0.0.1:1/db"}, ["Vb3k", "Wn8j"], ['Some("****@127.0.0.1:1/db")']),
    # No host name holds an "@": a host text that does is never handed to the database client, and
    # nothing before its last "@" shows, however the URL around the user information is written.
    ({"POSTGRES_HOST": " postgresql://rel:12345/Lb7Qx@127.0.0.1:1/obo_test"}, ["Lb7Qx"],
     ['Some("****@127.0.0.1:1/obo_test")']),
    ({"POSTGRES_HOST": '"postgresql://rel:12345/Dq8Rw@127.0.0.1:1/obo_test"'}, ["Dq8Rw"],
     ['Some("****@127.0.0.1:1/obo_test\\"")']),
    ({"POSTGRES_HOST": "postgresql+psycopg2://rel:12345/Ps4Tn@127.0.0.1:1/obo_test"}, ["Ps4Tn"], []),
    ({"POSTGRES_HOST": "jdbc:postgresql://rel:12345/Jd5Um@127.0.0.1:1/obo_test"}, ["Jd5Um"], []),
    ({"VYR_POSTGRES_HOST": "rel:12345/Ns6Vk@127.0.0.1"}, ["Ns6Vk"], ["Env override: VYR_POSTGRES_HOST = '****@127.0.0.1'"]),
    ({"POSTGRES_HOST": "dbname=postgresql://rel:12345/Cv7Wj@127.0.0.1:1/obo_test"}, ["Cv7Wj"], []),
    ({"POSTGRES_HOST": "postgresql://rel:12345/Kq7Z?ab=Wr9xVb@127.0.0.1:1/obo_test"}, ["Kq7Z", "Wr9xVb"],
     ['Some("****@127.0.0.1:1/obo_test")']),
    ({"POSTGRES_HOST": "postgresql://[dead:beef]:12345/Bk8Xh@127.0.0.1:1/obo_test"}, ["Bk8Xh", "dead:beef"], []),
    ({"POSTGRES_HOST": "postgresql://[::1]:12345/Bl9Yg@127.0.0.1:1/obo_test"}, ["Bl9Yg"], []),
    ({"POSTGRES_HOST": "postgresql://[::1]:1/team@acme"}, ["team"], ['Some("****@acme")']),
    ({"POSTGRES_HOST": "postgresql://127.0.0.1:1/db?user=me@srv"}, ["user=me"], ['Some("****@srv")']),
]

# The records every row must bring about, so that the search for the parts finds them.
PG_RECORDS = ["postgres_host: ", "Attempting to connect to PostgreSQL at: ", "Failed to connect to PostgreSQL: ",
              "Failed to initialize OBO processor: ", "request_obo: OBO Database error: "]


@pytest.mark.parametrize("env, secrets, shown", PG_CASES, ids=[str(e) for e, _, _ in PG_CASES])
def test_postgres_passwords_appear_in_no_record_and_no_error_text(tmp_path, env, secrets, shown):
    lines = run_child("""
        override = {"vyr_genai_lib": {"processPipeline": {"enableOBO": True}}}
        attempt(vz.configure, config_override=override)
        attempt(vz.request_obo, b"x", {1: b"x"}, api_user="u", api_id="a")
        """, dict(env, VYR_LOCAL_DATA_DIR=str(tmp_path / "data")))
    for text in PG_RECORDS + shown:
        assert any(text in line for line in lines), (text, lines)
    host = env.get("POSTGRES_HOST", env.get("VYR_POSTGRES_HOST", ""))
    if "@" in host[1:]:
        # Not handed to the database client (which would name it as a host it cannot find), one
        # warning says where the password belongs, and OBO goes on as without its database.
        secrets = secrets + [host[:host.rindex("@")].strip()]
        warnings = [line for line in lines if line.startswith("LOG WARNING") and
                    "POSTGRES_HOST holds user information where a host name belongs" in line]
        assert len(warnings) == 1 and "POSTGRES_PASSWORD" in warnings[0], lines
        assert [line for line in lines if "could not translate host name" in line] == []
        assert any("OBO stays enabled without its database" in line for line in lines), lines
    assert leaks(lines, secrets) == []


# Passwords holding a control character or a line separator, in each form a host gives one: the
# database client's messages quote the host with these as given, its tab, line feed and carriage
# return become blanks in the records, and debug forms and replies escape the others, or not.
CONTROLS = {"tab": "\t", "lf": "\n", "cr": "\r", "soh": "\x01", "del": "\x7f", "nel": "\u0085", "ls": "\u2028"}
# (host: "{c}" the character, "{pct}" it percent-encoded; the host as some record shows it)
CONTROL_HOSTS = [
    (r"host=127.0.0.1 port=1 password=Ab1Qz\{c}Cd2ef", '"host=127.0.0.1 port=1 password=****"'),
    ("host=127.0.0.1 password='Ab1Qz{c}Cd2ef' port=1", '"host=127.0.0.1 password=**** port=1"'),
    ("postgresql://u:Ab1Qz{c}Cd2ef@127.0.0.1:1/db", 'Some("****@127.0.0.1:1/db")'),
    ("postgresql://u:Ab1Qz{pct}Cd2ef@127.0.0.1:1/db", 'Some("****@127.0.0.1:1/db")'),
    ("postgresql://127.0.0.1:1/db?password=Ab1Qz{c}Cd2ef", '"postgresql://127.0.0.1:1/db?password=****"'),
]


@pytest.mark.parametrize("control", CONTROLS.values(), ids=CONTROLS.keys())
@pytest.mark.parametrize("host, shown", CONTROL_HOSTS, ids=[h for h, _ in CONTROL_HOSTS])
def test_postgres_passwords_holding_control_characters_appear_nowhere(tmp_path, host, shown, control):
    pct = urllib.parse.quote(control)
    env = {"POSTGRES_HOST": host.format(c=control, pct=pct), "VYR_LOCAL_DATA_DIR": str(tmp_path / "data")}
    lines = run_child("""
        import asyncio
        attempt(vz.configure, config_override={"vyr_genai_lib": {"processPipeline": {"enableOBO": True}}})
        attempt(vz.request_obo, b"x", {1: b"x"}, api_user="u", api_id="a")
        async def awaited():
            return await vz.request_obo(b"x", {1: b"x"}, api_user="u", api_id="a")
        attempt(asyncio.run, awaited())
        """, env)
    for text in PG_RECORDS + ["Error details: Io(", shown]:
        assert any(text in line for line in lines), (text, lines)
    assert leaks(lines, ["Ab1Qz", "Cd2ef"]) == []


# A host from a configuration may hold a NUL, where the database client's reading ends: its
# errors quote the host cut there. One holding an "@" after the NUL is not handed to it.
@pytest.mark.parametrize("host, shown", [
    ("postgresql://u:Ab1Qz\0Cd2ef@127.0.0.1:1/db", 'host "****@127.0.0.1:1/db" holds user information'),
    ("host=127.0.0.1 password='Ab1Qz\0Cd2ef' port=1", 'could not translate host name "host=127.0.0.1 password=****"'),
])
def test_a_host_cut_at_a_nul_shows_no_part_of_its_password(tmp_path, host, shown):
    lines = run_child(f"""
        override = {{"vyr_genai_lib": {{"processPipeline": {{"enableOBO": True}}}},
                    "Dependencies": {{"postgres-db": {{"useTarget": "t", "targets": {{"t": {{"host": {host!r}}}}}}}}}}}
        attempt(vz.configure, config_override=override)
        attempt(vz.request_obo, b"x", {{1: b"x"}}, api_user="u", api_id="a")
        """, {"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")})
    assert any(shown in line for line in lines), lines
    assert leaks(lines, ["Ab1Qz", "Cd2ef"]) == []


def test_a_host_list_naming_a_live_server_first_shows_no_password_of_the_rest(tmp_path, pg_server):
    # The first host answers: the rest of the list is never tried, yet shows in the records.
    env = {"POSTGRES_HOST": rf"{pg_server.host},host=127.0.0.1 password=Lv4q\ Mz7c", "POSTGRES_PORT": pg_server.port,
           "POSTGRES_USER": pg_server.user, "POSTGRES_PASSWORD": pg_server.password,
           "POSTGRES_DATABASE": pg_server.database, "VYR_LOCAL_DATA_DIR": str(tmp_path / "data")}
    lines = run_child("""
        attempt(vz.configure, config_override={"vyr_genai_lib": {"processPipeline": {"enableOBO": True}}})
        attempt(vz.request_obo, b"x", {1: b"x"}, api_user="u", api_id="a")
        """, env)
    assert any("initialize: Successfully initialized OBO processor" in line for line in lines), lines
    assert any("request_obo: OBO query returned no results" in line for line in lines), lines
    assert any(f"{pg_server.host},host=127.0.0.1 password=****" in line for line in lines), lines
    assert leaks(lines, ["Lv4q", "Mz7c", pg_server.password]) == []


# A service host holding an "@" that is no user information's (after a host with a port) shows as
# given, in every record. Nothing listens on the port: the calls fail naming it. (A database host
# holding one is no host name: see PG_CASES.)
def test_a_service_host_with_an_at_sign_in_its_path_is_shown_as_given(tmp_path):
    host = "http://127.0.0.1:9/team@acme/api"
    lines = run_child(f"""
        vz.configure(api_key="sk-at-sign-0123456789", quorl_host=[{host!r}], max_retries=1, initial_backoff=0.01)
        attempt(vz.post_object, "a", "o")
        """, {"VYR_LOCAL_DATA_DIR": str(tmp_path / "data")})
    assert f"ERR RuntimeError Error posting object: API error: Service unavailable after 1 attempts. Check if " \
           f"{host} is running and reachable." in lines, lines
    # Every record that shows what follows the "@" shows the host whole.
    tail = "@" + host.rsplit("@", 1)[1]
    assert [line for line in lines if tail in line and host not in line] == []


@pytest.mark.parametrize("odd", ["\x7f", "\u0085", "\u2028"], ids=["del", "nel", "ls"])
def test_control_characters_of_a_database_message_reach_records_escaped(tmp_path, odd):
    # The database client quotes the host in its errors: a character that ends a line for some
    # log readers, standing outside the password, is shown escaped in every record and error text.
    env = {"POSTGRES_HOST": f"db{odd}x.invalid", "VYR_LOCAL_DATA_DIR": str(tmp_path / "data")}
    lines = run_child("""
        attempt(vz.configure, config_override={"vyr_genai_lib": {"processPipeline": {"enableOBO": True}}})
        attempt(vz.request_obo, b"x", {1: b"x"}, api_user="u", api_id="a")
        """, env)
    escaped = "\\u{%x}" % ord(odd)
    assert any(f'could not translate host name "db{escaped}x.invalid"' in line for line in lines), lines
    assert [line for line in lines if "could not translate" in line and odd in line] == []

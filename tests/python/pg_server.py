"""The throwaway PostgreSQL cluster of a test run (scripts/start-postgres), with the OBO test
functions of tests/sql/obo_fixture.sql.

`make test` starts one for the whole run and passes its connection facts in VZ_TEST_PG_*; a
pytest run without them starts its own for the session (PgServer.for_session)."""

import glob
import os
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FACTS = ("HOST", "PORT", "USER", "PASSWORD", "DATABASE")


class PgServer:
    def __init__(self, facts, owned_dir=None):
        self.host, self.port, self.user, self.password, self.database = (facts[k] for k in FACTS)
        self._owned_dir = owned_dir

    @classmethod
    def for_session(cls):
        if all("VZ_TEST_PG_" + k in os.environ for k in FACTS):
            return cls({k: os.environ["VZ_TEST_PG_" + k] for k in FACTS})
        return cls.start_own()

    @classmethod
    def start_own(cls):
        """A cluster of the caller's own, which it may stop and start (halt_command, resume_command)."""
        out = subprocess.run([os.path.join(REPO, "scripts", "start-postgres")], check=True, capture_output=True,
                             text=True).stdout
        facts = {}
        for line in out.splitlines():
            name, _, value = line.removeprefix("export ").partition("=")
            facts[name.removeprefix("VZ_TEST_PG_")] = subprocess.run(
                ["bash", "-c", 'eval "v=$1"; printf %s "$v"', "_", value], capture_output=True, text=True).stdout
        return cls(facts, owned_dir=facts["DIR"])

    def stop(self):
        if self._owned_dir:
            subprocess.run([os.path.join(REPO, "scripts", "stop-postgres"), self._owned_dir], check=False)

    def _pg_ctl(self, *args):
        pg_ctl = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))[-1]
        as_server = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        return as_server + [pg_ctl, "-D", os.path.join(self._owned_dir, "data")] + list(args)

    def halt_command(self):
        """The command that stops an own cluster at once, as a crash would (connections cut)."""
        return self._pg_ctl("-m", "immediate", "-w", "stop")

    def resume_command(self):
        """The command that starts a halted own cluster again, as start-postgres started it."""
        return self._pg_ctl("-l", os.path.join(self._owned_dir, "server.log"), "-w", "-t", "30", "-o",
                            "-c listen_addresses=127.0.0.1 -c port=%s -c unix_socket_directories=%s -c fsync=off "
                            "-c synchronous_commit=off -c full_page_writes=off -c max_connections=100"
                            % (self.port, self._owned_dir), "start")

    def sql(self, text):
        """Runs SQL as the test role; the rows of the last statement, each a list of texts."""
        # psql is no program of ours to sanitize: under the runtimes `make test-asan` preloads it stalls.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        env["PGPASSWORD"] = self.password
        out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-h", self.host,
                              "-p", self.port, "-U", self.user, "-d", self.database, "-c", text],
                             env=env, check=True, capture_output=True, text=True).stdout
        return [line.split("\t") for line in out.splitlines() if line]

    def reset(self):
        self.sql("SELECT obo_reset()")

    def rule(self, direction, for_user, for_api, action="row", out_user=None, out_api=None, sleep=0):
        def lit(v):
            return "NULL" if v is None else "'" + v.replace("'", "''") + "'"
        self.sql("INSERT INTO obo_rules VALUES (%s, %s, %s, %s, %s, %s, %s)" % (
            lit(direction), lit(for_user), lit(for_api), lit(action), lit(out_user), lit(out_api), float(sleep)))

    def calls(self, fn):
        """The logged calls of one stored function: (nmers, api_user, api_id, obo_user, obo_api)."""
        return [tuple(r) for r in self.sql(
            "SELECT coalesce(nmers::text, ''), api_user, api_id, coalesce(obo_user, ''), coalesce(obo_api, '') "
            "FROM obo_calls WHERE fn = '%s' ORDER BY id" % fn)]

    def config_override(self, **changes):
        """configure's config_override enabling OBO against this server; `changes` replace the
        host, port, user, password or database (None leaves a field out)."""
        target = {"host": self.host, "port": self.port, "accessKey": self.user, "secretKey": self.password}
        names = {"host": "host", "port": "port", "user": "accessKey", "password": "secretKey"}
        database = self.database
        for name, value in changes.items():
            if name == "database":
                database = value
            elif value is None:
                target.pop(names[name])
            else:
                target[names[name]] = value
        return {"vyr_genai_lib": {"processPipeline": {"enableOBO": True}},
                "Dependencies": {"postgres-db": {"useTarget": "t", "targets": {"t": target},
                                                 "tables": {"oboDatabaseName": database}}}}

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from fake_service import FakeService  # noqa: E402
from pg_server import PgServer  # noqa: E402


@pytest.fixture
def fake_service():
    """A fake of the service's HTTP API in its own process on 127.0.0.1 (see fake_service.py)."""
    svc = FakeService()
    try:
        yield svc
    finally:
        svc.stop()


@pytest.fixture(scope="session")
def pg_session():
    server = PgServer.for_session()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def pg_server(pg_session):
    """The run's throwaway PostgreSQL cluster with the OBO test functions, rules emptied (see pg_server.py)."""
    pg_session.reset()
    return pg_session

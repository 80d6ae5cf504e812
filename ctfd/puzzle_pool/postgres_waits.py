"""psycopg2's waits for PostgreSQL handed to gevent. CTFd serves from gevent's
workers, but psycopg2 waits for PostgreSQL inside libpq, which stops every
request of the worker until the answer to each statement and commit."""

import gevent
import gevent.monkey
import gevent.socket

from CTFd.models import db

try:
    import psycopg2.extensions
except ImportError:  # CTFd on MariaDB, MySQL or SQLite needs no PostgreSQL driver
    psycopg2 = None


def wait_cooperatively(connection):
    """The wait of one statement, in gevent: the worker serves its other
    requests meanwhile. Interrupted, the statement is cancelled and the wait
    goes on until the server's answer ends it (as psycopg2's own wait does),
    so the connection is never left in the middle of one."""
    while True:
        try:
            state = connection.poll()
            if state == psycopg2.extensions.POLL_OK:
                return
            if state == psycopg2.extensions.POLL_READ:
                gevent.socket.wait_read(connection.fileno())
            elif state == psycopg2.extensions.POLL_WRITE:
                gevent.socket.wait_write(connection.fileno())
            else:
                raise psycopg2.OperationalError(f"unexpected poll state: {state!r}")
        except (gevent.GreenletExit, gevent.Timeout, KeyboardInterrupt):
            connection.cancel()


def wait_on_postgresql_cooperatively():
    """psycopg2's coroutine support set to gevent's wait, where the server
    runs under gevent and no other wait is set."""
    if db.engine.dialect.driver != "psycopg2" or not gevent.monkey.is_module_patched("socket"):
        return
    if psycopg2.extensions.get_wait_callback() is None:
        psycopg2.extensions.set_wait_callback(wait_cooperatively)

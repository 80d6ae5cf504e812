"""A worker's downloads at the database at once hold no more connections
than its pool keeps open. In a rush (every team's first download at one
moment) each download past those would open a connection of its own (CTFd's
SQLALCHEMY_MAX_OVERFLOW, 20 by default) and close it again once served: a
new connection is slow to open and slower at its first statements
(PostgreSQL starts a process for each, with cold caches). A download waits
for its turn instead, at most as long as the pool itself would make it wait.

A download never waits for a turn while it holds a connection: CTFd's own
hooks before the route may have read the database (a user's first request,
a new address), and a connection kept through the wait would be one the
holders of turns need (a flood of waiting requests once held them all, and
the turns' holders waited for the pool's timeout)."""

import contextlib
import threading

import gevent.lock
import gevent.monkey

from CTFd.models import db

# The turns of each engine (one a process in a server; the tests make many
# apps in one process), made at the engine's first download, after gevent
# has patched the process: a gevent worker's requests then wait in gevent.
TURNS = {}


class NoTurn(Exception):
    """No turn came free within the pool's timeout."""


def turns():
    """This worker's turns, one for each connection its pool keeps, and how
    long to wait for one; None where the pool keeps none (SQLite's opens one
    for each use)."""
    engine = db.engine
    if engine not in TURNS:
        pool = engine.pool
        if not callable(getattr(pool, "size", None)):
            TURNS[engine] = None
        elif gevent.monkey.is_module_patched("threading"):
            TURNS[engine] = gevent.lock.BoundedSemaphore(pool.size()), pool.timeout()
        else:
            TURNS[engine] = threading.BoundedSemaphore(pool.size()), pool.timeout()
    return TURNS[engine]


@contextlib.contextmanager
def turn():
    """The block, run once this worker has a connection's turn free; NoTurn
    when none comes free within the pool's own timeout. Before it waits, the
    request gives back any connection it holds."""
    limit = turns()
    if limit is None:
        yield
        return
    slots, timeout = limit
    if not slots.acquire(blocking=False):
        db.session.close()
        if not slots.acquire(timeout=timeout):
            raise NoTurn()
    try:
        yield
    finally:
        slots.release()

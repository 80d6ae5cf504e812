"""A worker's downloads in flight at once hold no more database connections
than its pool keeps open. In a rush (every team's first download at one
moment) each download past those would open a connection of its own (CTFd's
SQLALCHEMY_MAX_OVERFLOW, 20 by default) and close it again once served: a
new connection is slow to open and slower at its first statements
(PostgreSQL starts a process for each, with cold caches), so every download
of the rush waited longer than for one of the pool's. A download waits for
its turn instead, at most as long as the pool itself would make it wait."""

import functools
import threading

import gevent.lock
import gevent.monkey

from CTFd.models import db

from .rules import BUSY
from .storage import try_again_page


@functools.cache
def turns():
    """This worker's turns, one for each connection its pool keeps, and how
    long to wait for one; None where the pool keeps none (SQLite's opens one
    for each use). Made at the worker's first download, after gevent has
    patched the process: a gevent worker's requests then wait in gevent."""
    pool = db.engine.pool
    if not callable(getattr(pool, "size", None)):
        return None
    if gevent.monkey.is_module_patched("threading"):
        return gevent.lock.BoundedSemaphore(pool.size()), pool.timeout()
    return threading.BoundedSemaphore(pool.size()), pool.timeout()


def in_turn(view):
    """The view, run once this worker has a connection's turn free: the busy
    503 page when none comes free within the pool's own timeout."""
    @functools.wraps(view)
    def taking_turns(*args, **kwargs):
        limit = turns()
        if limit is None:
            return view(*args, **kwargs)
        slots, timeout = limit
        if not slots.acquire(timeout=timeout):
            return try_again_page(BUSY)
        try:
            return view(*args, **kwargs)
        finally:
            slots.release()
    return taking_turns

"""The tables brought to the newest revision of migrations/ at each start,
by one process at a time: CTFd's plugin migrations under the database's lock;
on SQLite, where CTFd makes the tables from the models, the revisions add
what an older table lacks."""

import contextlib
import hashlib
import os
import random
import time

from alembic.config import Config
from alembic.migration import MigrationContext
from alembic.operations import Operations
from alembic.script import ScriptDirectory
from sqlalchemy import text
from sqlalchemy.exc import IntegrityError, OperationalError, ProgrammingError

from CTFd.models import db
from CTFd.plugins.migrations import upgrade

from .names import PLUGIN

MIGRATIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "migrations")
UPGRADE_TRIES = 20
UPGRADE_LOCK_S = 120
# The lock's name, and its number for PostgreSQL's advisory locks.
UPGRADE_LOCK = PLUGIN + "_upgrade"
UPGRADE_LOCK_KEY = int.from_bytes(hashlib.sha256(UPGRADE_LOCK.encode()).digest()[:8], "big",
                                  signed=True)


@contextlib.contextmanager
def upgrade_lock():
    """One process at a time upgrades the tables, under the database's own
    lock: a named lock on MySQL and MariaDB, an advisory lock on PostgreSQL
    (whose catalogue refuses two processes making one table at once). SQLite
    has none; there the upgrade is retried (see make_tables)."""
    dialect = db.engine.dialect.name
    if dialect not in ("mysql", "postgresql"):
        yield
        return
    with db.engine.connect() as connection:
        if dialect == "mysql":
            got = connection.execute(text("SELECT GET_LOCK(:name, :wait)"),
                                     {"name": UPGRADE_LOCK, "wait": UPGRADE_LOCK_S}).scalar()
        else:
            connection.execute(text(f"SET lock_timeout = '{UPGRADE_LOCK_S}s'"))
            connection.execute(text("SELECT pg_advisory_lock(:key)"), {"key": UPGRADE_LOCK_KEY})
            got = 1
        if got != 1:
            raise RuntimeError(f"{PLUGIN}: no lock for the table upgrade in {UPGRADE_LOCK_S} s")
        try:
            yield
        finally:
            if dialect == "mysql":
                connection.execute(text("SELECT RELEASE_LOCK(:name)"), {"name": UPGRADE_LOCK})
            else:
                connection.execute(text("SELECT pg_advisory_unlock(:key)"),
                                   {"key": UPGRADE_LOCK_KEY})


def upgrade_sqlite():
    """On SQLite CTFd only makes missing tables from the models, never alters
    one, and stores no revision: every revision runs at every start, each
    doing only what is missing, so that an older table gets its new
    columns."""
    config = Config()
    config.set_main_option("script_location", MIGRATIONS)
    config.set_main_option("version_locations", MIGRATIONS)
    script = ScriptDirectory.from_config(config)
    with db.engine.begin() as connection:
        operations = Operations(MigrationContext.configure(connection))
        for revision in reversed(list(script.walk_revisions())):
            revision.module.upgrade(op=operations)


def make_tables():
    """Brings the tables to the newest revision. Several workers or app
    servers start at once: the lock lets one do it while the others wait and
    then find nothing to do; where there is no lock (SQLite), a process that
    collides with another's CREATE or ALTER TABLE tries again and finds it
    done."""
    for attempt in range(UPGRADE_TRIES):
        db.session.commit()  # read the revision afresh, past any open transaction
        try:
            with upgrade_lock():
                upgrade(plugin_name=PLUGIN)
                if db.engine.dialect.name == "sqlite":
                    upgrade_sqlite()
            return
        except (OperationalError, ProgrammingError, IntegrityError):
            db.session.rollback()
            if attempt == UPGRADE_TRIES - 1:
                raise
            time.sleep(random.uniform(0.05, 0.3))

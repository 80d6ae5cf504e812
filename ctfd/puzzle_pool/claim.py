"""Taking a free variant for an account, safe across workers and app servers:
a variant is taken only by an update that finds it still free, and the unique
constraints refuse a second variant to an account that another request has
just served."""

import datetime
import functools
import random
import time

from sqlalchemy import bindparam, delete, exists, func, select, update
from sqlalchemy.exc import IntegrityError, OperationalError

from CTFd.models import db

from .models import PoolVariant, PoolWaiting, SharedFlag, account_column, account_columns
from .names import FREE_INDEX, TAKEN
from .rules import account_kind
from .storage import StorageDown, its_own_program, mark_unservable, stored_for_its_pool

ASSIGN_TRIES = 50


# A variant as a claim takes it: its row's id, where its program is stored,
# and that program's sha256.
TAKEN_COLUMNS = (PoolVariant.id, PoolVariant.location, PoolVariant.sha256)


def servable_and_free(pool_id):
    """What picks a pool's variants that may be handed out: free, not marked
    unservable, and stored by the plugin for the pool (what its row says of
    its bytes is checked once taken: its_own_program)."""
    return (PoolVariant.challenge_id == pool_id, PoolVariant.account_id.is_(None),
            PoolVariant.missing_since.is_(None), stored_for_its_pool(PoolVariant))


@functools.cache
def own_variant_statement(teams):
    return select(*TAKEN_COLUMNS).where(
        PoolVariant.challenge_id == bindparam("challenge_id"),
        account_column(teams) == bindparam("account_id"))


def own_taken(challenge_id, teams, account_id):
    """The account's variant (TAKEN_COLUMNS), or None."""
    return db.session.execute(own_variant_statement(teams), {
        "challenge_id": challenge_id, "account_id": account_id}).first()


def own_location(challenge_id, teams, account_id):
    own = own_taken(challenge_id, teams, account_id)
    return own.location if own else None


def own_flag_shared(teams, number):
    """What picks the records of the account's submissions of the variant's
    flag while it was free: its first download, in flight, was taking it."""
    submitter = SharedFlag.submitter_team_id if teams else SharedFlag.submitter_user_id
    shared = [SharedFlag.challenge_id == bindparam("pool_id"), SharedFlag.variant_number == number,
              SharedFlag.owner_account_id.is_(None), submitter == bindparam("account_id")]
    if not teams:
        shared.append(SharedFlag.account_kind == "user")
    return shared


def off_the_list(teams, columns=PoolWaiting):
    """What picks the account's place on the pool's waiting list (in the
    model's columns, or the table's)."""
    return (columns.challenge_id == bindparam("pool_id"),
            account_column(teams, columns) == bindparam("account_id"))


@functools.cache
def unwait_statement(teams):
    return (delete(PoolWaiting).where(*off_the_list(teams))
            .execution_options(synchronize_session=False))


def forget_statement(teams, number):
    return (delete(SharedFlag).where(*own_flag_shared(teams, number))
            .execution_options(synchronize_session=False))


@functools.cache
def claim_statements(dialect, teams):
    """The statements that take a free variant, built once for each dialect
    and mode: a query for the first free one (none where the UPDATE finds it
    itself), the UPDATE that takes it, and the DELETE of the account's
    records of its flag made while it was free (none where the UPDATE does
    that too). They bind the taken row's values, and the pool, under names
    of their own: an UPDATE keeps a column's name for itself. Each statement
    is a round trip to the database, the most of a first download's time
    while many arrive at once: they do in one what they can."""
    taking = {name: bindparam(f"new_{name}") for name in TAKEN}
    free = (select(*TAKEN_COLUMNS).where(*servable_and_free(bindparam("pool_id")))
            .order_by(PoolVariant.number).limit(1))
    if dialect == "mysql":
        # Their UPDATE cannot skip what others hold, and their planner walks
        # the pool's order on its unique index, locking every taken variant
        # on the way; the index of free ones locks one. The records are
        # counted by a locking read, which sees what was committed up to the
        # moment the variant is locked (a plain one sees the statement's
        # start, and an attempt may commit in between): the DELETE runs only
        # where there is one.
        shared = (select(func.count(SharedFlag.id))
                  .where(*own_flag_shared(teams, PoolVariant.number))
                  .with_for_update(read=True).scalar_subquery())
        return (free.add_columns(PoolVariant.number, shared.label("shared"))
                .with_hint(PoolVariant, f"FORCE INDEX ({FREE_INDEX})", "mysql")
                .with_for_update(skip_locked=True),
                update(PoolVariant).where(PoolVariant.id == bindparam("variant_id"),
                                          PoolVariant.account_id.is_(None))
                .values(taking).execution_options(synchronize_session=False),
                forget_statement(teams, bindparam("number")))
    first = free.with_only_columns(PoolVariant.id)
    if dialect == "postgresql":
        # One statement takes the variant, deletes the records and takes the
        # account off the waiting list (of the tables: SQLAlchemy 1.4 leaves
        # out a CTE added to an ORM statement).
        taken = (update(PoolVariant.__table__)
                 .where(PoolVariant.id == first.with_for_update(skip_locked=True)
                        .scalar_subquery())
                 .values(taking).returning(*TAKEN_COLUMNS, PoolVariant.number)
                 .cte("taken"))
        forgotten = (delete(SharedFlag.__table__).where(*own_flag_shared(
            teams, select(taken.c.number).scalar_subquery())).cte("forgotten"))
        unwaited = (delete(PoolWaiting.__table__)
                    .where(*off_the_list(teams, PoolWaiting.__table__.c),
                           exists(select(taken.c.number)))
                    .cte("unwaited"))
        return None, (select(taken.c.id, taken.c.location, taken.c.sha256)
                      .add_cte(forgotten).add_cte(unwaited)), None
    number = select(PoolVariant.number).where(PoolVariant.location == bindparam("location"))
    return (None, update(PoolVariant).where(PoolVariant.id == first.scalar_subquery())
            .values(taking).execution_options(synchronize_session=False),
            forget_statement(teams, number.scalar_subquery()))


READ_COMMITTED = "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"


def start_read_committed_transaction():
    """MySQL and MariaDB take a variant in a transaction of its own at READ
    COMMITTED. At their default, REPEATABLE READ, the locking read that finds
    a free variant locks each entry of the index that it passes, those of
    variants taken a moment ago too, and the claims of one moment waited on
    each other (a rush on two app servers had rounds twice as slow). The
    download's reads so far need no transaction: the database's ends (a
    COMMIT sent through SQLAlchemy, which wraps a driver's error as its own),
    and the session's goes on into the claim's, which it commits."""
    connection = db.session.connection()
    connection.exec_driver_sql("COMMIT")
    connection.exec_driver_sql(READ_COMMITTED)


def claim(challenge_id, teams, account_id, taking, waiting):
    """Takes a free variant for an account; the variant taken
    (TAKEN_COLUMNS), or None when none could be taken. Requests of the same
    moment never collide: PostgreSQL takes the first free one that no other
    request holds in one statement; MySQL and MariaDB lock it first (their
    UPDATE cannot skip), at READ COMMITTED; SQLite, which writes for one
    request at a time, takes the first free one in one statement that no
    other can come between.

    A submission of the variant's flag by this account while the variant
    was free (its first download in flight) is no shared flag: its record
    goes in the same commit as the claim, and so does the account's place
    on the waiting list (where it may have one: waiting)."""
    dialect = db.engine.dialect.name
    free, take, forget = claim_statements(dialect, teams)
    names = {"pool_id": challenge_id, "account_id": account_id}
    if dialect == "postgresql":
        return db.session.execute(take, dict(taking, **names)).first()
    if free is None:
        if not db.session.execute(take, dict(taking, pool_id=challenge_id)).rowcount:
            return None
        taken = own_taken(challenge_id, teams, account_id)
        db.session.execute(forget, dict(names, location=taken.location))
    else:
        start_read_committed_transaction()
        taken = db.session.execute(free, names).first()
        if taken is None:
            return None
        if not db.session.execute(take, dict(taking, variant_id=taken.id)).rowcount:
            return None
        if taken.shared:
            db.session.execute(forget, dict(names, number=taken.number))
    if waiting:
        db.session.execute(unwait_statement(teams), names)
    return taken


def any_free(challenge_id):
    """Whether a variant that can be served is free, locked by another
    request or not."""
    return db.session.query(PoolVariant.id).filter(
        *servable_and_free(challenge_id)).first() is not None


def pause():
    time.sleep(random.uniform(0.005, 0.05))


class Busy(Exception):
    """No variant could be taken in ASSIGN_TRIES tries (the claims of one
    moment kept colliding, or the database kept failing)."""


def assign(challenge_id, teams, account, user, waiting):
    """Where the account's variant is stored, taking a free one the first
    time; None when the pool is used up (the account then waits). The caller
    has found the account holding none, and whether it waits. A variant
    taken whose program is not the one the plugin stored for it (missing, of
    other bytes, a crafted row) is given back, marked unservable, and the
    next one taken: none such is ever handed out. Busy where the claims
    keep colliding; StorageDown where the storage cannot say."""
    holder = account_columns(account.id, teams)
    values = dict(holder, account_id=account.id, account_name=account.name,
                  account_kind=account_kind(teams), taken_by_user_id=user.id,
                  taken_by_name=user.name, assigned=datetime.datetime.utcnow())
    taking = {f"new_{name}": values[name] for name in TAKEN}
    collisions = 0
    while collisions < ASSIGN_TRIES:
        try:
            location = own_location(challenge_id, teams, account.id) if collisions else None
            if location is not None:
                return location
            taken = claim(challenge_id, teams, account.id, taking, waiting or collisions > 0)
            if taken is None and any_free(challenge_id):
                # Every free one is held by a request not yet done, which may
                # still give it up, or was taken under this one's hand.
                db.session.rollback()
                collisions += 1
                pause()
                continue
            if taken is None:
                # Used up, unless another request of this account took the
                # last one meanwhile: what it committed is read afresh.
                db.session.rollback()
                location = own_location(challenge_id, teams, account.id)
                if location is not None:
                    return location
                if not waiting:
                    db.session.add(PoolWaiting(challenge_id=challenge_id, account_id=account.id,
                                               account_name=account.name, **holder))
                db.session.commit()
                return None
            if not its_own_program(taken.location, taken.sha256):
                db.session.rollback()
                mark_unservable(taken.id)
                continue
            db.session.commit()
            return taken.location
        except IntegrityError:
            # Another request of this account has just been given one (or
            # put it on the waiting list): the database made this one wait
            # for it, so it is there to read.
            db.session.rollback()
            waiting = True
            collisions += 1
        except OperationalError:  # busy, a deadlock or a connection lost: after a pause
            db.session.rollback()
            collisions += 1
            pause()
        except StorageDown:
            db.session.rollback()
            raise
    raise Busy()

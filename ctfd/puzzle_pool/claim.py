"""Taking a free variant for an account, safe across workers and app servers:
a variant is taken only by an update that finds it still free, and the unique
constraints refuse a second variant to an account that another request has
just served."""

import collections
import datetime
import functools
import random
import time

from flask import abort
from sqlalchemy import bindparam, select, update
from sqlalchemy.exc import IntegrityError, OperationalError

from CTFd.models import db

from .models import PoolVariant, PoolWaiting, SharedFlag, held, holder_column, holder_values
from .names import FREE_INDEX, TAKEN
from .rules import account_kind

ASSIGN_TRIES = 50
Named = collections.namedtuple("Named", "id name")  # a team or a user


@functools.cache
def own_location_statement(teams):
    return select(PoolVariant.location).where(
        PoolVariant.challenge_id == bindparam("challenge_id"),
        holder_column(teams) == bindparam("account_id"))


def own_location(challenge_id, teams, account_id):
    return db.session.execute(own_location_statement(teams), {
        "challenge_id": challenge_id, "account_id": account_id}).scalar()


@functools.cache
def claim_statements(dialect):
    """The statements that take a free variant, built once for each
    dialect: a query for the first free one (none where the UPDATE finds it
    itself) and the UPDATE that takes it. They bind the taken row's values,
    and the pool, under names of their own: an UPDATE keeps a column's name
    for itself."""
    taking = {name: bindparam(f"new_{name}") for name in TAKEN}
    free = (select(PoolVariant.id, PoolVariant.location)
            .where(PoolVariant.challenge_id == bindparam("pool_id"),
                   PoolVariant.account_id.is_(None), PoolVariant.missing_since.is_(None))
            .order_by(PoolVariant.number).limit(1))
    if dialect == "mysql":
        # Their UPDATE cannot skip what others hold, and their planner walks
        # the pool's order on its unique index, locking every taken variant
        # on the way; the index of free ones locks one.
        return (free.with_hint(PoolVariant, f"FORCE INDEX ({FREE_INDEX})", "mysql")
                .with_for_update(skip_locked=True),
                update(PoolVariant).where(PoolVariant.id == bindparam("variant_id"),
                                          PoolVariant.account_id.is_(None))
                .values(taking).execution_options(synchronize_session=False))
    first = free.with_only_columns(PoolVariant.id)
    if dialect == "postgresql":
        first = first.with_for_update(skip_locked=True)
    take = (update(PoolVariant).where(PoolVariant.id == first.scalar_subquery()).values(taking)
            .execution_options(synchronize_session=False))
    return None, (take.returning(PoolVariant.location) if dialect == "postgresql" else take)


def claim(challenge_id, teams, account_id, taking):
    """Takes a free variant for an account; its location, or None when none
    could be taken. Requests of the same moment never collide: PostgreSQL
    takes the first free one that no other request holds in one statement;
    MySQL and MariaDB lock it first (their UPDATE cannot skip); SQLite,
    which writes for one request at a time, takes the first free one in one
    statement that no other can come between."""
    dialect = db.engine.dialect.name
    free, take = claim_statements(dialect)
    if dialect == "postgresql":
        return db.session.execute(take, dict(taking, pool_id=challenge_id)).scalar()
    if free is None:
        taken = db.session.execute(take, dict(taking, pool_id=challenge_id)).rowcount
        return own_location(challenge_id, teams, account_id) if taken else None
    row = db.session.execute(free, {"pool_id": challenge_id}).first()
    if row is None:
        return None
    taken = db.session.execute(take, dict(taking, variant_id=row.id)).rowcount
    return row.location if taken else None


def any_free(challenge_id):
    """Whether a variant that can be served is free, locked by another
    request or not."""
    return db.session.query(PoolVariant.id).filter_by(
        challenge_id=challenge_id, account_id=None, missing_since=None).first() is not None


def forget_own_flag_shared(challenge_id, teams, account_id, location):
    """A submission of this variant's flag by the account that has just
    taken it, while the variant was free (its first download in flight), is
    no shared flag: its record goes in the same commit."""
    submitter = SharedFlag.submitter_team_id if teams else SharedFlag.submitter_user_id
    taken = select(PoolVariant.number).where(PoolVariant.location == location).scalar_subquery()
    query = SharedFlag.query.filter(SharedFlag.challenge_id == challenge_id,
                                    SharedFlag.variant_number == taken,
                                    SharedFlag.owner_account_id.is_(None),
                                    submitter == account_id)
    if not teams:
        query = query.filter(SharedFlag.account_kind == "user")
    query.delete(synchronize_session=False)


def pause():
    time.sleep(random.uniform(0.005, 0.05))


def assign(challenge_id, teams, account, user, waiting):
    """Where the account's variant is stored, taking a free one the first
    time; None when the pool is used up (the account then waits). The caller
    has found the account holding none, and whether it waits."""
    holder = holder_values(account.id, teams)
    values = dict(holder, account_id=account.id, account_name=account.name,
                  account_kind=account_kind(teams), taken_by_user_id=user.id,
                  taken_by_name=user.name, assigned=datetime.datetime.utcnow())
    taking = {f"new_{name}": values[name] for name in TAKEN}
    for attempt in range(ASSIGN_TRIES):
        try:
            location = own_location(challenge_id, teams, account.id) if attempt else None
            if location is not None:
                return location
            location = claim(challenge_id, teams, account.id, taking)
            if location is None and any_free(challenge_id):
                # Every free one is held by a request not yet done, which may
                # still give it up, or was taken under this one's hand.
                db.session.rollback()
                pause()
                continue
            if location is None:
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
            if waiting or attempt:
                held(PoolWaiting.query.filter_by(challenge_id=challenge_id),
                     holder).delete(synchronize_session=False)
            forget_own_flag_shared(challenge_id, teams, account.id, location)
            db.session.commit()
            return location
        except IntegrityError:
            # Another request of this account has just been given one (or
            # put it on the waiting list): the database made this one wait
            # for it, so it is there to read.
            db.session.rollback()
            waiting = True
        except OperationalError:  # busy or a deadlock: after a pause
            db.session.rollback()
            pause()
    abort(503, description="The puzzle's pool is busy; please try again in a moment.")

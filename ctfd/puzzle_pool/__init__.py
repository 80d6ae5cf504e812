"""A CTFd plugin that hands each account (a team, or a user in user mode) its
own variant of the puzzle and accepts only that variant's flag.

- A challenge type, `puzzle_pool`, whose view has a download button. The
  first download of an account takes a free variant of the pool; the
  account keeps it for the rest of the event, whichever member downloads,
  across restarts. The database holds that: a variant is taken with one
  conditional update, and no account may hold two (a unique constraint), so
  workers and app servers serving the same moment never hand out one variant
  twice.
- The account is always the one the database holds now (as CTFd's own
  attempt reads it, not its cache): a member moved to another team plays for
  that team from the next request.
- A submission is correct only when it is the account's own flag, compared
  exactly whatever the database's collation. Another variant's flag is
  incorrect and, while the event runs (when CTFd records a wrong answer),
  recorded as a shared flag: who submitted it, whose it was, when, with the
  names of the time.
- A variant and a record name their accounts by foreign keys that the
  database clears when the account is deleted: a deleted account's variant
  is retired, never handed to an account that gets the same id later, and
  no record ever names that later account.
- A player's downloads take variants for at most LEFT_TEAMS_LIMIT teams it
  has left (or that were disbanded), so that no one drains the pool by
  making and disbanding teams.
- Admins make the challenge (ctfcli, or CTFd's own screens, which say what
  a pool is), load its variants over the API (python3 -m tools.load_pool),
  see each pool, the accounts waiting when it is used up, and the shared
  flags at /admin/puzzle_pool (a page at a time, searched, with a chart),
  and export the shared flags as CSV. While the database is down the
  plugin's routes answer 503 in one line.

The programs are kept in CTFd's own file storage (the upload folder or S3),
so CTFd's backups hold them and CTFd's uploader serves them, but without an
entry in CTFd's file table: nothing but this plugin's routes reaches them. A
ledger of them outlives the variants, so that a program whose variant CTFd
deleted behind the plugin's back (its reset) is deleted too.
The tables come from the Alembic revisions in migrations/, run by CTFd's
plugin migrations under the database's lock; on SQLite CTFd makes them from
the models, and the plugin runs the revisions to add what an older table
lacks.

Copy this folder into CTFd's CTFd/plugins/ and restart CTFd.
"""

import base64
import binascii
import collections
import contextlib
import csv
import datetime
import functools
import hashlib
import hmac
import io
import os
import random
import re
import time

import gevent
import gevent.monkey
import gevent.socket
from alembic.config import Config
from alembic.migration import MigrationContext
from alembic.operations import Operations
from alembic.script import ScriptDirectory
from flask import Blueprint, Response, abort, current_app, redirect, render_template, \
    request, session, url_for
from sqlalchemy import and_, bindparam, case, func, not_, or_, select, text, update
from sqlalchemy.exc import IntegrityError, OperationalError, ProgrammingError
from sqlalchemy.orm import aliased

from CTFd.constants.assets import Assets
from CTFd.constants.setup import DEFAULTS as CTFD_DEFAULTS
from CTFd.models import Challenges, Configs, Solves, Teams, Users, db
from CTFd.plugins import register_admin_plugin_menu_bar, register_plugin_assets_directory
from CTFd.plugins.challenges import CHALLENGE_CLASSES, BaseChallenge, ChallengeResponse
from CTFd.plugins.migrations import upgrade
from CTFd.utils import config as ctf_config
from CTFd.utils.config import is_teams_mode
from CTFd.utils.dates import ctftime
from CTFd.utils.decorators import admins_only, authed_only, during_ctf_time_only, \
    require_verified_emails
from CTFd.utils.decorators.visibility import check_challenge_visibility
from CTFd.utils.modes import TEAMS_MODE
from CTFd.utils.uploads import get_uploader
from CTFd.utils.user import get_current_user, get_ip

try:
    import psycopg2.extensions
except ImportError:  # CTFd on MariaDB, MySQL or SQLite needs no PostgreSQL driver
    psycopg2 = None

TYPE = "puzzle_pool"
# Where admins and their tools reach the pool: pages under ADMIN, JSON under
# ADMIN_API. tools/load_pool.py loads variants at LOAD_ROUTE (a test holds
# the two to the same names).
ADMIN = f"/admin/{TYPE}"
ADMIN_API = f"{ADMIN}/api"
LOAD_ROUTE = "/admin/puzzle_pool/api/{challenge_id}/variants"
PLUGIN = os.path.basename(os.path.dirname(os.path.abspath(__file__)))
MIGRATIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "migrations")
ASSETS = f"/plugins/{PLUGIN}/assets/"
ASSIGN_TRIES = 50
# The free variants of a pool in the order they are handed out.
FREE_INDEX = "ix_puzzle_pool_variants_free"
UPGRADE_TRIES = 20
UPGRADE_LOCK_S = 120
# A player's downloads take variants for at most this many teams that it has
# left (or that were disbanded or deleted), besides its current one.
LEFT_TEAMS_LIMIT = 2
# Bounds of what a load may hold; the columns below are sized to them.
BATCH_LIMIT = 500
MAX_ID = 2**31 - 1
MAX_FLAG = 128
MAX_FILE_NAME = 128
MAX_ZIP_BYTES = 16 * 1024 * 1024
# Rows on a page of the admin's lists and API, as CTFd's own admin lists;
# the lists beside the figures (waiting, unservable) show at most this many.
PER_PAGE = 50
LIST_LIMIT = 50
CHART_POINTS = 60
MAX_SEARCH = 128
FILE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")
# Where CTFd's uploader puts a file: a folder of 32 hex digits and the name.
# The same rule for every database's regular expressions (whose case rules
# differ: CTFd writes lower case, and either stays in the upload folder).
LOCATION_SQL = "^[0-9a-fA-F]{32}/[A-Za-z0-9][A-Za-z0-9._-]*$"
LOCATION = re.compile(LOCATION_SQL[1:-1])
SHA256 = re.compile(r"[0-9a-f]{64}")
FLAG = re.compile(r"[\x21-\x7e]([\x20-\x7e]*[\x21-\x7e])?")
ATTEMPT_ENDPOINT = "api.challenges_challenge_attempt"


def cleared_with(accounts):
    """A reference to a team or a user that the database clears when the
    account is deleted."""
    return db.Column(db.Integer, db.ForeignKey(f"{accounts}.id", ondelete="SET NULL"),
                     nullable=True)


class PoolVariant(db.Model):
    __tablename__ = "puzzle_pool_variants"
    __table_args__ = (db.UniqueConstraint("challenge_id", "number"),
                      db.UniqueConstraint("challenge_id", "flag_sha256"),
                      # No account holds two variants of a challenge.
                      db.UniqueConstraint("challenge_id", "team_id"),
                      db.UniqueConstraint("challenge_id", "user_id"),
                      db.Index(FREE_INDEX, "challenge_id", "account_id", "number"))
    id = db.Column(db.Integer, primary_key=True)
    challenge_id = db.Column(db.Integer, db.ForeignKey("challenges.id", ondelete="CASCADE"),
                             nullable=False, index=True)
    number = db.Column(db.Integer, nullable=False)  # the id in the pool's manifest
    flag = db.Column(db.String(MAX_FLAG), nullable=False)
    # Flags are found by their digest: exact, whatever the column's collation.
    flag_sha256 = db.Column(db.String(64), nullable=False)
    file_name = db.Column(db.String(MAX_FILE_NAME), nullable=False)
    location = db.Column(db.String(256), nullable=False)  # in CTFd's file storage
    sha256 = db.Column(db.String(64), nullable=False)
    # Set once, when the variant is handed out, and kept: a variant handed out
    # is never free again.
    account_id = db.Column(db.Integer, nullable=True)
    account_name = db.Column(db.String(128), nullable=True)  # its name at the time
    account_kind = db.Column(db.String(8), nullable=True)  # team or user
    assigned = db.Column(db.DateTime, nullable=True)
    # The holder (a team in teams mode, a user in user mode); the database
    # clears it when the account is deleted.
    team_id = cleared_with("teams")
    user_id = cleared_with("users")
    # The user whose download took it, and that user's name at the time.
    taken_by_user_id = cleared_with("users")
    taken_by_name = db.Column(db.String(128), nullable=True)


class SharedFlag(db.Model):
    """A submission of a flag that belongs to another account's variant, with
    the names of the time, and the accounts by foreign keys that the database
    clears when an account is deleted: a record never names an account made
    later under a reused id."""
    __tablename__ = "puzzle_pool_shared_flags"
    id = db.Column(db.Integer, primary_key=True)
    challenge_id = db.Column(db.Integer, db.ForeignKey("challenges.id", ondelete="CASCADE"),
                             nullable=False, index=True)
    account_id = db.Column(db.Integer, nullable=False)  # who submitted it
    account_name = db.Column(db.String(128), nullable=False)
    user_id = db.Column(db.Integer, nullable=False)
    user_name = db.Column(db.String(128), nullable=False)
    owner_account_id = db.Column(db.Integer, nullable=True)  # whose variant (none: free)
    owner_name = db.Column(db.String(128), nullable=True)
    variant_number = db.Column(db.Integer, nullable=False)
    ip = db.Column(db.String(46))
    date = db.Column(db.DateTime, default=datetime.datetime.utcnow, nullable=False)
    account_kind = db.Column(db.String(8), nullable=True)  # the submitter's: team or user
    owner_kind = db.Column(db.String(8), nullable=True)
    submitter_team_id = cleared_with("teams")
    submitter_user_id = cleared_with("users")
    owner_team_id = cleared_with("teams")
    owner_user_id = cleared_with("users")


class PoolWaiting(db.Model):
    """An account that asked for a variant when none was free; gone with the
    account."""
    __tablename__ = "puzzle_pool_waiting"
    __table_args__ = (db.UniqueConstraint("challenge_id", "team_id"),
                      db.UniqueConstraint("challenge_id", "user_id"))
    id = db.Column(db.Integer, primary_key=True)
    challenge_id = db.Column(db.Integer, db.ForeignKey("challenges.id", ondelete="CASCADE"),
                             nullable=False)
    account_id = db.Column(db.Integer, nullable=False)
    account_name = db.Column(db.String(128), nullable=False)
    team_id = db.Column(db.Integer, db.ForeignKey("teams.id", ondelete="CASCADE"),
                        nullable=True)
    user_id = db.Column(db.Integer, db.ForeignKey("users.id", ondelete="CASCADE"),
                        nullable=True)
    date = db.Column(db.DateTime, default=datetime.datetime.utcnow, nullable=False)


class PoolFile(db.Model):
    """Every program the plugin has put in CTFd's file storage. No foreign
    key: the row outlives its variant when CTFd deletes challenges without
    the plugin (its reset), so that the file can still be found and
    removed."""
    __tablename__ = "puzzle_pool_files"
    id = db.Column(db.Integer, primary_key=True)
    location = db.Column(db.String(256), nullable=False, unique=True)


Named = collections.namedtuple("Named", "id name")  # a team or a user


class BadInput(Exception):
    """One line that says what is wrong with a request."""


def now():
    return datetime.datetime.utcnow()


def when(moment):
    """A time as admins read it (UTC, to the second)."""
    return moment.isoformat(sep=" ", timespec="seconds") if moment else None


def account_word():
    return "team" if is_teams_mode() else "account"


def account_kind(teams):
    return "team" if teams else "user"


def exhausted_message():
    return (f"Every variant of this puzzle has been handed out. Please ask the organisers: "
            f"they will add more, and your {account_word()}'s download will then work.")


def left_teams_message():
    return (f"Your downloads have taken variants of this puzzle for {LEFT_TEAMS_LIMIT} "
            f"teams you are no longer in. Ask another member of your team to download it, "
            f"or ask the organisers.")


def holder_column(teams):
    """The column that ties a variant to an account of the mode."""
    return PoolVariant.team_id if teams else PoolVariant.user_id


def link_of(account_id, teams):
    """The columns that tie a variant to the account, in the mode."""
    if teams:
        return {"team_id": account_id, "user_id": None}
    return {"team_id": None, "user_id": account_id}


def flag_digest(flag):
    return hashlib.sha256(flag.encode("utf-8", "surrogatepass")).hexdigest()


def held(query, link):
    """Narrows a query to the rows of an account."""
    return query.filter_by(**{name: value for name, value in link.items() if value is not None})


def own_variant(challenge_id, link):
    return held(PoolVariant.query.filter_by(challenge_id=challenge_id), link).first()


@functools.cache
def own_location_statement(teams):
    return select(PoolVariant.location).where(
        PoolVariant.challenge_id == bindparam("challenge_id"),
        holder_column(teams) == bindparam("account_id"))


def own_location(challenge_id, teams, account_id):
    return db.session.execute(own_location_statement(teams), {
        "challenge_id": challenge_id, "account_id": account_id}).scalar()


def variant_of_flag(challenge_id, flag):
    return PoolVariant.query.filter_by(challenge_id=challenge_id,
                                       flag_sha256=flag_digest(flag)).first()


def left_behind(account_id):
    """How many variants the current user's downloads took for teams it is no
    longer in (teams it left, or that were disbanded or deleted), as a part
    of the download's one query. Counted only when the account holds no
    variant yet: a repeat download never pays for it."""
    taken = aliased(PoolVariant)
    return (select(func.count(taken.id))
            .where(taken.challenge_id == bindparam("challenge_id"),
                   taken.taken_by_user_id == Users.id,
                   or_(taken.team_id.is_(None), taken.team_id != account_id))
            .scalar_subquery())


def stored_setting(key):
    """The text CTFd's table holds for a setting (CTFd reads the first row)."""
    return (select(Configs.value).where(Configs.key == key).order_by(Configs.id).limit(1)
            .scalar_subquery())


def setting(key, stored):
    """A CTFd setting as its get_config gives it, from the text that the
    download's query read from CTFd's table (which CTFd's cache copies): the
    server's preset first, then the text read as CTFd reads it, then CTFd's
    default."""
    presets = current_app.config.get("PRESET_CONFIGS") or {}
    if key in presets:
        return presets[key]
    if not stored:
        return CTFD_DEFAULTS.get(key)
    if stored.isdigit():
        return int(stored)
    if stored.lower() in ("true", "false"):
        return stored.lower() == "true"
    return stored


@functools.cache
def download_statement():
    """The download's one query, built once (its SQL then compiled once):
    the user, its team and the mode as the database holds them now, whether
    the event is paused (both read here, not in a cache round trip each),
    the challenge, and the variant and place on the waiting list of the
    user's team and of the user (the mode picks); for a team's first
    download, what taking one needs."""
    by_team, by_user = aliased(PoolVariant), aliased(PoolVariant)
    team_waiting, user_waiting = aliased(PoolWaiting), aliased(PoolWaiting)
    # Counted for a member of a team that holds none yet: a user is its own
    # account in user mode, which it cannot leave.
    left = case((and_(by_team.id.is_(None), Users.team_id.isnot(None)),
                 left_behind(Users.team_id)), else_=0)
    return (select(Users.type, Users.name, Users.team_id, Teams.name.label("team_name"),
                   Challenges.state, Challenges.requirements,
                   by_team.location.label("team_location"),
                   by_user.location.label("user_location"), left.label("left_behind"),
                   team_waiting.id.label("team_waiting"), user_waiting.id.label("user_waiting"),
                   stored_setting("user_mode").label("user_mode"),
                   stored_setting("paused").label("paused"))
            .select_from(Challenges).join(Users, Users.id == bindparam("user_id"))
            .outerjoin(Teams, Teams.id == Users.team_id)
            .outerjoin(by_team, and_(by_team.challenge_id == Challenges.id,
                                     by_team.team_id == Users.team_id))
            .outerjoin(by_user, and_(by_user.challenge_id == Challenges.id,
                                     by_user.user_id == Users.id))
            .outerjoin(team_waiting, and_(team_waiting.challenge_id == Challenges.id,
                                          team_waiting.team_id == Users.team_id))
            .outerjoin(user_waiting, and_(user_waiting.challenge_id == Challenges.id,
                                          user_waiting.user_id == Users.id))
            .where(Challenges.id == bindparam("challenge_id"), Challenges.type == TYPE))


# What a variant's row takes when it is handed out. The statements bind them,
# and the pool, under names of their own: an UPDATE keeps a column's name for
# itself.
TAKEN = ("team_id", "user_id", "account_id", "account_name", "account_kind", "assigned",
         "taken_by_user_id", "taken_by_name")


@functools.cache
def claim_statements(dialect):
    """The statements that take a free variant, built once for each
    dialect: a query for the first free one (none where the UPDATE finds it
    itself) and the UPDATE that takes it."""
    taking = {name: bindparam(f"new_{name}") for name in TAKEN}
    free = (select(PoolVariant.id, PoolVariant.location)
            .where(PoolVariant.challenge_id == bindparam("pool_id"),
                   PoolVariant.account_id.is_(None))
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
    """Whether a variant is free, locked by another request or not."""
    return db.session.query(PoolVariant.id).filter_by(
        challenge_id=challenge_id, account_id=None).first() is not None


def assign(challenge_id, teams, account, user, waiting):
    """Where the account's variant is stored, taking a free one the first
    time; None when the pool is used up. Safe across processes: a variant is
    taken only by an update that finds it still free, and the unique
    constraints refuse a second variant to an account that another request
    has just served. The caller has found the account holding none, and
    whether it waits."""
    link = link_of(account.id, teams)
    values = dict(link, account_id=account.id, account_name=account.name,
                  account_kind=account_kind(teams), taken_by_user_id=user.id,
                  taken_by_name=user.name, assigned=now())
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
                time.sleep(random.uniform(0.005, 0.05))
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
                                               account_name=account.name, **link))
                db.session.commit()
                return None
            if waiting or attempt:
                held(PoolWaiting.query.filter_by(challenge_id=challenge_id),
                     link).delete(synchronize_session=False)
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
            time.sleep(random.uniform(0.005, 0.05))
    abort(503, description="The puzzle's pool is busy; please try again in a moment.")


def prerequisites_met(requirements, account_id):
    """CTFd's rule: every prerequisite that still exists is solved."""
    required = set((requirements or {}).get("prerequisites", []))
    if not required:
        return True
    existing = {row.id for row in Challenges.query.with_entities(Challenges.id)}
    solved = {row.challenge_id for row in
              Solves.query.with_entities(Solves.challenge_id).filter_by(account_id=account_id)}
    return required & existing <= solved


def submission_of(request):
    data = request.form or request.get_json(silent=True) or {}
    submission = data.get("submission") if isinstance(data, dict) else None
    return submission.strip() if isinstance(submission, str) else None


def stored(location):
    """Whether a location has the form the plugin stores, so that serving or
    deleting it stays inside CTFd's file storage."""
    return isinstance(location, str) and LOCATION.fullmatch(location) is not None


def serve(location):
    if not stored(location):
        return render_template("puzzle_pool_message.html", message=(
            "This puzzle's file cannot be served. Please tell the organisers.")), 503
    return get_uploader().download(location)


def sweep_stored():
    """Deletes the programs that no variant names any more (CTFd's reset
    deletes challenges and their variants without the plugin). A location of
    another form is never followed: its row goes, the path is left alone."""
    orphans = (db.session.query(PoolFile.id, PoolFile.location)
               .outerjoin(PoolVariant, PoolVariant.location == PoolFile.location)
               .filter(PoolVariant.id.is_(None)).all())
    if not orphans:
        return
    delete_stored([orphan.location for orphan in orphans])
    PoolFile.query.filter(PoolFile.id.in_([orphan.id for orphan in orphans])) \
        .delete(synchronize_session=False)
    db.session.commit()


class PoolChallenge(BaseChallenge):
    id = TYPE
    name = "puzzle pool (one variant per team)"
    # Screens of their own where a pool differs: it takes no flag or file.
    templates = {
        "create": ASSETS + "create.html",
        "update": ASSETS + "update.html",
        "view": ASSETS + "view.html",
    }
    scripts = {
        "create": ASSETS + "create.js",
        "update": "/plugins/challenges/assets/update.js",
        "view": "/plugins/challenges/assets/view.js",
    }
    route = ASSETS
    challenge_model = Challenges

    @classmethod
    def delete(cls, challenge):
        """The pool's rows go in CTFd's own commit, then the programs they
        named (never before the rows are gone)."""
        for model in (PoolVariant, SharedFlag, PoolWaiting):
            model.query.filter_by(challenge_id=challenge.id).delete()
        super().delete(challenge)
        sweep_stored()

    @classmethod
    def attempt(cls, challenge, request):
        submission = submission_of(request)
        if not submission:
            return ChallengeResponse("incorrect", "Incorrect")
        # The account of this moment, from the database (as CTFd's attempt
        # route reads it): a member moved to another team plays for it at once.
        user = get_current_user()
        # An admin's preview: any variant's flag is right.
        if user.type == "admin":
            right = variant_of_flag(challenge.id, submission) is not None
            return ChallengeResponse("correct" if right else "incorrect",
                                     "Correct" if right else "Incorrect")
        teams = is_teams_mode()
        own = own_variant(challenge.id, link_of(user.team_id if teams else user.id, teams))
        if own is not None and hmac.compare_digest(own.flag_sha256, flag_digest(submission)):
            return ChallengeResponse("correct", "Correct")
        return ChallengeResponse("incorrect", "Incorrect")

    @classmethod
    def fail(cls, user, team, challenge, request):
        """CTFd records a wrong answer only while the event runs; so does
        this, in the same commit as CTFd's own record."""
        submission = submission_of(request)
        owner = variant_of_flag(challenge.id, submission) if submission else None
        if owner is not None and user.type != "admin":
            teams = is_teams_mode()
            account = team if teams else user
            db.session.add(SharedFlag(
                challenge_id=challenge.id, account_id=account.id, account_name=account.name,
                user_id=user.id, user_name=user.name, owner_account_id=owner.account_id,
                owner_name=owner.account_name, variant_number=owner.number,
                ip=get_ip(req=request), account_kind=account_kind(teams),
                owner_kind=owner.account_kind,
                submitter_team_id=team.id if teams else None,
                submitter_user_id=user.id, owner_team_id=owner.team_id,
                owner_user_id=owner.user_id))
        super().fail(user, team, challenge, request)


blueprint = Blueprint(TYPE, __name__, template_folder="templates")
CHALLENGE_ID = f"<int(max={MAX_ID}):challenge_id>"


@blueprint.route(f"/plugins/{TYPE}/download/{CHALLENGE_ID}")
@authed_only
@check_challenge_visibility
@require_verified_emails
def download(challenge_id):
    """The account's own variant, under the rules CTFd's API applies to seeing
    and attempting a challenge. Nothing here names a variant, so no other can
    be asked for."""
    if request.method != "GET":  # a HEAD request takes no variant
        return Response(status=405, headers={"Allow": "GET"})
    # CTFd's rule of the event's time, asked once: outside it, CTFd's own
    # decorator answers (and lets admins through, and players after the end
    # where challenges stay visible).
    open_now = ctftime()
    if not open_now:
        outside = during_ctf_time_only(lambda: None)()
        if outside is not None:
            return outside
    # One query, with CTFd's mode and pause: a repeat download costs about
    # what CTFd's own file route does, a first one a statement and a commit
    # more.
    found = db.session.execute(download_statement(), {
        "challenge_id": challenge_id, "user_id": session["id"]}).first()
    if found is None:
        abort(404)
    if found.type == "admin":
        abort(403, description="Admins fetch variants from the pool's admin page.")
    teams = setting("user_mode", found.user_mode) == TEAMS_MODE
    if teams and found.team_id is None:
        return redirect(url_for("teams.private", next=request.full_path))
    if found.state == "hidden":
        abort(404)
    if found.state == "locked":
        abort(403)
    account_id = found.team_id if teams else session["id"]
    if not prerequisites_met(found.requirements, account_id):
        abort(403)
    location = found.team_location if teams else found.user_location
    if location is None:
        # A new variant only while attempts count (not paused, not after the end).
        if setting("paused", found.paused):
            abort(403, description=f"{ctf_config.ctf_name()} is paused.")
        if not open_now:
            abort(403, description=f"{ctf_config.ctf_name()} has ended.")
        if teams and found.left_behind >= LEFT_TEAMS_LIMIT:
            return render_template("puzzle_pool_message.html",
                                   message=left_teams_message()), 403
        user = Named(session["id"], found.name)
        account = Named(account_id, found.team_name) if teams else user
        waiting = (found.team_waiting if teams else found.user_waiting) is not None
        location = assign(challenge_id, teams, account, user, waiting)
    if location is None:
        return render_template("puzzle_pool_message.html", message=exhausted_message()), 503
    # The reads end here: a database lost while the file is sent fails now,
    # as a 503, not in Flask-SQLAlchemy's teardown as a bare 500.
    db.session.close()
    return serve(location)


def pool_challenge(challenge_id):
    return Challenges.query.filter_by(id=challenge_id, type=TYPE).first()


def refusal(message, status=400):
    return {"success": False, "errors": [message]}, status


def not_a_pool(challenge_id):
    return refusal(f"challenge {challenge_id} is not a puzzle pool", 404)


def parse_variant(entry):
    """A variant of a load, checked whole: (number, flag, file name, sha256,
    zip bytes). Refuses anything a later download or record would trip on."""
    if not isinstance(entry, dict):
        raise BadInput("each variant is an object with id, flag, file, sha256 and zip")
    missing = [key for key in ("id", "flag", "file", "sha256", "zip") if key not in entry]
    if missing:
        raise BadInput(f"a variant lacks {', '.join(missing)}")
    number, flag, name, digest, packed = (entry[key] for key in
                                          ("id", "flag", "file", "sha256", "zip"))
    if type(number) is not int or not 1 <= number <= MAX_ID:
        raise BadInput(f"variant id {number!r}: not a whole number from 1 to {MAX_ID}")
    if not isinstance(flag, str) or len(flag) > MAX_FLAG or not FLAG.fullmatch(flag):
        raise BadInput(f"variant {number}: its flag must be 1 to {MAX_FLAG} printable ASCII "
                       "characters with no blank at either end")
    if not isinstance(name, str) or len(name) > MAX_FILE_NAME or not FILE_NAME.fullmatch(name):
        raise BadInput(f"variant {number}: its file must be a plain name of 1 to "
                       f"{MAX_FILE_NAME} letters, digits, '.', '_' or '-'")
    if not isinstance(digest, str) or not SHA256.fullmatch(digest):
        raise BadInput(f"variant {number}: its sha256 must be 64 lowercase hex digits")
    if not isinstance(packed, str) or len(packed) > (MAX_ZIP_BYTES + 2) // 3 * 4:
        raise BadInput(f"variant {number}: its zip must be base64 of at most "
                       f"{MAX_ZIP_BYTES} bytes")
    try:
        data = base64.b64decode(packed.encode("ascii"), validate=True)
    except (UnicodeEncodeError, binascii.Error):
        raise BadInput(f"variant {number}: its zip is not base64") from None
    if not data:
        raise BadInput(f"variant {number}: its zip is empty")
    if hashlib.sha256(data).hexdigest() != digest:
        raise BadInput(f"variant {number}: the zip does not match its sha256")
    return number, flag, name, digest, data


def parse_load(body):
    if not isinstance(body, dict) or not isinstance(body.get("variants"), list):
        raise BadInput('expected a JSON object {"variants": [...]}')
    entries = body["variants"]
    if not 0 < len(entries) <= BATCH_LIMIT:
        raise BadInput(f"expected 1 to {BATCH_LIMIT} variants, not {len(entries)}")
    variants = [parse_variant(entry) for entry in entries]
    for column, what in ((0, "id"), (1, "flag")):
        seen = set()
        for variant in variants:
            if variant[column] in seen:
                raise BadInput(f"variant {variant[0]}: its {what} is given twice in this load")
            seen.add(variant[column])
    return variants


def request_json():
    try:
        return request.get_json(silent=True)
    except RecursionError:  # nested deeper than Python's parser goes
        raise BadInput("the JSON body is nested too deeply") from None


def delete_stored(locations):
    uploader = get_uploader()
    for location in filter(stored, locations):
        with contextlib.suppress(Exception):  # a file already gone is fine
            uploader.delete(location)


@blueprint.route(LOAD_ROUTE.format(challenge_id=CHALLENGE_ID), methods=["POST"])
@admins_only
def load_variants(challenge_id):
    """Adds variants (JSON: {"variants": [{id, flag, file, sha256, zip}]},
    the zip in base64). A variant already loaded with the same flag, file and
    program is kept as it is, with its assignment; one that differs is
    refused. All of a load is stored, or nothing."""
    if pool_challenge(challenge_id) is None:
        return not_a_pool(challenge_id)
    try:
        variants = parse_load(request_json())
    except BadInput as bad:
        return refusal(str(bad))
    loaded = {row.number: row for row in PoolVariant.query.filter_by(challenge_id=challenge_id)
              .filter(PoolVariant.number.in_([variant[0] for variant in variants]))}
    new = []
    for number, flag, name, digest, data in variants:
        known = loaded.get(number)
        if known is None:
            new.append((number, flag, name, digest, data))
        elif (known.flag, known.file_name, known.sha256) != (flag, name, digest):
            return refusal(f"variant {number} differs from the one loaded (a pool of another "
                           "secret, form or file name?); nothing was added", 409)
    clashes = (PoolVariant.query.filter_by(challenge_id=challenge_id)
               .filter(PoolVariant.flag_sha256.in_([flag_digest(v[1]) for v in new])).first()
               if new else None)
    if clashes is not None:
        return refusal(f"a flag is loaded already as variant {clashes.number}; "
                       "nothing was added", 409)
    locations = []
    try:
        uploader = get_uploader()
        for number, flag, name, digest, data in new:
            # The folder is chosen here, so that a program the storage took
            # only in part is known, and deleted with the rest.
            folder = os.urandom(16).hex()
            locations.append(f"{folder}/{name}")
            location = uploader.upload(io.BytesIO(data), name, path=folder)
            if location != locations[-1]:
                locations.append(location)
            db.session.add(PoolFile(location=location))
            db.session.add(PoolVariant(challenge_id=challenge_id, number=number, flag=flag,
                                       flag_sha256=flag_digest(flag), file_name=name,
                                       location=location, sha256=digest))
        db.session.commit()
    except IntegrityError:
        db.session.rollback()
        delete_stored(locations)
        return refusal("another load added some of these variants at the same moment; "
                       "nothing was added: load again", 409)
    except (OSError, OperationalError) as error:
        db.session.rollback()
        delete_stored(locations)
        where = "database" if isinstance(error, OperationalError) else "file storage"
        return refusal(f"CTFd's {where} refused the programs "
                       f"({getattr(error, 'strerror', None) or type(error).__name__}); "
                       "nothing was added: load again when it works", 503)
    except BaseException:
        db.session.rollback()
        delete_stored(locations)
        raise
    return {"success": True, "data": {"added": len(new), "kept": len(variants) - len(new),
                                      "total": PoolVariant.query.filter_by(
                                          challenge_id=challenge_id).count()}}


def account(kind, account_id, name_now, name_then):
    """An account as a record names it: team or user, its id and name now
    (None once deleted: the database cleared the id), its name at the time."""
    return {"kind": kind, "id": account_id, "name": name_now, "name_then": name_then}


def holder_of(kind, team_id, team_name, user_id, user_name, name_then):
    """A team or a user, whichever the row ties it to; a row of an older
    version without a kind takes the one its ids name."""
    kind = kind or ("team" if team_id is not None else "user" if user_id is not None else None)
    if kind == "team":
        return account(kind, team_id, team_name, name_then)
    return account(kind, user_id, user_name, name_then)


def matching(search, *names, number=None):
    """A filter for an admin's search: a name that contains the text, in any
    case, or the variant whose number it is."""
    text_lower = search.lower()
    found = [func.lower(name).contains(text_lower, autoescape=True) for name in names]
    if number is not None and search.isdigit() and int(search) <= MAX_ID:
        found.append(number == int(search))
    return or_(*found)


def pagination(page):
    """CTFd's own API's account of a page."""
    return {"page": page.page, "next": page.next_num, "prev": page.prev_num,
            "pages": page.pages, "per_page": page.per_page, "total": page.total}


def pool_counts(challenge_id):
    """The pool's figures, in one query whatever its size."""
    waiting = (db.session.query(func.count(PoolWaiting.id))
               .filter(PoolWaiting.challenge_id == challenge_id).scalar_subquery())
    shared = (db.session.query(func.count(SharedFlag.id))
              .filter(SharedFlag.challenge_id == challenge_id).scalar_subquery())
    total, assigned, waiting, shared = (
        db.session.query(func.count(PoolVariant.id), func.count(PoolVariant.account_id),
                         waiting, shared)
        .filter(PoolVariant.challenge_id == challenge_id).one())
    return {"variants": total, "assigned": assigned, "free": total - assigned,
            "waiting": waiting, "shared": shared}


def unservable(challenge_id):
    """Variants whose stored location is not of the plugin's form (a crafted
    backup): never served, never deleted. The first LIST_LIMIT, and how many,
    found by the database whatever the pool's size."""
    rows = (db.session.query(PoolVariant.number)
            .filter(PoolVariant.challenge_id == challenge_id,
                    or_(not_(PoolVariant.location.regexp_match(LOCATION_SQL)),
                        PoolVariant.location.contains("\n"))))
    first = [row.number for row in rows.order_by(PoolVariant.number).limit(LIST_LIMIT)]
    return first, len(first) if len(first) < LIST_LIMIT else rows.count()


def waiting_accounts(challenge_id):
    """The first LIST_LIMIT accounts waiting for a variant, longest first."""
    team, user = aliased(Teams), aliased(Users)
    rows = (db.session.query(PoolWaiting, team.name, user.name)
            .outerjoin(team, team.id == PoolWaiting.team_id)
            .outerjoin(user, user.id == PoolWaiting.user_id)
            .filter(PoolWaiting.challenge_id == challenge_id)
            .order_by(PoolWaiting.date, PoolWaiting.id).limit(LIST_LIMIT))
    return [{"account": holder_of(None, w.team_id, team_name, w.user_id, user_name,
                                  w.account_name), "since": when(w.date)}
            for w, team_name, user_name in rows]


def paged(query, page, total=None):
    """A page of a query's rows, as CTFd's admin lists page them; the rows
    are counted unless their number is known already."""
    found = query.paginate(page=page, per_page=PER_PAGE, error_out=False,
                           count=total is None)
    if total is not None:
        found.total = total
    return found


def assignments(challenge_id, page=1, search="", assigned=None):
    """A page of the variants handed out, by number; with a search, those
    whose holder or taker has a name (now or then) that contains it, or
    whose number it is. Returns the rows and the page. Without a search the
    number of rows is `assigned`, where the caller knows it."""
    team, user, taker = aliased(Teams), aliased(Users), aliased(Users)
    query = (db.session.query(PoolVariant, team.name, user.name, taker.name)
             .outerjoin(team, team.id == PoolVariant.team_id)
             .outerjoin(user, user.id == PoolVariant.user_id)
             .outerjoin(taker, taker.id == PoolVariant.taken_by_user_id)
             .filter(PoolVariant.challenge_id == challenge_id,
                     PoolVariant.account_id.isnot(None))
             .order_by(PoolVariant.number))
    if search:
        query = query.filter(matching(search, team.name, user.name, taker.name,
                                      PoolVariant.account_name, PoolVariant.taken_by_name,
                                      number=PoolVariant.number))
    found = paged(query, page, None if search else assigned)
    return [{"variant": v.number,
             "account": holder_of(v.account_kind, v.team_id, team_name, v.user_id, user_name,
                                  v.account_name),
             "taken_by": account("user", v.taken_by_user_id, taker_name, v.taken_by_name),
             "assigned": when(v.assigned)}
            for v, team_name, user_name, taker_name in found.items], found


def cumulative(column, *criteria):
    """How many rows have a time up to each of CHART_POINTS moments evenly
    spread from the first to the last: [[ISO time, count], ...]. Counted by
    the database, in two queries whatever the number of rows."""
    first, last = (db.session.query(func.min(column), func.max(column))
                   .filter(column.isnot(None), *criteria).one())
    if first is None:
        return []
    span = last - first
    edges = [first + span * step / CHART_POINTS for step in range(1, CHART_POINTS + 1)] \
        if span else [first]
    counts = (db.session.query(*[func.sum(case((column <= edge, 1), else_=0))
                                 for edge in edges]).filter(*criteria).one())
    return [[edge.isoformat(timespec="seconds") + "Z", int(count or 0)]
            for edge, count in zip(edges, counts)]


def pool_chart(challenge_id):
    """Variants handed out and shared flags over time, as the pool's page
    draws them."""
    return {"handed_out": cumulative(PoolVariant.assigned,
                                     PoolVariant.challenge_id == challenge_id),
            "shared": cumulative(SharedFlag.date, SharedFlag.challenge_id == challenge_id)}


def chart_library():
    """The URL of the charting library CTFd's own admin pages load (a module
    whose file name changes with each CTFd build), or None."""
    manifest = Assets.manifest(theme="admin") or {}
    key = next((key for key in manifest if key.startswith("_echarts.common")), None)
    return Assets.file(key, theme="admin") if key else None


def pool_status(challenge_id, page=1, search=""):
    """The pool's figures and alerts, and a page of its assignments: the
    same size whatever the pool's."""
    counts = pool_counts(challenge_id)
    rows, found = assignments(challenge_id, page, search, counts["assigned"])
    blocked, blocked_count = unservable(challenge_id)
    return dict(counts, waiting=waiting_accounts(challenge_id),
                unservable=blocked, unservable_count=blocked_count, assignments=rows,
                search=search, pagination=pagination(found))


def shared_records(challenge_id=None, page=None, search=""):
    """Newest first, each account with its id and name now beside the name
    of the time; all of them, or a page (then also the page)."""
    team, user, owner_team, owner_user = (aliased(Teams), aliased(Users), aliased(Teams),
                                          aliased(Users))
    query = (db.session.query(SharedFlag, team.name, user.name, owner_team.name,
                              owner_user.name)
             .outerjoin(team, team.id == SharedFlag.submitter_team_id)
             .outerjoin(user, user.id == SharedFlag.submitter_user_id)
             .outerjoin(owner_team, owner_team.id == SharedFlag.owner_team_id)
             .outerjoin(owner_user, owner_user.id == SharedFlag.owner_user_id)
             .order_by(SharedFlag.date.desc(), SharedFlag.id.desc()))
    if challenge_id is not None:
        query = query.filter(SharedFlag.challenge_id == challenge_id)
    if search:
        query = query.filter(matching(
            search, team.name, user.name, owner_team.name, owner_user.name,
            SharedFlag.account_name, SharedFlag.user_name, SharedFlag.owner_name,
            number=SharedFlag.variant_number))
    found = paged(query, page) if page else None
    records = [{"date": when(r.date), "challenge_id": r.challenge_id,
                "submitted_by": holder_of(r.account_kind, r.submitter_team_id, team_name,
                                          r.submitter_user_id, user_name, r.account_name),
                "user": account("user", r.submitter_user_id, user_name, r.user_name),
                "owner": holder_of(r.owner_kind, r.owner_team_id, owner_team_name,
                                   r.owner_user_id, owner_user_name, r.owner_name),
                "variant": r.variant_number, "ip": r.ip}
               for r, team_name, user_name, owner_team_name, owner_user_name
               in (found.items if found else query)]
    return (records, found) if page else records


# A cell that a spreadsheet would read as a formula gets a leading quote, and
# so does one that starts with a quote: dropping one leading quote gives back
# the exact text.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r", "'")
CSV_FIELDS = ["date", "challenge_id", "variant", "ip"] + [
    f"{role}_{part}" for role in ("submitted_by", "user", "owner")
    for part in ("kind", "id", "name", "name_then")]


def spreadsheet_safe(value):
    if isinstance(value, str) and value.startswith(FORMULA_STARTS):
        return "'" + value
    return value


def csv_row(record):
    row = {key: record[key] for key in ("date", "challenge_id", "variant", "ip")}
    for role in ("submitted_by", "user", "owner"):
        row.update({f"{role}_{part}": value for part, value in record[role].items()})
    return {key: spreadsheet_safe(value) for key, value in row.items()}


def page_asked(name="page"):
    """A page number from the query string, as CTFd's admin lists read it,
    kept within what a database's offset takes."""
    return min(max(request.args.get(name, 1, type=int), 1), MAX_ID)


def search_asked():
    return request.args.get("q", "").strip()[:MAX_SEARCH]


@blueprint.route(f"{ADMIN_API}/{CHALLENGE_ID}")
@admins_only
def status(challenge_id):
    """The pool's figures and a page of its assignments (?page=N, ?q=a name
    or a variant number)."""
    if pool_challenge(challenge_id) is None:
        return not_a_pool(challenge_id)
    return {"success": True, "data": pool_status(challenge_id, page_asked(), search_asked())}


@blueprint.route(f"{ADMIN_API}/{CHALLENGE_ID}/chart")
@admins_only
def chart(challenge_id):
    """Variants handed out and shared flags over time, which the pool's page
    draws once it has loaded."""
    if pool_challenge(challenge_id) is None:
        return not_a_pool(challenge_id)
    return {"success": True, "data": pool_chart(challenge_id)}


@blueprint.route(f"{ADMIN_API}/shared")
@admins_only
def shared_json():
    """A page of the shared flags of every pool, newest first (?page=N), in
    the form of CTFd's own API lists."""
    records, found = shared_records(page=page_asked())
    return {"success": True, "data": records, "meta": {"pagination": pagination(found)}}


@blueprint.route(f"{ADMIN}/shared.csv")
@admins_only
def shared_csv():
    out = io.StringIO()
    writer = csv.DictWriter(out, fieldnames=CSV_FIELDS, quoting=csv.QUOTE_ALL)
    writer.writeheader()
    for record in shared_records():
        writer.writerow(csv_row(record))
    return Response(out.getvalue(), mimetype="text/csv", headers={
        "Content-Disposition": "attachment; filename=shared_flags.csv"})


@blueprint.route(ADMIN)
@admins_only
def admin_page():
    """Every pool with its figures and alerts, each linked to its own page."""
    challenges = Challenges.query.filter_by(type=TYPE).order_by(Challenges.id).all()
    return render_template("puzzle_pool_admin.html", pools=[
        {"challenge": c, "counts": pool_counts(c.id), "waiting": waiting_accounts(c.id),
         "unservable": unservable(c.id)} for c in challenges])


@blueprint.route(f"{ADMIN}/{CHALLENGE_ID}")
@admins_only
def admin_pool_page(challenge_id):
    """One pool: its figures, its shared flags and its assignments, a page
    of each, searched by a name or a variant number."""
    challenge = pool_challenge(challenge_id)
    if challenge is None:
        abort(404)
    search = search_asked()
    counts = pool_counts(challenge_id)
    rows, handed_out = assignments(challenge_id, page_asked(), search, counts["assigned"])
    records, shared = shared_records(challenge_id, page_asked("shared"), search)
    args = {key: value for key, value in request.args.items() if key not in ("page", "shared")}

    def page_url(name, number):
        return url_for(request.endpoint, challenge_id=challenge_id, **dict(args, **{
            name: number}))
    return render_template("puzzle_pool_pool.html", challenge=challenge,
                           chart_library=chart_library(), counts=counts,
                           waiting=waiting_accounts(challenge_id),
                           unservable=unservable(challenge_id), search=search,
                           assignments=rows, handed_out=handed_out, shared=records,
                           shared_pages=shared, page_url=page_url)


@blueprint.route(f"{ADMIN}/{CHALLENGE_ID}/variant/<int(max={MAX_ID}):number>")
@admins_only
def admin_variant(challenge_id, number):
    """An admin's look at any variant (to check it, or to hand it out by hand)."""
    variant = PoolVariant.query.filter_by(challenge_id=challenge_id, number=number).first_or_404()
    return serve(variant.location)


UNREACHABLE = "The database cannot be reached right now; please try again in a moment."


@blueprint.errorhandler(OperationalError)
def database_unreachable(error):
    """While the database is down (restarting, failing over), the pool's
    routes answer 503 in one line rather than CTFd's error page; the pool of
    connections drops the broken ones, so service comes back by itself."""
    # Nothing left for the request's teardown to roll back on a lost server.
    with contextlib.suppress(Exception):
        db.session.rollback()
    with contextlib.suppress(Exception):
        db.session.close()
    headers = {"Retry-After": "5"}
    if request.path.startswith(f"{ADMIN_API}/"):
        return refusal(UNREACHABLE, 503) + (headers,)
    try:  # the page's frame reads CTFd's settings, perhaps from the database
        return render_template("puzzle_pool_message.html", message=UNREACHABLE), 503, headers
    except Exception:
        return Response(UNREACHABLE + "\n", 503, headers, mimetype="text/plain")


def plain_submission():
    """CTFd's attempt route reads the submission as text and answers 500 to
    anything else (a number, null, a list, none). For a pool challenge such a
    submission is an empty one: wrong, by CTFd's own path and rules."""
    if request.endpoint != ATTEMPT_ENDPOINT or request.method != "POST":
        return
    try:
        data = request.get_json(silent=True)
    except RecursionError:
        return
    if not isinstance(data, dict) or isinstance(data.get("submission"), str):
        return
    challenge_id = data.get("challenge_id")
    if isinstance(challenge_id, str) and challenge_id.isdigit():
        challenge_id = int(challenge_id)
    if type(challenge_id) is int and 0 < challenge_id <= MAX_ID \
            and pool_challenge(challenge_id) is not None:
        data["submission"] = ""  # the parsed body, which CTFd's route reads next


def after_reset(response):
    """CTFd's reset deletes challenges without the plugin: their programs go
    right after it."""
    if request.endpoint == "admin.reset" and request.method == "POST":
        sweep_stored()
    return response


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


def wait_cooperatively(connection):
    """psycopg2's wait for PostgreSQL handed to gevent: the worker serves its
    other requests meanwhile. Interrupted, the statement is cancelled and the
    wait goes on until the server's answer ends it (as psycopg2's own wait
    does), so the connection is never left in the middle of one."""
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
    """CTFd serves from gevent's workers, but psycopg2 waits for PostgreSQL
    inside libpq, which stops every request of the worker until the answer
    to each statement and commit. Its coroutine support hands that wait to
    gevent, where the server runs under gevent and no other wait is set."""
    if db.engine.dialect.driver != "psycopg2" or not gevent.monkey.is_module_patched("socket"):
        return
    if psycopg2.extensions.get_wait_callback() is None:
        psycopg2.extensions.set_wait_callback(wait_cooperatively)


def load(app):
    wait_on_postgresql_cooperatively()
    make_tables()
    # Left-over programs go at the latest now; a sweep that fails (another
    # process sweeping, the database busy) never fails a boot.
    try:
        sweep_stored()
    except (OperationalError, ProgrammingError):
        db.session.rollback()
    CHALLENGE_CLASSES[TYPE] = PoolChallenge
    register_plugin_assets_directory(app, base_path=ASSETS)
    app.register_blueprint(blueprint)
    app.before_request(plain_submission)
    app.after_request(after_reset)
    register_admin_plugin_menu_bar("Puzzle pool", ADMIN)

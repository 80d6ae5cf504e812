"""The plugin's tables. A variant and a record name their accounts by foreign
keys that the database clears when the account is deleted; everything of a
pool goes with its challenge (ON DELETE CASCADE, which CTFd turns on for
SQLite too)."""

import collections
import datetime

from CTFd.models import Challenges, db

from .names import FREE_INDEX, LOCATION_INDEX, MAX_FILE_NAME, MAX_FLAG, RECORDS_INDEX, TYPE


def cleared_with(accounts):
    """A reference to a team or a user that the database clears when the
    account is deleted."""
    return db.Column(db.Integer, db.ForeignKey(f"{accounts}.id", ondelete="SET NULL"),
                     nullable=True)


def of_challenge(**options):
    return db.Column(db.Integer, db.ForeignKey("challenges.id", ondelete="CASCADE"),
                     nullable=False, **options)


class PoolVariant(db.Model):
    __tablename__ = "puzzle_pool_variants"
    __table_args__ = (db.UniqueConstraint("challenge_id", "number"),
                      db.UniqueConstraint("challenge_id", "flag_sha256"),
                      # No account holds two variants of a challenge.
                      db.UniqueConstraint("challenge_id", "team_id"),
                      db.UniqueConstraint("challenge_id", "user_id"),
                      db.Index(FREE_INDEX, "challenge_id", "account_id", "number"),
                      # The ledger's programs that no variant names (its sweep,
                      # the overview) are found through it.
                      db.Index(LOCATION_INDEX, "location"))
    id = db.Column(db.Integer, primary_key=True)
    challenge_id = of_challenge(index=True)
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
    # Since when its program is missing from the storage (found at a start or
    # a failed serve); never handed out meanwhile.
    missing_since = db.Column(db.DateTime, nullable=True)
    # The captain whose disband (CTFd's, of its own team) deleted the team
    # that held it: what that player's limit counts. An admin's lift clears it.
    disbanded_by_user_id = cleared_with("users")


class SharedFlag(db.Model):
    """A submission of a flag that belongs to another account's variant, with
    the names of the time, and the accounts by foreign keys that the database
    clears when an account is deleted: a record never names an account made
    later under a reused id."""
    __tablename__ = "puzzle_pool_shared_flags"
    __table_args__ = (db.Index(RECORDS_INDEX, "challenge_id", "variant_number"),)
    id = db.Column(db.Integer, primary_key=True)
    challenge_id = of_challenge(index=True)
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
    challenge_id = of_challenge()
    account_id = db.Column(db.Integer, nullable=False)
    account_name = db.Column(db.String(128), nullable=False)
    team_id = db.Column(db.Integer, db.ForeignKey("teams.id", ondelete="CASCADE"),
                        nullable=True)
    user_id = db.Column(db.Integer, db.ForeignKey("users.id", ondelete="CASCADE"),
                        nullable=True)
    date = db.Column(db.DateTime, default=datetime.datetime.utcnow, nullable=False)


class PoolAction(db.Model):
    """What an admin did for an account on a pool's page (gave it a variant,
    lifted a player's limit), with the names of the time."""
    __tablename__ = "puzzle_pool_actions"
    id = db.Column(db.Integer, primary_key=True)
    challenge_id = of_challenge(index=True)
    admin_id = cleared_with("users")
    admin_name = db.Column(db.String(128), nullable=False)
    action = db.Column(db.String(256), nullable=False)
    account_kind = db.Column(db.String(8), nullable=False)  # team or user
    account_id = db.Column(db.Integer, nullable=False)
    account_name = db.Column(db.String(128), nullable=False)
    date = db.Column(db.DateTime, default=datetime.datetime.utcnow, nullable=False)


class PoolFile(db.Model):
    """Every program the plugin has put in CTFd's file storage, and the pool
    it was stored for. No foreign key: the row outlives its variant and its
    pool when CTFd deletes challenges without the plugin (its reset), or the
    storage refuses the delete, so that the file can still be found and
    removed."""
    __tablename__ = "puzzle_pool_files"
    id = db.Column(db.Integer, primary_key=True)
    location = db.Column(db.String(256), nullable=False, unique=True)
    challenge_id = db.Column(db.Integer, nullable=True)  # none: stored by an older version
    # Set while a load stores the program, cleared when its variant is written.
    pending_since = db.Column(db.DateTime, nullable=True)
    # An HMAC of the pool and the location with the server's SECRET_KEY: only
    # a row that this server wrote carries a true one, and only such a row's
    # program is ever deleted (rules.ledger_seal).
    seal = db.Column(db.String(64), nullable=True)


def now():
    """A time as the tables keep it (UTC, without a zone)."""
    return datetime.datetime.utcnow()


Named = collections.namedtuple("Named", "id name")  # a team or a user, as a row names it


def account_column(teams, columns=PoolVariant):
    """The column that ties a row to an account of the mode: a variant's, or
    that of other columns with a team_id and a user_id (a model's or a
    table's)."""
    return columns.team_id if teams else columns.user_id


def account_columns(account_id, teams):
    """The values of the columns that tie a row to the account, in the mode."""
    if teams:
        return {"team_id": account_id, "user_id": None}
    return {"team_id": None, "user_id": account_id}


def of_account(query, holder):
    """Narrows a query to the rows of an account (account_columns)."""
    return query.filter_by(**{name: value for name, value in holder.items()
                              if value is not None})


def held_by(variant, holder):
    """Whether the variant is the account's (account_columns)."""
    return {"team_id": variant.team_id, "user_id": variant.user_id} == holder


def own_variant(challenge_id, holder):
    return of_account(PoolVariant.query.filter_by(challenge_id=challenge_id), holder).first()


def pool_challenge(challenge_id):
    """The challenge of that id if it is a pool, else None."""
    return Challenges.query.filter_by(id=challenge_id, type=TYPE).first()

"""The challenge type: CTFd's screens of a pool, its attempt (only the
account's own variant's flag is correct) and its record of a shared flag."""

from CTFd.models import Challenges, db
from CTFd.plugins.challenges import BaseChallenge
from CTFd.utils.config import is_teams_mode
from CTFd.utils.user import get_current_user, get_ip

from .compat import verdict
from .models import PoolVariant, SharedFlag, account_columns, held_by, own_variant
from .names import ASSETS, TYPE
from .rules import account_kind, flag_digest, is_own_flag, submission_text


def variant_of_flag(challenge_id, flag):
    return PoolVariant.query.filter_by(challenge_id=challenge_id,
                                       flag_sha256=flag_digest(flag)).first()


def taken_meanwhile(challenge_id, submission, holder):
    """The variant of the submitted flag if the account's first download,
    in flight, takes it: the database's lock on the variant waits for that
    download's end (PostgreSQL, MySQL and MariaDB, whose locking read gives
    the newest row). None otherwise."""
    if db.engine.dialect.name not in ("postgresql", "mysql"):
        return None
    flagged = (PoolVariant.query.filter_by(challenge_id=challenge_id,
                                           flag_sha256=flag_digest(submission))
               .with_for_update().populate_existing().first())
    return flagged if flagged is not None and held_by(flagged, holder) else None


def submission_of(request):
    return submission_text(request.form or request.get_json(silent=True) or {})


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
    def attempt(cls, challenge, request):
        submission = submission_of(request)
        if not submission:
            return verdict(False)
        # The account of this moment, from the database (as CTFd's attempt
        # route reads it): a member moved to another team plays for it at once.
        user = get_current_user()
        # An admin's preview: any variant's flag is right.
        if user.type == "admin":
            return verdict(variant_of_flag(challenge.id, submission) is not None)
        teams = is_teams_mode()
        holder = account_columns(user.team_id if teams else user.id, teams)
        own = own_variant(challenge.id, holder)
        if own is None:
            own = taken_meanwhile(challenge.id, submission, holder)
        return verdict(is_own_flag(submission, own.flag_sha256 if own else None))

    @classmethod
    def fail(cls, user, team, challenge, request):
        """CTFd records a wrong answer only while the event runs; so does
        this, in the same commit as CTFd's own record. (An admin's attempt
        with any variant's flag is correct, so never reaches here.)"""
        submission = submission_of(request)
        owner = variant_of_flag(challenge.id, submission) if submission else None
        if owner is not None:
            teams = is_teams_mode()
            submitter = team if teams else user
            record = SharedFlag(
                challenge_id=challenge.id, account_id=submitter.id,
                account_name=submitter.name, user_id=user.id, user_name=user.name,
                owner_account_id=owner.account_id, owner_name=owner.account_name,
                variant_number=owner.number, ip=get_ip(req=request),
                account_kind=account_kind(teams), owner_kind=owner.account_kind,
                submitter_team_id=team.id if teams else None,
                submitter_user_id=user.id, owner_team_id=owner.team_id,
                owner_user_id=owner.user_id)
            db.session.add(record)
            # Written, the record holds SQLite's one write lock: no download
            # commits before the variant is read again. The account's first
            # download may have taken this very variant since the attempt was
            # judged: never a record against its own.
            db.session.flush()
            now_held = PoolVariant.query.filter_by(id=owner.id).populate_existing().first()
            if now_held is not None and held_by(now_held,
                                                account_columns(submitter.id, teams)):
                db.session.delete(record)
        super().fail(user, team, challenge, request)

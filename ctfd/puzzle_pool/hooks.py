"""What the plugin does around CTFd's own routes: an attempt's odd fields,
CTFd's deletes of challenges (its reset, a pool whose type was changed), and a
captain's disband of its team (what a player's limit counts, and refuses past
it)."""

from flask import g, request, session
from sqlalchemy import func
from sqlalchemy.exc import OperationalError
from sqlalchemy.orm import aliased

from CTFd.models import ChallengeFiles, Challenges, Flags, Solves, Users, db

from .models import PoolVariant, pool_challenge
from .names import TYPE
from .rules import challenge_id_of, id_in_text, left_too_many_teams
from .storage import sweep_orphans
from .texts import disband_refused_message, empty_pool_message, not_made_a_pool_message

ATTEMPT_ENDPOINT = "api.challenges_challenge_attempt"


def plain_submission():
    """CTFd's attempt route reads the submission as text and answers 500 to
    anything else (a number, null, a list, none), and hands the challenge_id
    to the database as it came (which PostgreSQL refuses in another form than
    a number). For a pool challenge such a submission is an empty one, wrong
    by CTFd's own path and rules, and its id is the number it names."""
    if request.endpoint != ATTEMPT_ENDPOINT or request.method != "POST":
        return
    try:
        data = request.get_json(silent=True)
    except RecursionError:
        return
    if not isinstance(data, dict):
        return
    given = data.get("challenge_id")
    if isinstance(data.get("submission"), str) and type(given) is int:
        return  # CTFd's own way, with nothing to mend
    challenge_id = challenge_id_of(given)
    if challenge_id is None or pool_challenge(challenge_id) is None:
        return
    # The parsed body, which CTFd's route reads next.
    data["challenge_id"] = challenge_id
    if not isinstance(data.get("submission"), str):
        data["submission"] = ""


CHALLENGE_CHANGE = ("api.challenges_challenge", "PATCH")


def refused_change(challenge, data):
    """Why CTFd's change of a challenge must not be made, or None: a live
    challenge (solves, flags or files of its own) turned into a pool would
    lose them (ctfcli's sync deletes its flags and files next), and a pool
    with no variants made visible would show players a challenge none can
    solve."""
    if data.get("type", challenge.type) != TYPE:
        return None
    if challenge.type != TYPE:
        counts = (("solves", Solves), ("flags", Flags), ("files", ChallengeFiles))
        own = [what for what, model in counts
               if model.query.filter_by(challenge_id=challenge.id).first() is not None]
        if own:
            return not_made_a_pool_message(challenge.id, challenge.type, own)
    if data.get("state", challenge.state) == "visible" and PoolVariant.query.filter_by(
            challenge_id=challenge.id).first() is None:
        return empty_pool_message(challenge.id)
    return None


def before_challenge_change():
    """Refuses such a change in the form of CTFd's API (ctfcli prints it)."""
    if (request.endpoint, request.method) != CHALLENGE_CHANGE:
        return None
    data = request.get_json(silent=True)
    challenge_id = id_in_text(str((request.view_args or {}).get("challenge_id")))
    challenge = Challenges.query.filter_by(id=challenge_id).first() \
        if isinstance(data, dict) and challenge_id is not None else None
    why = refused_change(challenge, data) if challenge is not None else None
    if why is None:
        return None
    return {"success": False, "errors": {"type": [why]}}, 400


# CTFd's routes that delete challenges: its reset, which passes no
# challenge type, and the API's delete (of a pool, or of a pool whose type an
# admin changed). The pool's rows go with the challenge (the schema's
# cascade).
DELETING = {("admin.reset", "POST"), ("api.challenges_challenge", "DELETE")}


def after_deletes(response):
    """The programs of deleted pools go right after CTFd's commit, never
    before the rows that name them."""
    if (request.endpoint, request.method) in DELETING and response.status_code < 400:
        sweep_orphans()
    return response


DISBAND = ("api.teams_team_private", "DELETE")


def at_limit_pools(user_id, team_id):
    """The names of the pools of which the team holds a variant and the user
    has disbanded LEFT_TEAMS_LIMIT teams that held one."""
    lost = aliased(PoolVariant)
    disbanded = (db.session.query(func.count(lost.id))
                 .filter(lost.challenge_id == Challenges.id,
                         lost.disbanded_by_user_id == user_id).scalar_subquery())
    held = (db.session.query(Challenges.name, disbanded)
            .join(PoolVariant, PoolVariant.challenge_id == Challenges.id)
            .filter(PoolVariant.team_id == team_id))
    return [name for name, count in held if left_too_many_teams(count)]


def before_disband():
    """A captain's disband of its own team: refused where the captain is at
    its limit on a pool whose variant the team holds (the variant would be
    lost to the pool), else which team and by whom, read before CTFd deletes
    it. CTFd's disband has no other way out of a team for a player, so the
    variants lost to the disbands of n accounts, acting together or not, are
    at most n * LEFT_TEAMS_LIMIT of a pool."""
    if (request.endpoint, request.method) != DISBAND or not session.get("id"):
        return None
    user = Users.query.filter_by(id=session["id"]).first()
    if user is None or user.team_id is None:
        return None
    try:
        refused = at_limit_pools(user.id, user.team_id)
    except OperationalError:  # the database lost: CTFd's own route answers
        db.session.rollback()
        return None
    if refused:
        return {"success": False, "errors": {"": [disband_refused_message(refused)]}}, 403
    g.puzzle_pool_disband = (user.id, user.team_id)
    return None


def after_disband(response):
    """Marks the variants of the team a captain disbanded as disbanded by it:
    what its limit counts (CTFd's delete has cleared their team)."""
    disband = g.pop("puzzle_pool_disband", None)
    if disband is not None and response.status_code == 200:
        user_id, team_id = disband
        try:
            PoolVariant.query.filter_by(account_kind="team", account_id=team_id,
                                        team_id=None).update(
                {"disbanded_by_user_id": user_id}, synchronize_session=False)
            db.session.commit()
        except OperationalError:  # the database lost: the team is gone all the same
            db.session.rollback()
    return response

"""What the plugin does around CTFd's own routes: an attempt's odd fields,
CTFd's deletes of challenges (its reset, a pool whose type was changed), and a
captain's disband of its team (what the limit on downloads counts)."""

from flask import g, request, session
from sqlalchemy.exc import OperationalError

from CTFd.models import Users, db

from .challenge import pool_challenge
from .models import PoolVariant
from .rules import challenge_id_of
from .storage import sweep_orphans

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


def before_disband():
    """A captain's disband of its own team: which team, and by whom, read
    before CTFd deletes it."""
    if (request.endpoint, request.method) == DISBAND and session.get("id"):
        user = Users.query.filter_by(id=session["id"]).first()
        if user is not None and user.team_id is not None:
            g.puzzle_pool_disband = (user.id, user.team_id)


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

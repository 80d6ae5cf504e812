"""A player's download: the account's own variant, taking a free one the
first time, under the rules CTFd's API applies to seeing and attempting a
challenge. Nothing here names a variant, so no other can be asked for."""

import collections
import functools
import time

from flask import abort, current_app, redirect, request, session, url_for
from sqlalchemy import and_, bindparam, case, func, select
from sqlalchemy.orm import aliased

from CTFd.models import Challenges, Configs, Solves, Teams, Users, db
from CTFd.utils import config as ctf_config
from CTFd.utils.dates import ctftime
from CTFd.utils.decorators import authed_only, during_ctf_time_only, require_verified_emails
from CTFd.utils.decorators.visibility import check_challenge_visibility
from CTFd.utils.modes import TEAMS_MODE

from .blueprint import route
from .claim import Busy, assign
from .compat import CTFD_DEFAULTS, ChallengeVisibilityTypes
from .ctfd_rules import config_value, event_running, prerequisites_met
from .models import Named, PoolVariant, PoolWaiting
from .names import DOWNLOAD_ROUTE, TYPE
from .pages import message_page, try_again_page
from .rules import left_too_many_teams
from .storage import StorageDown, checked_since_cleared, serve, stored_for_its_pool
from .texts import BUSY, STORAGE_DOWN, exhausted_message, left_teams_message


def teams_disbanded():
    """How many of the pool's variants were held by teams that the current
    user disbanded (CTFd's disband of its own team), whoever's download took
    them, as a part of the download's one query. A move by an admin, a team
    deleted by an admin, a switch of the user mode, or another captain's
    disband of a team the user played for never counts."""
    lost = aliased(PoolVariant)
    return (select(func.count(lost.id))
            .where(lost.challenge_id == bindparam("challenge_id"),
                   lost.disbanded_by_user_id == Users.id)
            .scalar_subquery())


def config_text(key):
    """The text CTFd's table holds for a setting (CTFd reads the first row)."""
    return (select(Configs.value).where(Configs.key == key).order_by(Configs.id).limit(1)
            .scalar_subquery())


def setting(key, text):
    """A CTFd setting as its get_config gives it, from the text that the
    download's query read from CTFd's table (which CTFd's cache copies): the
    server's preset first, then the text as CTFd reads it, else CTFd's
    default."""
    presets = current_app.config.get("PRESET_CONFIGS") or {}
    if key in presets:
        return presets[key]
    return config_value(text, CTFD_DEFAULTS.get(key))


# The settings that the download's query reads: CTFd's cache would cost two
# round trips each.
SETTINGS = ("user_mode", "paused", "challenge_visibility", "verify_emails", "start", "end")


@functools.cache
def download_statement():
    """The download's one query, built once (its SQL then compiled once):
    the user, its team and the mode as the database holds them now, the
    settings of the rules CTFd applies to the route, the challenge, and the
    variant and place on the waiting list of the user's team and of the user
    (the mode picks); for a team's first download, what taking one needs."""
    by_team, by_user = aliased(PoolVariant), aliased(PoolVariant)
    team_waiting, user_waiting = aliased(PoolWaiting), aliased(PoolWaiting)
    # Counted only for a member of a team that holds none yet (a repeat
    # download never pays for it): a user is its own account in user mode,
    # which it cannot leave.
    disbanded = case((and_(by_team.id.is_(None), Users.team_id.isnot(None)),
                      teams_disbanded()), else_=0)
    return (select(Users.type, Users.name, Users.verified, Users.team_id,
                   Teams.name.label("team_name"),
                   Challenges.state, Challenges.requirements,
                   by_team.location.label("team_location"),
                   by_user.location.label("user_location"),
                   by_team.missing_since.label("team_missing"),
                   by_user.missing_since.label("user_missing"),
                   stored_for_its_pool(by_team).label("team_stored"),
                   stored_for_its_pool(by_user).label("user_stored"),
                   disbanded.label("teams_disbanded"),
                   team_waiting.id.label("team_waiting"), user_waiting.id.label("user_waiting"),
                   *[config_text(key).label(key) for key in SETTINGS])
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


def prerequisites_solved(requirements, account_id):
    """CTFd's prerequisite rule, as its attempt route applies it."""
    if not (requirements or {}).get("prerequisites"):
        return True
    existing = [row.id for row in Challenges.query.with_entities(Challenges.id)]
    solved = [row.challenge_id for row in
              Solves.query.with_entities(Solves.challenge_id).filter_by(account_id=account_id)]
    return prerequisites_met(requirements, existing, solved)


def refused_by_ctfd(found):
    """CTFd's answer where its decorators of the route (challenge visibility,
    then verified emails) refuse the user, else None. Where the query's
    settings let the user through, that is the answer; elsewhere (and for a
    challenge that is not there) CTFd's own decorator answers, in its words
    and from its cache."""
    visibility = found and setting("challenge_visibility", found.challenge_visibility)
    if visibility not in (ChallengeVisibilityTypes.PUBLIC, ChallengeVisibilityTypes.PRIVATE):
        refused = check_challenge_visibility(lambda: None)()
        if refused is not None:
            return refused
    if not found or (setting("verify_emails", found.verify_emails) and found.type != "admin"
                     and not found.verified):
        return require_verified_emails(lambda: None)()
    return None


def running_now(found):
    """CTFd's rule of the event's time, from the query's settings (or CTFd's
    own function where they are not plain numbers)."""
    running = found and event_running(setting("start", found.start),
                                      setting("end", found.end), time.time())
    return ctftime() if running is None else running


# What a download decided, answered once its reads are done (a page drawn,
# a file sent).
Serve = collections.namedtuple("Serve", "location unservable")
Page = collections.namedtuple("Page", "message status")


@route(DOWNLOAD_ROUTE)
@authed_only
def download(challenge_id):
    """Connections as CTFd's own routes take them, from the worker's pool
    (and past it, CTFd's SQLALCHEMY_MAX_OVERFLOW): at an opening moment a
    download waits behind CTFd's own pages as CTFd's file does."""
    try:
        decided = decide(challenge_id)
        # The reads end here: a database lost while the file is sent fails
        # now, as a 503, not in Flask-SQLAlchemy's teardown as a 500.
        db.session.close()
    except Busy:
        return try_again_page(BUSY)
    except StorageDown:
        return try_again_page(STORAGE_DOWN)
    if isinstance(decided, Page):
        return message_page(decided.message, decided.status)
    if isinstance(decided, Serve):
        return serve(decided.location, decided.unservable)
    return decided  # CTFd's own answer


def decide(challenge_id):
    """The download's answer: one query, with the settings of CTFd's rules (a
    repeat download costs less than CTFd's own file route), and for a first
    download the claim."""
    # Rows imported since the storage's last check are checked first.
    checked_since_cleared()
    found = db.session.execute(download_statement(), {
        "challenge_id": challenge_id, "user_id": session["id"]}).first()
    refused = refused_by_ctfd(found)
    if refused is not None:
        return refused
    if request.method != "GET":  # a HEAD request takes no variant
        return current_app.response_class(status=405, headers={"Allow": "GET"})
    # Outside the event's time, CTFd's own decorator answers (and lets admins
    # through, and players after the end where challenges stay visible).
    open_now = running_now(found)
    if not open_now:
        outside = during_ctf_time_only(lambda: None)()
        if outside is not None:
            return outside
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
    if not prerequisites_solved(found.requirements, account_id):
        abort(403)
    location = found.team_location if teams else found.user_location
    if location is not None:
        held_whole = (found.team_missing if teams else found.user_missing) is None and \
            bool(found.team_stored if teams else found.user_stored)
        return Serve(location, not held_whole)
    # A new variant only while attempts count (not paused, not after the end).
    if setting("paused", found.paused):
        abort(403, description=f"{ctf_config.ctf_name()} is paused.")
    if not open_now:
        abort(403, description=f"{ctf_config.ctf_name()} has ended.")
    if teams and left_too_many_teams(found.teams_disbanded):
        return Page(left_teams_message(), 403)
    user = Named(session["id"], found.name)
    account = Named(account_id, found.team_name) if teams else user
    waiting = (found.team_waiting if teams else found.user_waiting) is not None
    location = assign(challenge_id, teams, account, user, waiting)
    if location is None:
        return Page(exhausted_message(teams), 503)
    return Serve(location, False)

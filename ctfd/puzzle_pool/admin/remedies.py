"""The admins' remedies on a pool's page, as forms in CTFd's admin session
(its nonce): give an account its variant now, lift a player's limit. Each is
recorded with the admin and the time, and shown on the page."""

from flask import redirect, request, url_for

from CTFd.models import Teams, Users, db
from CTFd.utils.config import is_teams_mode
from CTFd.utils.decorators import admins_only
from CTFd.utils.user import get_current_user

from ..blueprint import no_pool_page, of_a_pool, route
from ..claim import Busy, assign
from ..models import (Named, PoolAction, PoolVariant, PoolWaiting, account_columns, of_account,
                      own_variant)
from ..names import GIVE_ROUTE, LIFT_ROUTE
from ..pages import message_page
from ..rules import account_kind, id_in_text
from ..storage import StorageDown, servable

refused = message_page


def asked_id(name):
    """A whole number from the form, or None."""
    return id_in_text(request.form.get(name, "").strip())


def record(challenge_id, action, kind, account):
    admin = get_current_user()
    db.session.add(PoolAction(challenge_id=challenge_id, admin_id=admin.id,
                              admin_name=admin.name, action=action, account_kind=kind,
                              account_id=account.id, account_name=account.name))
    db.session.commit()


def back(challenge_id):
    return redirect(url_for("puzzle_pool.admin_pool_page", challenge_id=challenge_id))


@route(GIVE_ROUTE, methods=["POST"])
@admins_only
@of_a_pool(no_pool_page)
def give(challenge_id):
    """Gives an account (a team, or a user in user mode) its variant now, as
    its first download would; the admin's name stands as the taker."""
    teams = is_teams_mode()
    kind = account_kind(teams)
    account_id = asked_id("account")
    found = (Teams if teams else Users).query.filter_by(id=account_id).first() \
        if account_id else None
    if found is None:
        return refused(f"No {kind} has the id {request.form.get('account', '')!r}.", 400)
    holder = account_columns(found.id, teams)
    own = own_variant(challenge_id, holder)
    if own is not None and servable(own):
        return refused(f"The {kind} {found.name!r} holds variant {own.number} already.", 409)
    if own is not None:
        # Its program cannot be served: the variant is retired (it keeps the
        # account's name, and is never free again), and the account takes
        # another.
        PoolVariant.query.filter_by(id=own.id).update({"team_id": None, "user_id": None},
                                                      synchronize_session=False)
    waiting = of_account(PoolWaiting.query.filter_by(challenge_id=challenge_id),
                   holder).first() is not None
    admin = get_current_user()
    try:
        location = assign(challenge_id, teams, Named(found.id, found.name),
                          Named(admin.id, admin.name), waiting)
    except (Busy, StorageDown):
        db.session.rollback()
        return refused("The pool or its storage is busy: give it again in a moment.", 503)
    if location is None:
        db.session.rollback()
        return refused("Every variant of this pool has been handed out: load more, then "
                       "give it again.", 409)
    given = own_variant(challenge_id, holder).number
    record(challenge_id, f"gave variant {given}" + (
        f" in place of variant {own.number}, which cannot be served" if own else ""),
           kind, found)
    return back(challenge_id)


@route(LIFT_ROUTE, methods=["POST"])
@admins_only
@of_a_pool(no_pool_page)
def lift(challenge_id):
    """Lifts a player's limit on this pool: the teams it disbanded count no
    more."""
    user_id = asked_id("user")
    user = Users.query.filter_by(id=user_id).first() if user_id else None
    if user is None:
        return refused(f"No user has the id {request.form.get('user', '')!r}.", 400)
    lifted = PoolVariant.query.filter_by(challenge_id=challenge_id,
                                         disbanded_by_user_id=user.id).update(
        {"disbanded_by_user_id": None}, synchronize_session=False)
    record(challenge_id, f"lifted the limit ({lifted} disbanded team(s) no longer counted)",
           "user", user)
    return back(challenge_id)

"""The admins' pages, JSON and CSV of the pools."""

from flask import Response, abort, current_app, render_template, request, url_for

from CTFd.cache import cache
from CTFd.models import Challenges, db
from CTFd.utils.config import is_teams_mode
from CTFd.utils.decorators import admins_only

from ..blueprint import not_a_pool, of_a_pool, route
from ..compat import admin_module
from ..models import PoolVariant, pool_challenge
from ..names import ADMIN, CHART_ROUTE, POOL_PAGE_ROUTE, SHARED_CSV_ROUTE, SHARED_ROUTE, \
    STATUS_ROUTE, TYPE, VARIANT_ROUTE, VERSION
from ..export import csv_text
from ..rules import account_kind, page_within, search_text
from ..storage import check_storage, serve, undeleted_programs
from .queries import actions, assignments, pagination, pool_chart, pool_counts, pool_status, \
    pool_form, shared_records, unservable, waiting_accounts


def page_asked(name="page"):
    """A page number from the query string, as CTFd's admin lists read it."""
    return page_within(request.args.get(name, 1, type=int))


def search_asked():
    return search_text(request.args.get("q", ""))


# The admins' pages check the storage at most this often (an import, or a
# file deleted behind CTFd's back, shows there without a restart).
CHECK_EVERY_S = 60
CHECKED = "puzzle_pool_storage_checked"


def check_storage_now_and_then():
    """Marks the variants that cannot be served, at most once a minute
    across servers, and at once after CTFd's cache was emptied (its import
    ends so); a storage that fails the check shows nothing new."""
    if cache.get(CHECKED):
        return
    cache.set(CHECKED, True, timeout=CHECK_EVERY_S)
    try:
        check_storage()
    except Exception:  # the storage down: the next look tries again
        db.session.rollback()
        cache.delete(CHECKED)
        current_app.logger.exception("puzzle_pool: the storage's check failed")


def chart_library():
    """The URL of the charting library CTFd's own admin pages load, or None
    (no chart)."""
    return admin_module("_echarts.common")


@route(STATUS_ROUTE)
@admins_only
@of_a_pool(not_a_pool)
def status(challenge_id):
    """The pool's figures and a page of its assignments (?page=N, ?q=a name
    or a variant number)."""
    check_storage_now_and_then()
    return {"success": True, "data": pool_status(challenge_id, page_asked(), search_asked())}


@route(CHART_ROUTE)
@admins_only
@of_a_pool(not_a_pool)
def chart(challenge_id):
    """Variants handed out and shared flags over time, which the pool's page
    draws once it has loaded."""
    return {"success": True, "data": pool_chart(challenge_id)}


@route(SHARED_ROUTE)
@admins_only
def shared_json():
    """A page of the shared flags of every pool, newest first (?page=N), in
    the form of CTFd's own API lists."""
    records, found = shared_records(page=page_asked())
    return {"success": True, "data": records, "meta": {"pagination": pagination(found)}}


@route(SHARED_CSV_ROUTE)
@admins_only
def shared_csv():
    return Response(csv_text(shared_records()), mimetype="text/csv", headers={
        "Content-Disposition": "attachment; filename=shared_flags.csv"})


@route(ADMIN)
@admins_only
def admin_page():
    """Every pool with its figures and alerts, each linked to its own page,
    and the plugin's version."""
    check_storage_now_and_then()
    challenges = Challenges.query.filter_by(type=TYPE).order_by(Challenges.id).all()
    return render_template("puzzle_pool_admin.html", version=VERSION,
                           undeleted=undeleted_programs(), pools=[
        {"challenge": c, "counts": pool_counts(c.id), "waiting": waiting_accounts(c.id),
         "unservable": unservable(c.id)} for c in challenges])


@route(POOL_PAGE_ROUTE)
@admins_only
@of_a_pool(lambda challenge_id: abort(404))
def admin_pool_page(challenge_id):
    """One pool: its figures, its shared flags and its assignments, a page
    of each, searched by a name or a variant number."""
    challenge = pool_challenge(challenge_id)
    check_storage_now_and_then()
    search = search_asked()
    counts = pool_counts(challenge_id)
    rows, handed_out = assignments(challenge_id, page_asked(), search, counts["assigned"])
    records, shared = shared_records(challenge_id, page_asked("shared"), search)
    # A page's links carry the search and the other list's page, nothing else
    # of the query (url_for would read _external, _anchor... as its own).
    kept = {"page": page_asked(), "shared": page_asked("shared"), "q": search}

    def page_url(name, number):
        query = {key: value for key, value in dict(kept, **{name: number}).items()
                 if value and value != 1}
        return url_for("puzzle_pool.admin_pool_page", challenge_id=challenge_id, **query)
    return render_template("puzzle_pool_pool.html", challenge=challenge,
                           chart_library=chart_library(), counts=counts,
                           form=pool_form(challenge_id),
                           waiting=waiting_accounts(challenge_id),
                           unservable=unservable(challenge_id), search=search,
                           assignments=rows, handed_out=handed_out, shared=records,
                           shared_pages=shared, page_url=page_url,
                           actions=actions(challenge_id), account_kind=account_kind(
                               is_teams_mode()))


@route(VARIANT_ROUTE)
@admins_only
def admin_variant(challenge_id, number):
    """An admin's look at any variant (to check it, or to hand it out by hand)."""
    variant = PoolVariant.query.filter_by(challenge_id=challenge_id, number=number).first_or_404()
    return serve(variant.location)

"""The one blueprint of the plugin's routes (the download, the load API and
the admin's pages register on it), and its answer while the database is
down."""

import contextlib

from flask import Blueprint, abort, current_app, request
from sqlalchemy.exc import OperationalError

from CTFd.models import db

from .names import ADMIN_API, MAX_ID, TYPE
from .storage import try_again_page

blueprint = Blueprint(TYPE, __name__, template_folder="templates")
# Ids in a route: any whole number matches (one past the tables' ids is no
# challenge's, below), so that every method meets the route's own answer.
CHALLENGE_ID = "<int:challenge_id>"
VARIANT_NUMBER = "<int:number>"


@blueprint.url_value_preprocessor
def ids_within_tables(endpoint, values):
    """An id past the tables' is no challenge's or variant's: 404, as CTFd's
    own routes answer."""
    if any(isinstance(value, int) and value > MAX_ID for value in (values or {}).values()):
        abort(404)


def route(path, **options):
    """Registers a route at a path of names (its {challenge_id} and {number}
    taking whole numbers)."""
    return blueprint.route(path.format(challenge_id=CHALLENGE_ID, number=VARIANT_NUMBER),
                           **options)


def refusal(message, status=400):
    """The plugin's API's answer to a request it refuses, in the form of
    CTFd's own."""
    return {"success": False, "errors": [message]}, status


def not_a_pool(challenge_id):
    return refusal(f"challenge {challenge_id} is not a puzzle pool", 404)


UNREACHABLE = "The database cannot be reached right now; please try again in a moment."


@blueprint.errorhandler(OperationalError)
def database_unreachable(error):
    """While the database is down (restarting, failing over), the pool's
    routes answer 503 in one line rather than CTFd's error page; the pool of
    connections drops the broken ones, so service comes back by itself."""
    current_app.logger.warning("puzzle_pool: %s: the database failed: %s", request.path,
                               str(error).splitlines()[0] if str(error) else repr(error))
    # Nothing left for the request's teardown to roll back on a lost server.
    with contextlib.suppress(Exception):
        db.session.rollback()
    with contextlib.suppress(Exception):
        db.session.close()
    if request.path.startswith(f"{ADMIN_API}/"):
        return refusal(UNREACHABLE, 503) + ({"Retry-After": "5"},)
    return try_again_page(UNREACHABLE)

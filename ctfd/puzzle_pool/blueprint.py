"""The one blueprint of the plugin's routes (the download, the load API and
the admin's pages register on it), and what every route answers while the
database fails."""

import contextlib
import functools

from flask import Blueprint, abort, current_app, request
from sqlalchemy.exc import SQLAlchemyError

from CTFd.models import db

from .names import ADMIN_API, MAX_ID, TYPE
from .pages import RETRY_AFTER_S, try_again_page
from .texts import UNREACHABLE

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


def database_errors():
    """What the database or its driver may raise: SQLAlchemy's errors (its
    pool's timeout among them) and the driver's own, which a statement sent
    past SQLAlchemy raises unwrapped."""
    return SQLAlchemyError, db.engine.dialect.dbapi.Error


def refusal(message, status=400):
    """The plugin's API's answer to a request it refuses, in the form of
    CTFd's own."""
    return {"success": False, "errors": [message]}, status


def database_unreachable(error):
    """While the database fails (restarting, failing over, every connection
    busy), a pool's route answers 503 with its page (JSON on the API) rather
    than CTFd's error page; the pool of connections drops the broken ones, so
    service comes back by itself."""
    current_app.logger.warning("puzzle_pool: %s: the database failed: %s", request.path,
                               str(error).splitlines()[0] if str(error) else repr(error))
    # Nothing left for the request's teardown to roll back on a lost server.
    with contextlib.suppress(Exception):
        db.session.rollback()
    with contextlib.suppress(Exception):
        db.session.close()
    if request.path.startswith(f"{ADMIN_API}/"):
        return refusal(UNREACHABLE, 503) + ({"Retry-After": RETRY_AFTER_S},)
    return try_again_page(UNREACHABLE)


def route(path, **options):
    """Registers a view at a path of names (its {challenge_id} and {number}
    taking whole numbers); an error of the database in it is the 503 of
    database_unreachable."""
    def register(view):
        @functools.wraps(view)
        def answering(*args, **kwargs):
            try:
                return view(*args, **kwargs)
            except database_errors() as error:
                return database_unreachable(error)
        return blueprint.route(path.format(challenge_id=CHALLENGE_ID, number=VARIANT_NUMBER),
                               **options)(answering)
    return register


def not_a_pool(challenge_id):
    return refusal(f"challenge {challenge_id} is not a puzzle pool", 404)

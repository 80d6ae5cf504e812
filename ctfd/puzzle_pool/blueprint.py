"""The one blueprint of the plugin's routes (the download, the load API and
the admin's pages register on it), and what every route answers while the
database fails."""

import contextlib
import functools

from flask import Blueprint, abort, current_app, request
from sqlalchemy.exc import SQLAlchemyError
from sqlalchemy.exc import TimeoutError as PoolTimeout
from werkzeug.routing import BaseConverter

from CTFd.models import db

from .models import pool_challenge
from .names import ADMIN_API, MAX_ID, TYPE
from .pages import RETRY_AFTER_S, message_page, try_again_page
from .rules import id_in_text
from .texts import BUSY, UNREACHABLE

blueprint = Blueprint(TYPE, __name__, template_folder="templates")
# Ids in a route: whole numbers of the tables' ids (IdConverter).
ID_CONVERTER = "puzzle_pool_id"
CHALLENGE_ID = f"<{ID_CONVERTER}:challenge_id>"
VARIANT_NUMBER = f"<{ID_CONVERTER}:number>"


class IdConverter(BaseConverter):
    """Any whole number matches, so that every method meets the route's own
    answer (a URL that matches no route meets CTFd's API's error handler,
    which answers a POST with a 500). A number past the tables' ids is
    never converted (Python refuses a text of more than 4,300 digits, and
    werkzeug's int converter lets that through as a 500): it is PAST_IDS."""
    regex = r"\d+"

    def to_python(self, value):
        number = id_in_text(value)
        return PAST_IDS if number is None else number

    def to_url(self, value):
        return str(value)


PAST_IDS = MAX_ID + 1


@blueprint.url_value_preprocessor
def ids_within_tables(endpoint, values):
    """An id past the tables' (or none: 0) is no challenge's or variant's:
    404, as CTFd's own routes answer."""
    if any(value in (0, PAST_IDS) for value in (values or {}).values()):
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
    # Every connection of the worker busy past the pool's timeout: busy, not down.
    message = BUSY if isinstance(error, PoolTimeout) else UNREACHABLE
    if request.path.startswith(f"{ADMIN_API}/"):
        return refusal(message, 503) + ({"Retry-After": RETRY_AFTER_S},)
    return try_again_page(message)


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
    """The API's answer for a challenge that is no pool."""
    return refusal(f"challenge {challenge_id} is not a puzzle pool", 404)


def no_pool_page(challenge_id):
    """A page's answer for a challenge that is no pool."""
    return message_page(f"Challenge {challenge_id} is not a puzzle pool.", 404)


def of_a_pool(answer_otherwise):
    """A view of a pool's route: where the challenge of its id is no pool,
    answer_otherwise(challenge_id) answers instead."""
    def checked(view):
        @functools.wraps(view)
        def for_a_pool(challenge_id, *args, **kwargs):
            if pool_challenge(challenge_id) is None:
                return answer_otherwise(challenge_id)
            return view(challenge_id, *args, **kwargs)
        return for_a_pool
    return checked

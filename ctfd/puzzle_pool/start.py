"""The plugin's start in a CTFd worker: its tables, the storage's sweep and
check, its challenge type, routes, hooks and admin menu."""

from CTFd.models import db
from CTFd.plugins import register_admin_plugin_menu_bar, register_plugin_assets_directory
from CTFd.plugins.challenges import CHALLENGE_CLASSES

# First: a CTFd that lacks what the plugin needs stops the import here.
from . import compat
from . import download, load_api
from .admin import remedies, views
from .blueprint import ID_CONVERTER, IdConverter, blueprint
from .challenge import PoolChallenge
from .hooks import (after_deletes, after_disband, before_challenge_change, before_disband,
                    plain_submission)
from .names import ADMIN, ASSETS, TYPE
from .postgres_waits import wait_on_postgresql_cooperatively
from .schema import make_tables
from .storage import check_storage, sweep_orphans

# Their routes join the blueprint as they are imported.
ROUTES = (download, load_api, remedies, views)
CHECKED_FIRST = compat


def start(app):
    wait_on_postgresql_cooperatively()
    make_tables()
    # Left-over programs go at the latest now, and what the storage cannot
    # serve is marked; a sweep or check that fails (another process sweeping,
    # the database busy, the storage down) never fails a boot.
    try:
        sweep_orphans()
        check_storage()
    except Exception:  # any failure: the next start, or the admins' page, tries again
        db.session.rollback()
        app.logger.exception("puzzle_pool: the storage's sweep or check failed")
    CHALLENGE_CLASSES[TYPE] = PoolChallenge
    register_plugin_assets_directory(app, base_path=ASSETS)
    app.url_map.converters[ID_CONVERTER] = IdConverter
    app.register_blueprint(blueprint)
    app.before_request(plain_submission)
    app.before_request(before_disband)
    app.before_request(before_challenge_change)
    app.after_request(after_deletes)
    app.after_request(after_disband)
    register_admin_plugin_menu_bar("Puzzle pool", ADMIN)

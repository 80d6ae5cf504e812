"""CTFd in this process, as CTFd tests itself: its app made from its own
TestingConfig (SQLite in memory, the cache in memory), with the plugin
loaded (SAFE_MODE off), and Flask's test client for admins and players. A
case gets an app of its own (about 0.1 s), so that no case sees another's
rows.

CTFd's source is the kit's (../shared/ctfd, or --kit): CTFd loads plugins only
from its own plugins/ folder, so the fixture lays a tree of links to the
kit's CTFd with the plugin's folder among its plugins (as the kit's serve
does) and imports CTFd from there. One CTFd a process: --ctfd picks it.

Where there is no kit, the cases are skipped in one line (under CI they
fail)."""

import base64
import html
import os
import re
import sys

import pytest
from flask.testing import FlaskClient

from ctfd.puzzle_pool import names
from tests.ctfd_kit import DEFAULT_KIT, DEFAULT_PLUGIN, have_kit, load_path, made_up_variant

# The trees of CTFd in the kit, by version.
CTFD_TREES = {"3.8": "ctfd", "3.7": "ctfd-3.7", "3.6": "ctfd-3.6"}
ADMIN_NAME, ADMIN_PASSWORD = "admin", "admin-password"
PASSWORD = "pw"
NONCE = re.compile(r"""csrfNonce['"]\s*:\s*"([^"]+)\"""")


def lay_tree(kit: str, version: str, plugin: str, folder: str) -> str:
    """A CTFd package of links into the kit's tree, with the plugin among
    its plugins; its folder."""
    source = os.path.join(kit, "lib", CTFD_TREES[version])
    package = os.path.join(folder, "CTFd")
    os.makedirs(os.path.join(package, "plugins"))
    for name in os.listdir(os.path.join(source, "CTFd")):
        if name in ("plugins", "uploads", "logs"):
            continue
        os.symlink(os.path.join(source, "CTFd", name), os.path.join(package, name))
    for name in os.listdir(os.path.join(source, "CTFd", "plugins")):
        os.symlink(os.path.join(source, "CTFd", "plugins", name),
                   os.path.join(package, "plugins", name))
    os.symlink(os.path.abspath(plugin), os.path.join(package, "plugins", names.PLUGIN))
    os.symlink(os.path.join(source, "migrations"), os.path.join(folder, "migrations"))
    return folder


@pytest.fixture(scope="session")
def ctfd_tree(request, tmp_path_factory) -> str:
    """CTFd importable in this process, from a tree laid once."""
    kit = request.config.getoption("kit") or DEFAULT_KIT
    if not have_kit(kit):
        if os.environ.get("CI") == "true":
            pytest.fail(f"no CTFd kit at {kit}: CI must run the plugin's tests")
        pytest.skip(f"no CTFd kit at {kit} (provide one, as ../shared/ctfd is)")
    version = request.config.getoption("ctfd") or "3.8"
    tree = lay_tree(kit, version, request.config.getoption("plugin") or DEFAULT_PLUGIN,
                    str(tmp_path_factory.mktemp("ctfd-tree")))
    sys.path[:0] = [tree, os.path.join(kit, "lib", "kit"), os.path.join(kit, "lib", "vendor"),
                    os.path.join(kit, "lib", "stubs")]
    return tree


class Browser(FlaskClient):
    """A test client that sends its session's nonce with every request that
    changes something, as CTFd's pages do."""

    def open(self, *args, **kwargs):
        method = kwargs.get("method", "GET")
        if method not in ("GET", "HEAD"):
            if "data" not in kwargs and "json" not in kwargs:
                kwargs["json"] = {}  # CTFd reads the nonce of a request without JSON from its form
            with self.session_transaction() as session:
                nonce = session.get("nonce")
            kwargs["headers"] = dict(kwargs.get("headers") or {}, **{"CSRF-Token": nonce})
            if isinstance(kwargs.get("data"), dict):  # a form: its nonce is a field
                kwargs["data"] = dict(kwargs["data"], nonce=nonce)
        return super().open(*args, **kwargs)

    def api(self, method: str, path: str, status: int = 200, **kwargs):
        """An API call that must succeed (or answer `status`); its data."""
        response = self.open(path, method=method, **kwargs)
        assert response.status_code == status, f"{method} {path}: {response.status_code} " \
            f"{response.get_data(as_text=True)[:300]}"
        return response.get_json().get("data") if response.is_json else None

    def form(self, path: str, fields: dict):
        """A page's form, sent with the session's nonce."""
        with self.session_transaction() as session:
            nonce = session.get("nonce")
        return self.post(path, data=dict(fields, nonce=nonce))


def new_app(tree: str, folder: str, user_mode: str = "teams", **settings):
    """A CTFd app of its own, set up as the kit sets one up: an admin, the
    user mode, challenges visible to those logged in; settings are more of
    CTFd's (a database's URL, its engine's options)."""
    from passlib.hash import bcrypt_sha256

    from CTFd import create_app
    from CTFd.config import TestingConfig
    from CTFd.utils import crypto

    # CTFd's password hash at its fewest rounds: each login of a case would
    # take a quarter of a second at CTFd's own.
    crypto.bcrypt_sha256 = bcrypt_sha256.using(rounds=4)

    class Config(TestingConfig):
        SAFE_MODE = False
        UPLOAD_FOLDER = os.path.join(folder, "uploads")
        SERVER_NAME = "localhost"

    for name, value in settings.items():
        setattr(Config, name, value)
    os.makedirs(Config.UPLOAD_FOLDER)
    app = create_app(Config)
    app.test_client_class = Browser
    with app.test_client() as client:
        client.get("/setup")
        made = client.form("/setup", {
            "ctf_name": "In-process CTF", "ctf_description": "", "name": ADMIN_NAME,
            "email": "admin@example.com", "password": ADMIN_PASSWORD, "user_mode": user_mode,
            "challenge_visibility": "private", "account_visibility": "public",
            "score_visibility": "public", "registration_visibility": "public",
            "verify_emails": "", "team_size": "", "ctf_theme": "core",
            "start": "", "end": ""})
        assert made.status_code == 302, f"CTFd's setup answered {made.status_code}"
    return app


@pytest.fixture
def app(ctfd_tree, tmp_path):
    """A CTFd of the case's own, in teams mode."""
    made = new_app(ctfd_tree, str(tmp_path))
    yield made
    closed(made)


def closed(made) -> None:
    from CTFd.models import db
    with made.app_context():
        db.session.remove()
        db.engine.dispose()


def logged_in(app, name: str, password: str = PASSWORD) -> Browser:
    """A browser whose user has logged in on CTFd's page."""
    browser = app.test_client()
    browser.get("/login")
    answer = browser.form("/login", {"name": name, "password": password})
    assert answer.status_code == 302, f"{name} could not log in ({answer.status_code})"
    return browser


@pytest.fixture
def admin(app) -> Browser:
    return logged_in(app, ADMIN_NAME, ADMIN_PASSWORD)


def user(admin: Browser, name: str, **fields) -> int:
    return admin.api("POST", "/api/v1/users", json=dict(
        {"name": name, "email": f"{name}@example.com", "password": PASSWORD}, **fields))["id"]


def player(app, admin: Browser, name: str) -> Browser:
    """A new user, logged in."""
    user(admin, name)
    return logged_in(app, name)


def team_made_by(browser: Browser, name: str) -> None:
    """A team made on CTFd's page, its maker the captain."""
    browser.get("/teams/new")
    made = browser.form("/teams/new", {"name": name, "password": PASSWORD})
    assert made.status_code == 302, f"{name} could not be made ({made.status_code})"


def joined(browser: Browser, name: str) -> None:
    browser.get("/teams/join")
    answer = browser.form("/teams/join", {"name": name, "password": PASSWORD})
    assert answer.status_code == 302, f"{name} could not be joined ({answer.status_code})"


def team_of(admin: Browser, team: str, members: list) -> int:
    """A team made by an admin with new users as its members; its id."""
    made = admin.api("POST", "/api/v1/teams", json={"name": team, "password": PASSWORD})["id"]
    for member in members:
        admin.api("POST", f"/api/v1/teams/{made}/members", json={"user_id": user(admin, member)})
    return made


def new_pool(admin: Browser, name: str, count: int, state: str = "visible") -> tuple:
    """A pool challenge with `count` made-up variants, flags flag{NAME1}...:
    its id, and its variants by their program's bytes."""
    challenge_id = admin.api("POST", "/api/v1/challenges", json={
        "name": name, "category": "misc", "description": "x", "value": 1, "state": state,
        "type": names.TYPE})["id"]
    entries = [made_up_variant(number, f"flag{{{name}{number}}}")
               for number in range(1, count + 1)]
    admin.api("POST", load_path(challenge_id), json={"variants": entries})
    return challenge_id, {base64.b64decode(entry["zip"]): entry for entry in entries}


def download(browser: Browser, challenge_id: int):
    return browser.get(names.DOWNLOAD_ROUTE.format(challenge_id=challenge_id))


def text_of(response) -> str:
    """A page's text as a player reads it."""
    return html.unescape(response.get_data(as_text=True))


def in_app(app, work, *args):
    """work(*args) in the app's context (its database, its uploader), as a
    request runs it."""
    with app.test_request_context():
        return work(*args)


def submit(browser: Browser, challenge_id: int, flag: str) -> str:
    return browser.api("POST", "/api/v1/challenges/attempt",
                       json={"challenge_id": challenge_id, "submission": flag})["status"]


def sql(app, statement: str, **values):
    """A statement on the app's database, committed; its rows, if any."""
    from sqlalchemy import text

    from CTFd.models import db
    with app.app_context():
        result = db.session.execute(text(statement), values)
        rows = result.fetchall() if result.returns_rows else None
        db.session.commit()
        return rows


def held_by(app, challenge_id: int) -> dict:
    return {number: team for number, team in sql(
        app, "SELECT number, team_id FROM puzzle_pool_variants WHERE challenge_id = :c "
             "AND account_id IS NOT NULL", c=challenge_id)}


def disband(browser) -> int:
    return browser.open("/api/v1/teams/me", method="DELETE", json={}).status_code


def imported(app) -> None:
    """What the end of CTFd's import does besides the rows: its cache
    emptied (and the sessions in it)."""
    from CTFd.cache import cache
    with app.app_context():
        cache.clear()

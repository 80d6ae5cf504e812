"""The plugin's download, attempt, claim and limit in CTFd's own app, in this
process (ctfd_app.py): each case a CTFd of its own on SQLite in memory. What
needs real servers (MariaDB, PostgreSQL, several workers, S3, outages) is in
the ctfd_*_test.py modules."""

import sqlite3

import pytest
from sqlalchemy.pool import QueuePool

from ctfd.puzzle_pool import names, texts
from tests.ctfd_app import (closed, disband, download, held_by, imported, joined, logged_in,
                            new_app, new_pool, player, sql, submit, team_made_by, team_of,
                            text_of)

LIMIT = names.LEFT_TEAMS_LIMIT


def test_each_team_its_own_flag(app, admin):
    """A team's own variant's flag is correct; another's is incorrect for a
    team that holds one and for one that holds none, and recorded."""
    pool, variants = new_pool(admin, "own", 3)
    team_of(admin, "red", ["red-1"])
    team_of(admin, "blue", ["blue-1"])
    team_of(admin, "none", ["none-1"])
    red, blue, none = (logged_in(app, name) for name in ("red-1", "blue-1", "none-1"))
    red_flag = variants[download(red, pool).get_data()]["flag"]
    blue_flag = variants[download(blue, pool).get_data()]["flag"]
    assert red_flag != blue_flag
    verdicts = [submit(red, pool, blue_flag), submit(none, pool, red_flag),
                submit(red, pool, red_flag)]
    assert verdicts == ["incorrect", "incorrect", "correct"]
    shared = admin.api("GET", names.SHARED_ROUTE)
    assert sorted(row["submitted_by"]["name"] for row in shared) == ["none", "red"], shared


def test_an_unservable_variant_is_never_handed_out(app, admin):
    """A variant marked unservable (by the storage's check, which the first
    download has run) is passed over."""
    pool, variants = new_pool(admin, "marked", 3)
    team_of(admin, "first", ["first-1"])
    team_of(admin, "next", ["next-1"])
    assert variants[download(logged_in(app, "first-1"), pool).get_data()]["id"] == 1
    sql(app, "UPDATE puzzle_pool_variants SET missing_since = CURRENT_TIMESTAMP "
             "WHERE challenge_id = :c AND number = 2", c=pool)
    got = download(logged_in(app, "next-1"), pool)
    assert got.status_code == 200 and variants[got.get_data()]["id"] == 3


def hand_captaincy(browser, to_user: int) -> None:
    browser.api("PATCH", "/api/v1/teams/me", json={"captain_id": to_user})


def user_id_of(browser) -> int:
    return browser.api("GET", "/api/v1/users/me")["id"]


def once(accounts: dict, key: str, app, admin, name: str):
    """The scenario's player of that key, made at its first round."""
    if key not in accounts:
        accounts[key] = player(app, admin, name)
    return accounts[key]


def alone(app, admin, pool, round_number, accounts):
    """One player makes a team, downloads and disbands it."""
    drainer = once(accounts, "a", app, admin, "drainer")
    team_made_by(drainer, f"alone{round_number}")
    return download(drainer, pool).status_code, disband(drainer)


def captaincy_handed(app, admin, pool, round_number, accounts):
    """A makes a team, B joins it, A downloads, hands the captaincy to B,
    and B disbands."""
    a = once(accounts, "a", app, admin, "hander")
    b = once(accounts, "b", app, admin, "disbander")
    team_made_by(a, f"handed{round_number}")
    joined(b, f"handed{round_number}")
    got = download(a, pool).status_code
    hand_captaincy(a, user_id_of(b))
    return got, disband(b)


def others_captain(app, admin, pool, round_number, accounts):
    """B makes a team, A joins it and downloads, B disbands."""
    a = once(accounts, "a", app, admin, "joiner")
    b = once(accounts, "b", app, admin, "maker")
    team_made_by(b, f"made{round_number}")
    joined(a, f"made{round_number}")
    return download(a, pool).status_code, disband(b)


DRAINS = {"alone": alone, "captaincy_handed": captaincy_handed,
          "others_captain": others_captain}


@pytest.mark.parametrize("drain", DRAINS)
def test_accounts_together_lose_at_most_the_limit(app, admin, drain):
    """However one or two accounts make, join, hand over and disband teams,
    their disbands lose at most LIMIT variants: the next disband of a team
    that holds one is refused (and so is a download of a player at its
    limit)."""
    pool, _ = new_pool(admin, f"drained {drain}", 3 * LIMIT)
    accounts, rounds = {}, []
    for round_number in range(LIMIT + 3):
        rounds.append(DRAINS[drain](app, admin, pool, round_number, accounts))
        if rounds[-1][1] != 200:  # a disband refused: the accounts stay in that team
            break
    lost = [number for number, team in held_by(app, pool).items() if team is None]
    assert len(lost) == LIMIT, f"{drain}: rounds (download, disband) {rounds}"
    assert 403 in rounds[-1], f"{drain}: rounds (download, disband) {rounds}"


def test_the_refused_disband_says_why(app, admin):
    pool, _ = new_pool(admin, "refused disband", LIMIT + 1)
    drainer = player(app, admin, "refused")
    for round_number in range(LIMIT + 1):
        team_made_by(drainer, f"refused{round_number}")
        got = download(drainer, pool)
        if round_number < LIMIT:
            assert disband(drainer) == 200
    assert got.status_code == 403 and texts.left_teams_message() in text_of(got)
    # Another member downloads for the team, which the drainer may not then disband.
    other = player(app, admin, "other-member")
    joined(other, f"refused{LIMIT}")
    assert download(other, pool).status_code == 200
    answer = drainer.open("/api/v1/teams/me", method="DELETE", json={})
    assert answer.status_code == 403
    assert answer.get_json()["errors"][""] == [texts.disband_refused_message(
        ["refused disband"])]


def moved_by_an_admin(app, admin, name):
    user_id = admin.api("POST", "/api/v1/users", json={
        "name": name, "email": f"{name}@example.com", "password": "pw"})["id"]
    teams = []

    def next_team(round_number):
        if teams:
            admin.api("DELETE", f"/api/v1/teams/{teams[-1]}/members", json={"user_id": user_id})
        teams.append(admin.api("POST", "/api/v1/teams", json={
            "name": f"{name}{round_number}", "password": "pw"})["id"])
        admin.api("POST", f"/api/v1/teams/{teams[-1]}/members", json={"user_id": user_id})
    return logged_in(app, name), next_team


def captains_disband(app, admin, name):
    browser = player(app, admin, name)
    captains = []

    def next_team(round_number):
        if captains:
            assert disband(captains[-1]) == 200
        captains.append(player(app, admin, f"{name}-captain{round_number}"))
        team_made_by(captains[-1], f"{name}{round_number}")
        joined(browser, f"{name}{round_number}")
    return browser, next_team


def deleted_by_an_admin(app, admin, name):
    browser = player(app, admin, name)
    made = []

    def next_team(round_number):
        if made:
            admin.api("DELETE", f"/api/v1/teams/{made[-1]}")
        team_made_by(browser, f"{name}{round_number}")
        made.append(browser.api("GET", "/api/v1/teams/me")["id"])
    return browser, next_team


HONEST = {"moved_by_an_admin": moved_by_an_admin, "captains_disband": captains_disband,
          "deleted_by_an_admin": deleted_by_an_admin}


@pytest.mark.parametrize("scenario", HONEST)
def test_an_honest_player_is_never_stopped(app, admin, scenario):
    pool, _ = new_pool(admin, f"fair {scenario}", LIMIT + 2)
    browser, next_team = HONEST[scenario](app, admin, scenario.replace("_", ""))
    codes = []
    for round_number in range(LIMIT + 1):
        next_team(round_number)
        codes.append(download(browser, pool).status_code)
    assert codes == [200] * (LIMIT + 1)


LONG = "1" * 4301


@pytest.mark.parametrize("who", ["player", "visitor"])
def test_an_over_long_number_is_no_id(app, admin, who):
    """Python refuses to convert a text of more than 4,300 digits; the
    plugin converts none, and CTFd answers as for any id that is none."""
    new_pool(admin, "long", 1)
    browser = player(app, admin, "long-player") if who == "player" else app.test_client()
    answers = [browser.open("/api/v1/challenges/attempt", method="POST",
                            json={"challenge_id": LONG, "submission": "x"}).status_code,
               browser.get(names.DOWNLOAD_ROUTE.format(challenge_id=LONG)).status_code,
               browser.open(names.DOWNLOAD_ROUTE.format(challenge_id=LONG), method="POST",
                            json={}).status_code,
               browser.open(names.DOWNLOAD_ROUTE.format(challenge_id=names.MAX_ID + 1),
                            method="POST", json={}).status_code]
    assert all(400 <= code < 500 for code in answers), answers


def test_an_over_long_number_in_a_remedy(app, admin):
    pool, _ = new_pool(admin, "long remedy", 1)
    answers = [admin.form(route.format(challenge_id=pool), {field: LONG}).status_code
               for route, field in ((names.GIVE_ROUTE, "account"), (names.LIFT_ROUTE, "user"))]
    assert answers == [400, 400]


def test_a_head_request_takes_no_variant(app, admin):
    pool, _ = new_pool(admin, "head", 1)
    team_of(admin, "h", ["h-1"])
    answer = logged_in(app, "h-1").head(names.DOWNLOAD_ROUTE.format(challenge_id=pool))
    assert answer.status_code == 405 and answer.headers["Allow"] == "GET"
    assert held_by(app, pool) == {}


POOL_SIZE = 2


@pytest.fixture
def pooled(ctfd_tree, tmp_path):
    """A CTFd on a database file with a pool of connections, as a database
    server's: POOL_SIZE connections kept, none past them, a short wait for
    one."""
    made = new_app(ctfd_tree, str(tmp_path), SQLALCHEMY_DATABASE_URI=f"sqlite:///{tmp_path}/db",
                   SQLALCHEMY_ENGINE_OPTIONS={"poolclass": QueuePool, "pool_size": POOL_SIZE,
                                              "max_overflow": 0, "pool_timeout": 0.3})
    yield made
    closed(made)


def first_download_ready(app) -> tuple:
    """A pool and a player whose requests CTFd's hooks serve from the cache."""
    admin = logged_in(app, "admin", "admin-password")
    pool, _ = new_pool(admin, "errors", 2)
    team_of(admin, "e", ["e-1"])
    browser = logged_in(app, "e-1")
    for _ in range(2):  # the user's addresses, read after its login's POST
        browser.get("/challenges")
    return pool, browser


def pool_timeout(app, monkeypatch):
    """Every connection held elsewhere: the download's query waits for the
    pool's timeout."""
    from CTFd.models import db
    with app.app_context():
        held = [db.engine.connect() for _ in range(POOL_SIZE)]
    return lambda: [connection.close() for connection in held]


def driver_error(app, monkeypatch):
    """The driver's own error, which SQLAlchemy never wrapped (a statement
    sent past it)."""
    from CTFd.plugins.puzzle_pool import claim

    def fails(*args, **kwargs):
        raise sqlite3.OperationalError("lost connection")
    monkeypatch.setattr(claim, "claim", fails)
    return lambda: None


# Each error, and what the page says.
DATABASE_ERRORS = {"pool_timeout": (pool_timeout, texts.BUSY),
                   "driver_error": (driver_error, texts.UNREACHABLE)}


@pytest.mark.parametrize("error", DATABASE_ERRORS)
def test_a_database_error_is_the_plugins_503(pooled, monkeypatch, error):
    pool, browser = first_download_ready(pooled)
    made, message = DATABASE_ERRORS[error]
    undo = made(pooled, monkeypatch)
    try:
        answer = download(browser, pool)
    finally:
        undo()
    assert answer.status_code == 503 and answer.headers.get("Retry-After"), \
        f"{error}: {answer.status_code}"
    assert message in text_of(answer)


def test_the_pool_checked_after_the_cache_is_emptied(app, admin):
    """CTFd's import ends by emptying its cache: the next download checks the
    storage first, so a held variant whose imported row points at another
    variant's program (which only a check of the storage tells) gets the
    plugin's page, not that program."""
    pool, variants = new_pool(admin, "imported", 2)
    team_of(admin, "i", ["i-1"])
    browser = logged_in(app, "i-1")
    own = variants[download(browser, pool).get_data()]["id"]
    sql(app, "UPDATE puzzle_pool_variants SET location = (SELECT location FROM "
             "puzzle_pool_variants WHERE challenge_id = :c AND number = :other) "
             "WHERE challenge_id = :c AND number = :own", c=pool, own=own, other=3 - own)
    imported(app)  # and the sessions, which CTFd keeps in its cache
    answer = download(logged_in(app, "i-1"), pool)
    assert answer.status_code == 503 and texts.UNSERVABLE in text_of(answer)

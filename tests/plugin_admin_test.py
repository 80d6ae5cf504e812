"""The plugin's copies of CTFd's rules held to CTFd's own functions in the
same app, and the admins' pages, remedies and export, in CTFd's own app in
this process (ctfd_app.py)."""

import collections
import csv
import io
import time

import pytest

from ctfd.puzzle_pool import names
from tests.ctfd_app import (disband, download, logged_in, new_pool, player, sql, submit,
                            team_made_by, team_of, text_of)

NOW = int(time.time())
# Texts a setting's row may hold, as an admin's screens or a backup write them.
TEXTS = [None, "", "0", "1", "17", "true", "TRUE", "false", "False", "text", "-1", "1.5"]


def stored(app, key: str, text) -> None:
    """The setting's row as CTFd's table holds it (none: no row)."""
    from CTFd.cache import cache
    sql(app, "DELETE FROM config WHERE key = :k", k=key)
    if text is not None:
        sql(app, "INSERT INTO config (key, value) VALUES (:k, :v)", k=key, v=text)
    with app.app_context():
        cache.clear()


@pytest.mark.parametrize("key", ["paused", "verify_emails", "challenge_visibility",
                                 "user_mode"])
def test_a_setting_read_as_ctfd_reads_it(app, key):
    """The download reads CTFd's settings in its own query: each text gives
    what CTFd's get_config gives."""
    from CTFd.plugins.puzzle_pool import download as pool_download
    from CTFd.utils import get_config
    differences = []
    for text in TEXTS:
        stored(app, key, text)
        with app.test_request_context():
            ours, ctfds = pool_download.setting(key, text), get_config(key)
        if ours != ctfds:
            differences.append(f"{text!r}: {ours!r}, CTFd {ctfds!r}")
    assert differences == [], key


Times = collections.namedtuple("Times", "start end")
MOMENTS = [None, "", "0", str(NOW - 3600), str(NOW + 3600), "text"]


def outcome(rule, *args):
    """What a rule gives, or the error it raises (CTFd's own raises on a
    time that is not a number)."""
    try:
        return rule(*args)
    except ValueError as error:
        return type(error).__name__


def test_the_events_time_as_ctftime_rules_it(app):
    from CTFd.plugins.puzzle_pool import download as pool_download
    from CTFd.utils.dates import ctftime
    differences = []
    for start in MOMENTS:
        for end in MOMENTS:
            stored(app, "start", start)
            stored(app, "end", end)
            with app.test_request_context():
                ours = outcome(pool_download.running_now, Times(start, end))
                ctfds = outcome(ctftime)
            if ours != ctfds:
                differences.append(f"start {start!r}, end {end!r}: {ours}, CTFd {ctfds}")
    assert differences == []


@pytest.mark.parametrize("visibility", ["public", "private", "admins"])
@pytest.mark.parametrize("verified", [True, False])
def test_the_download_refuses_whom_ctfds_route_refuses(app, admin, visibility, verified):
    """A player whom CTFd's own challenge route lets see the pool downloads
    it; one it refuses is refused."""
    pool, _ = new_pool(admin, "seen", 1)
    admin.api("PATCH", "/api/v1/configs", json={"challenge_visibility": visibility,
                                                  "verify_emails": not verified})
    team_of(admin, "seer", ["seer-1"])
    seer = logged_in(app, "seer-1")
    ctfds = seer.get(f"/api/v1/challenges/{pool}").status_code
    ours = download(seer, pool).status_code
    assert (ctfds == 200) == (ours == 200), f"CTFd's route {ctfds}, the download {ours}"


# What a spreadsheet reads as the start of a formula.
SPREADSHEET_FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
HOSTILE = ["=HYPERLINK(\"x\")", "+1", "-1", "@SUM(A1)", "\tx", "'quoted"]


def test_the_csv_starts_no_cell_with_a_formula(app, admin):
    """Teams named as formulas share a flag; the export's cells start none,
    and each name comes back whole once its one leading quote is dropped."""
    pool, variants = new_pool(admin, "csv", len(HOSTILE) + 1)
    team_of(admin, "owner", ["owner-1"])
    owner = logged_in(app, "owner-1")
    flag = variants[download(owner, pool).get_data()]["flag"]
    for number, name in enumerate(HOSTILE):
        team_of(admin, name, [f"sharer-{number}"])
        assert submit(logged_in(app, f"sharer-{number}"), pool, flag) == "incorrect"
    rows = list(csv.DictReader(io.StringIO(admin.get(names.SHARED_CSV_ROUTE).get_data(
        as_text=True))))
    cells = [cell for row in rows for cell in row.values()]
    assert [cell for cell in cells if cell[:1] in SPREADSHEET_FORMULA_STARTS] == []
    assert sorted(row["submitted_by_name"][1:] if row["submitted_by_name"][:1] == "'" else
                  row["submitted_by_name"] for row in rows) == sorted(HOSTILE)


def test_an_admin_lifts_the_limit(app, admin):
    pool, _ = new_pool(admin, "lifted", names.LEFT_TEAMS_LIMIT + 2)
    drainer = player(app, admin, "lifted-player")
    for round_number in range(names.LEFT_TEAMS_LIMIT + 1):
        team_made_by(drainer, f"lifted{round_number}")
        stopped = download(drainer, pool)
        if round_number < names.LEFT_TEAMS_LIMIT:
            assert disband(drainer) == 200
    assert stopped.status_code == 403
    user_id = drainer.api("GET", "/api/v1/users/me")["id"]
    assert admin.form(names.LIFT_ROUTE.format(challenge_id=pool),
                      {"user": user_id}).status_code == 302
    assert download(drainer, pool).status_code == 200
    page = text_of(admin.get(names.POOL_PAGE_ROUTE.format(challenge_id=pool)))
    assert "lifted the limit (2 disbanded team(s) no longer counted)" in page
    assert "Its flags have the form <code>flag{...}</code>" in page
    action = page[page.index('class="puzzle-pool-action"'):]
    assert f'href="/admin/users/{user_id}"' in action and f"user #{user_id}" in action


def test_a_live_challenge_is_never_made_a_pool(app, admin):
    """ctfcli's sync of a pool's file over a live challenge of the same name
    changes its type first, then deletes its flags and files: the change is
    refused, with the reason, and the challenge keeps them; a pool with no
    variants is not made visible."""
    import io
    live = admin.api("POST", "/api/v1/challenges", json={
        "name": "live", "category": "misc", "description": "x", "value": 1,
        "state": "visible", "type": "standard"})["id"]
    admin.api("POST", "/api/v1/flags", json={"challenge": live, "content": "flag{live}",
                                             "type": "static"})
    admin.api("POST", "/api/v1/files", data={"challenge": live, "type": "challenge",
                                             "file": (io.BytesIO(b"live"), "live.txt")})
    refused = admin.open(f"/api/v1/challenges/{live}", method="PATCH",
                         json={"type": names.TYPE, "state": "visible"})
    assert refused.status_code == 400, refused.status_code
    assert "has flags, files of its own" in refused.get_json()["errors"]["type"][0]
    kept = admin.api("GET", f"/api/v1/challenges/{live}")
    assert kept["type"] == "standard" and kept["files"]
    empty = admin.api("POST", "/api/v1/challenges", json={
        "name": "empty", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": names.TYPE})["id"]
    assert admin.open(f"/api/v1/challenges/{empty}", method="PATCH",
                      json={"state": "visible"}).status_code == 400
    pool, _ = new_pool(admin, "loaded", 1, state="hidden")
    assert admin.open(f"/api/v1/challenges/{pool}", method="PATCH",
                      json={"state": "visible"}).status_code == 200


BOOT = """
import sys
sys.path[:0] = {path!r}
import CTFd
CTFd.__version__ = {version!r}
from CTFd import create_app
from CTFd.config import TestingConfig
from CTFd.plugins.challenges import CHALLENGE_CLASSES
TestingConfig.SAFE_MODE = False
TestingConfig.UPLOAD_FOLDER = {uploads!r}
app = create_app(TestingConfig)
with app.test_client() as client:
    print("setup page", client.get("/setup").status_code)
print("types", " ".join(sorted(CHALLENGE_CLASSES)))
"""


def test_an_older_ctfd_boots_without_the_plugin(ctfd_tree, tmp_path):
    """On a CTFd older than the plugin runs on, CTFd boots and serves its
    own challenge types; the plugin stays off, and says so in one line."""
    import subprocess
    import sys
    script = BOOT.format(path=[path for path in sys.path if path], version="3.5.0",
                         uploads=str(tmp_path))
    ran = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120, cwd=str(tmp_path))
    assert ran.returncode == 0, ran.stderr[-2000:]
    assert "setup page 200" in ran.stdout and "types dynamic standard" in ran.stdout, ran.stdout
    said = [line for line in ran.stderr.splitlines() if "puzzle_pool: off" in line]
    assert len(said) == 1 and names.SUPPORTED in said[0], ran.stderr[-2000:]

"""The plugin's programs and their ledger in CTFd's own app, in this process
(ctfd_app.py): rows that a crafted backup could hold (CTFd's import writes
the plugin's tables as the backup has them, then empties CTFd's cache, as
these cases do by hand), CTFd's own files, the sweep and the admins' view of
what cannot be served."""

import os

import pytest

from ctfd.puzzle_pool import names, texts
from tests.ctfd_app import (download, held_by, imported, in_app, logged_in, new_pool, sql,
                            team_of, text_of)


def location_of(app, pool: int, number: int) -> str:
    return sql(app, "SELECT location FROM puzzle_pool_variants WHERE challenge_id = :c AND "
                    "number = :n", c=pool, n=number)[0][0]


def ctfd_file(admin, challenge_id: int, content: bytes) -> str:
    """A file of CTFd's own on a challenge; its location."""
    import io
    made = admin.api("POST", "/api/v1/files", data={
        "challenge": challenge_id, "type": "challenge",
        "file": (io.BytesIO(content), "secret.txt")})
    return made[0]["location"]


def upload_folder(app) -> str:
    return app.config["UPLOAD_FOLDER"]


def hidden_challenges_file(app, admin, pool):
    """The variant's row (and a ledger row of its pool) point at the file of
    a hidden challenge of CTFd's own."""
    hidden = admin.api("POST", "/api/v1/challenges", json={
        "name": "hidden", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": "standard"})["id"]
    location = ctfd_file(admin, hidden, b"the hidden challenge's file")
    sql(app, "INSERT INTO puzzle_pool_files (location, challenge_id) VALUES (:l, :c)",
        l=location, c=pool)
    return location, b"the hidden challenge's file"


def unregistered_file(app, admin, pool):
    """The variant's row points at a file in the upload form that nobody
    stored: in no ledger row, no file of CTFd's."""
    location = "0123456789abcdef0123456789abcdef/other.zip"
    os.makedirs(os.path.join(upload_folder(app), location.split("/")[0]))
    with open(os.path.join(upload_folder(app), location), "wb") as f:
        f.write(b"someone else's")
    return location, b"someone else's"


def out_of_form(app, admin, pool):
    """The variant's row (and its ledger row) name a path out of the form
    the plugin stores."""
    with open(os.path.join(upload_folder(app), "..", "CANARY"), "wb") as f:
        f.write(b"must stay")
    sql(app, "INSERT INTO puzzle_pool_files (location, challenge_id) VALUES ('../CANARY', :c)",
        c=pool)
    return "../CANARY", b"must stay"


def another_variants_program(app, admin, pool):
    """The variant's row points at another variant's program."""
    location = location_of(app, pool, 2)
    with open(os.path.join(upload_folder(app), location), "rb") as f:
        return location, f.read()


CRAFTED = {"hidden_challenges_file": hidden_challenges_file,
           "unregistered_file": unregistered_file, "out_of_form": out_of_form,
           "another_variants_program": another_variants_program}


def edited(app, how: str) -> None:
    """The rows edited by CTFd's import (which empties its cache), or by SQL
    behind CTFd's back after the storage's check has run."""
    if how == "imported":
        imported(app)


@pytest.mark.parametrize("how", ["imported", "by_sql"])
@pytest.mark.parametrize("crafted", CRAFTED)
def test_a_crafted_row_is_never_handed_out(app, admin, crafted, how):
    """Right after the import, before any other request, or after an edit by
    SQL: the status counts it, and the teams' first downloads never take
    it."""
    pool, variants = new_pool(admin, f"crafted {crafted}", 2)
    admin.api("GET", names.STATUS_ROUTE.format(challenge_id=pool))  # the storage checked
    location, content = CRAFTED[crafted](app, admin, pool)
    sql(app, "UPDATE puzzle_pool_variants SET location = :l WHERE challenge_id = :c AND "
             "number = 1", l=location, c=pool)
    edited(app, how)
    admin = logged_in(app, "admin", "admin-password")
    status = admin.api("GET", names.STATUS_ROUTE.format(challenge_id=pool))
    if how == "imported":  # by SQL: known at the next check, a minute later at most
        assert (status["unservable"], status["unservable_count"]) == ([1], 1), crafted
    team_of(admin, "first", ["first-1"])
    team_of(admin, "second", ["second-1"])
    got = [download(logged_in(app, name), pool) for name in ("first-1", "second-1")]
    assert [answer.status_code for answer in got] == [200, 503], crafted
    assert variants[got[0].get_data()]["id"] == 2 and content not in got[1].get_data()
    assert texts.exhausted_message(True) in text_of(got[1])


HELD = [(crafted, how) for crafted in CRAFTED for how in ("imported", "by_sql")
        # Only the storage's check (after an import, at a start, on the
        # admins' pages once a minute) tells another variant's program.
        if (crafted, how) != ("another_variants_program", "by_sql")]


@pytest.mark.parametrize("crafted, how", HELD)
def test_a_crafted_row_held_is_never_served(app, admin, crafted, how):
    """A team whose row now points elsewhere gets the plugin's page, and the
    give remedy gives it another variant."""
    pool, variants = new_pool(admin, f"held {crafted}", 3)
    team = team_of(admin, "holder", ["holder-1"])
    assert variants[download(logged_in(app, "holder-1"), pool).get_data()]["id"] == 1
    location, content = CRAFTED[crafted](app, admin, pool)
    sql(app, "UPDATE puzzle_pool_variants SET location = :l WHERE challenge_id = :c AND "
             "number = 1", l=location, c=pool)
    edited(app, how)
    holder = logged_in(app, "holder-1")
    answer = download(holder, pool)
    assert answer.status_code == 503 and texts.UNSERVABLE in text_of(answer), crafted
    admin = logged_in(app, "admin", "admin-password")
    page = text_of(admin.get(names.POOL_PAGE_ROUTE.format(challenge_id=pool)))
    assert "1 of them is held" in page and f"team #{team}" in page
    given = admin.form(names.GIVE_ROUTE.format(challenge_id=pool), {"account": team})
    assert given.status_code == 302
    served = download(holder, pool)
    assert served.status_code == 200 and variants[served.get_data()]["id"] == 2, crafted


def test_the_sweep_never_deletes_a_file_of_ctfd(app, admin):
    """A deleted pool's programs go; a ledger row naming a folder of CTFd's
    own files does not take that file with it."""
    standard = admin.api("POST", "/api/v1/challenges", json={
        "name": "standard", "category": "misc", "description": "x", "value": 1,
        "state": "visible", "type": "standard"})["id"]
    ctfd_location = ctfd_file(admin, standard, b"CTFd's own")
    pool, _ = new_pool(admin, "swept", 2)
    programs = [location_of(app, pool, number) for number in (1, 2)]
    # The ledger row of a program, pointed at CTFd's file's folder.
    sql(app, "UPDATE puzzle_pool_files SET location = :l WHERE location = :p",
        l=ctfd_location, p=programs[0])
    admin.api("DELETE", f"/api/v1/challenges/{pool}")
    folder = upload_folder(app)
    assert os.path.isfile(os.path.join(folder, ctfd_location))
    assert not os.path.exists(os.path.join(folder, programs[1]))


def test_the_ledger_deletes_only_what_this_server_stored(app, admin):
    """A ledger row of a pool that is gone, naming another file in the
    upload form (an edited backup's), deletes nothing when the pool whose
    variant named that file is deleted: no true seal of this server's key."""
    pool, _ = new_pool(admin, "sealed", 1)
    foreign = "fedcba9876543210fedcba9876543210/foreign.bin"
    os.makedirs(os.path.join(upload_folder(app), foreign.split("/")[0]))
    with open(os.path.join(upload_folder(app), foreign), "wb") as f:
        f.write(b"not the plugin's")
    sql(app, "INSERT INTO puzzle_pool_files (location, challenge_id, seal) VALUES "
             "(:l, 999999, :s)", l=foreign, s="0" * 64)
    sql(app, "UPDATE puzzle_pool_variants SET location = :l WHERE challenge_id = :c",
        l=foreign, c=pool)
    own = sql(app, "SELECT location FROM puzzle_pool_files WHERE challenge_id = :c", c=pool)[0][0]
    admin.api("DELETE", f"/api/v1/challenges/{pool}")
    assert os.path.isfile(os.path.join(upload_folder(app), foreign))
    assert not os.path.exists(os.path.join(upload_folder(app), own))
    assert sql(app, "SELECT COUNT(*) FROM puzzle_pool_files")[0][0] == 0


def test_a_program_deleted_behind_the_plugin_is_never_handed_out(app, admin):
    """A first download takes the next variant when the program of the one
    it took is gone since the storage's last check (on S3, where no download
    tells), and the status says so at once."""
    pool, variants = new_pool(admin, "gone", 3)
    first = team_of(admin, "first", ["first-1"])
    second = team_of(admin, "second", ["second-1"])
    assert variants[download(logged_in(app, "first-1"), pool).get_data()]["id"] == 1
    from CTFd.utils.uploads import get_uploader
    in_app(app, lambda: get_uploader().delete(location_of(app, pool, 2)))
    got = download(logged_in(app, "second-1"), pool)
    assert got.status_code == 200 and variants[got.get_data()]["id"] == 3
    status = admin.api("GET", names.STATUS_ROUTE.format(challenge_id=pool))
    assert status["unservable"] == [2] and held_by(app, pool) == {1: first, 3: second}


def test_the_ledger_of_an_older_version_is_sealed_at_the_upgrade(app, admin):
    """The ledger's rows there before the seal (1.1.x) are sealed by the
    revision that adds it, so that the programs of a pool deleted later still
    go."""
    from CTFd.plugins.puzzle_pool import schema
    pool, _ = new_pool(admin, "older", 2)
    programs = [location_of(app, pool, number) for number in (1, 2)]
    sql(app, "ALTER TABLE puzzle_pool_files DROP COLUMN seal")
    with app.app_context():
        schema.make_tables()
    assert sql(app, "SELECT COUNT(*) FROM puzzle_pool_files WHERE seal IS NULL")[0][0] == 0
    admin.api("DELETE", f"/api/v1/challenges/{pool}")
    assert [location for location in programs
            if os.path.exists(os.path.join(upload_folder(app), location))] == []

"""CTFd's backup of a pool, exported and imported into a fresh CTFd.

The plugin in a real CTFd from the kit, as tests/ctfd_pool.py starts it."""

import contextlib
import io
import json
import os
import re
import shutil
import time
import zipfile

import pytest

from tests.ctfd_kit import (Admin, Player, load_path, made_up_variant, requests, variant_path,
                            wait_for)
from tests.ctfd_pool import (Event, digest, new_pool, variant_of, holding, status_of, csv_rows,
                             racing, IMPORT_FILES_S)
from tools import handout


def backup_export_and_import(event: Event) -> list:
    """CTFd's backup of a used-up pool, exported and imported into a fresh
    CTFd (on MariaDB from SQLite, where CTFd imports into no SQLite; else on
    the same database): every program, assignment, waiting team and record
    is there; a larger pool then serves the waiting team, and new teams
    racing get free variants. The shared server is back afterwards."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "backed", 2)
    _, owned, _ = holding(kit, admin, challenge_id, variants, "backers", "bea")
    copier, _, _ = holding(kit, admin, challenge_id, variants, "backcopiers", "bill")
    copier.submit(challenge_id, owned["flag"])
    admin.team_with_members("backwaiters", ["will"])
    Player(kit.url, "will").download(challenge_id)
    before = (status_of(admin, challenge_id), csv_rows(admin))
    with exported_to_fresh(event, admin) as (backup, token):
        return imported(event, backup, token, challenge_id, before, variants) + \
            grown(event, token, challenge_id, owned)


@contextlib.contextmanager
def exported_to_fresh(event: Event, admin: Admin):
    """CTFd's backup of the module's server, and its admin's token, with the
    fresh CTFd started in its place; the shared server is back afterwards."""
    backup = admin.call("GET", "/admin/export")
    assert backup.status_code == 200, f"export answered {backup.status_code}"
    token = event.kit.token()
    event.kit.stop()
    try:
        event.fresh.start()
        yield backup.content, token
    finally:
        event.fresh.stop()
        event.kit.start()


@pytest.mark.servers("fresh")
def test_backup_export_and_import(event):
    assert backup_export_and_import(event) == []


# CTFd's import on MySQL and MariaDB KILLs the database's sleeping
# connections one by one, and fails where one ends between its list and its
# KILL; docs/operations.md tells organisers to import again, as the case does.
KILL_RACE = "Unknown thread id"


def import_page(importer: Player, restored: Admin) -> str:
    """CTFd's import status page as whichever admin the server knows now: its
    own until the backup's tables are in, the backup's after; nothing while
    it knows neither."""
    for ask in (lambda: importer.get("/admin/import"),
                lambda: restored.call("GET", "/admin/import")):
        try:
            page = ask()
        except requests.RequestException:
            continue
        if page.status_code == 200 and "Import Status" in page.text:
            return page.text
    return ""


def import_backup(importer: Player, restored: Admin, backup: bytes) -> str:
    """Imports a backup and waits for CTFd to say it ended, well or not: the
    status page at its end."""
    importer.post("/admin/import", data={"nonce": importer.nonce},
                  files={"backup": ("backup.zip", backup, "application/zip")})
    page = ""

    def ended() -> bool:
        nonlocal page
        page = import_page(importer, restored)
        return 'id="end-time"' in page or "Import Error" in page
    wait_for(ended, "the import")
    return page


def import_into(fresh, token: str, backup: bytes) -> tuple:
    """The backup imported into the fresh CTFd as its admin does it (again
    where CTFd's own race of MariaDB's connections failed it): CTFd's page at
    the end, and the backup's admin on the fresh server."""
    importer = Player(fresh.url, fresh.read("admin_user"), fresh.read("admin_password"))
    restored = Admin(fresh, token)
    page = import_backup(importer, restored, backup)
    if KILL_RACE in page:
        print(f"CTFd's import failed with {KILL_RACE!r} (its KILL of MariaDB's sleeping "
              "connections met one that had ended): importing again, as docs/operations.md says")
        page = import_backup(importer, restored, backup)
    return page, restored


def imported(event: Event, backup: bytes, token: str, challenge_id: int, before: tuple,
             variants: dict) -> list:
    kit, fresh = event.kit, event.fresh
    page, restored = import_into(fresh, token, backup)
    if "Import Error" in page:
        return ["the import failed: " + re.sub(r"\s+", " ", page)[:300]]
    for name in ("admin_user", "admin_password", "admin_email", "admin_token"):
        shutil.copy(os.path.join(kit.data, name), os.path.join(fresh.data, name))
    failures = []
    after = (status_of(restored, challenge_id), csv_rows(restored))
    if after != before:
        failures.append(f"the pool was {before}, is {after}")

    def missing() -> list:
        return [number for number in range(1, before[0]["variants"] + 1)
                if digest(restored.call("GET", variant_path(challenge_id, number)).content)
                not in variants]
    # CTFd writes the files after the tables, and may show the import done
    # while the last ones are still being written.
    deadline = time.monotonic() + IMPORT_FILES_S
    while missing() and time.monotonic() < deadline:
        time.sleep(1)
    return failures + [f"variant {number}: its program did not come back"
                       for number in missing()]


def grown(event: Event, token: str, challenge_id: int, owned: dict) -> list:
    """After the import, the pool loaded again with more variants."""
    fresh = event.fresh
    admin = Admin(fresh, token)
    before = status_of(admin, challenge_id)["assignments"]
    larger = [made_up_variant(n, f"flag{{backed{n}}}", file=handout.ARCHIVE) for n in range(1, 7)]
    admin.api("POST", load_path(challenge_id), json={"variants": larger})
    variants = {entry["sha256"]: entry for entry in larger}
    failures = []
    if variant_of(Player(fresh.url, "bea").download(challenge_id), variants) != owned:
        failures.append("the backers' variant changed")
    served = variant_of(Player(fresh.url, "will").download(challenge_id), variants)
    after = status_of(admin, challenge_id)
    if [row for row in after["assignments"]
            if row["account"]["name"] != "backwaiters"] != before:
        failures.append("loading a larger pool changed an assignment")
    if served["id"] <= 2 or after["waiting"]:
        failures.append(f"the waiting team got variant {served['id']}")
    return failures + racing([fresh], admin, challenge_id, variants, "new", 2)


FOREIGN = "fedcba9876543210fedcba9876543210/foreign.bin"


def edited_backup(backup: bytes, variants_of, hidden_location: str) -> bytes:
    """The export with its rows of the plugin edited as a hostile hand could:
    the held variant pointed at a hidden challenge's file of CTFd's own, a
    free one out of the upload form, another at a file nobody stored (added
    to the backup's uploads), and a ledger row of a pool that never was
    naming that file."""
    source, out = zipfile.ZipFile(io.BytesIO(backup)), io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for member in source.namelist():
            data = source.read(member)
            if member == "db/puzzle_pool_variants.json":
                table = json.loads(data)
                rows = {row["number"]: row for row in table["results"]
                        if row["challenge_id"] == variants_of}
                rows[1]["location"] = hidden_location
                rows[2]["location"] = "../../../../etc/passwd"
                rows[3]["location"] = FOREIGN
                data = json.dumps(table).encode()
            elif member == "db/puzzle_pool_files.json":
                table = json.loads(data)
                table["results"].append({"id": 999999, "location": FOREIGN,
                                         "challenge_id": 999999, "pending_since": None,
                                         "seal": None})
                table["count"] = len(table["results"])
                data = json.dumps(table).encode()
            target.writestr(member, data)
        target.writestr(f"uploads/{FOREIGN}", b"not the plugin's")
    return out.getvalue()


@pytest.mark.servers("fresh")
def test_an_edited_backup_serves_only_what_the_plugin_stored(event):
    """Imported, an edited backup's rows serve nothing the plugin did not
    store for the pool, before any other request: the holder of a changed
    variant gets the plugin's page, not a hidden challenge's file; no new
    team gets one; deleting the pool deletes no file that is not the
    plugin's."""
    kit, fresh, admin = event.kit, event.fresh, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "edited", 3)
    hidden = admin.api("POST", "/api/v1/challenges", json={
        "name": "hidden file", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": "standard"})["id"]
    hidden_location = requests.post(
        kit.url + "/api/v1/files", timeout=60, headers={"Authorization": f"Token {kit.token()}"},
        data={"challenge": hidden, "type": "challenge"},
        files={"file": ("secret.txt", b"the hidden challenge's file")}
    ).json()["data"][0]["location"]
    holding(kit, admin, challenge_id, variants, "keepers", "kim")
    with exported_to_fresh(event, admin) as (backup, token):
        page, restored = import_into(fresh, token,
                                     edited_backup(backup, challenge_id, hidden_location))
        assert "Import Error" not in page, re.sub(r"\s+", " ", page)[:300]
        failures = []
        kept = Player(fresh.url, "kim").download(challenge_id)
        if kept.status_code != 503 or b"hidden challenge" in kept.content:
            failures.append(f"the changed variant's holder got {kept.status_code}")
        restored.team_with_members("newcomers", ["nina"])
        new = Player(fresh.url, "nina").download(challenge_id)
        if new.status_code != 503 or b"hidden challenge" in new.content:
            failures.append(f"a new team got {new.status_code} {new.content[:60]!r}")
        status = status_of(restored, challenge_id)
        if status["unservable"] != [1, 2, 3] or status["unservable_held_count"] != 1:
            failures.append(f"the status says {status['unservable']}, "
                            f"{status['unservable_held_count']} held")
        restored.api("DELETE", f"/api/v1/challenges/{challenge_id}")
        left = fresh.stored()
        if FOREIGN not in left or hidden_location not in left:
            failures.append(f"the pool's delete took {[FOREIGN, hidden_location]} with it")
        assert failures == []

"""The programs in CTFd's storage: a refused write, a crafted location,
CTFd's reset and a restart lose or leave nothing.

The plugin in a real CTFd from the kit, as tests/ctfd_pool.py starts it."""

import os

from ctfd.puzzle_pool import names
from tests.ctfd_kit import Admin, Player, download_path, load_path, made_up_variant, variant_path
from tests.ctfd_pool import (Event, new_pool, variant_of, holding, status_of, uploads,
                             shared_records, stored_whole)


def test_refused_write_stores_nothing(event: Event) -> None:
    """An upload folder that refuses writes in the middle of a load: one clear
    refusal, nothing stored, and the same load works once it takes writes."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id = admin.api("POST", "/api/v1/challenges", json={
        "name": "refused write", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": names.TYPE})["id"]
    load = {"variants": [made_up_variant(n, f"flag{{refused{n}}}") for n in range(1, 4)]}
    uploads = os.path.join(kit.data, "uploads")
    before = stored_whole(kit)
    aside = uploads + ".aside"
    os.rename(uploads, aside)
    try:  # a file where the folder was: not even root may write under it
        with open(uploads, "w", encoding="utf-8"):
            pass
        refused = admin.call("POST", load_path(challenge_id), json=load)
    finally:
        os.remove(uploads)
        os.rename(aside, uploads)
    failures = []
    if refused.status_code != 503 or len(refused.text.strip().splitlines()) != 1 \
            or refused.json().get("success") is not False:
        failures.append(f"the refused write answered {refused.status_code} {refused.text!r}")
    if status_of(admin, challenge_id)["variants"]:
        failures.append("the refused load left variants")
    after = admin.call("POST", load_path(challenge_id), json=load)
    if after.status_code != 200:
        failures.append(f"the load afterwards answered {after.status_code} {after.text}")
    admin.api("DELETE", f"/api/v1/challenges/{challenge_id}")
    assert failures + [fault for fault in stored_whole(kit) if fault not in before] == []


def test_crafted_location_never_followed(event: Event) -> None:
    """A variant whose stored location leads out of the upload folder (as a
    crafted backup could hold) is never served or deleted, and the admin page
    names it."""
    kit, admin = event.kit, Admin(event.kit)
    crafted = admin.api("POST", "/api/v1/challenges", json={
        "name": "crafted", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": names.TYPE})["id"]
    admin.api("POST", load_path(crafted), json={"variants": [
        made_up_variant(1, "flag{crafted1}"), made_up_variant(2, "flag{crafted2}")]})
    canary = os.path.join(kit.data, "CANARY")
    with open(canary, "w", encoding="utf-8") as f:
        f.write("must stay")
    # A crafted backup holds the location in both of the plugin's tables.
    location = kit.sql(f"SELECT location FROM puzzle_pool_variants "
                       f"WHERE challenge_id = {crafted} AND number = 1")[0][0]
    for table in ("puzzle_pool_variants", "puzzle_pool_files"):
        kit.sql(f"UPDATE {table} SET location = '../CANARY' WHERE location = '{location}'")
    failures = []
    if status_of(admin, crafted)["unservable"] != [1]:
        failures.append(f"the status names {status_of(admin, crafted)['unservable']}")
    if "puzzle-pool-unservable" not in admin.call("GET", names.ADMIN).text:
        failures.append("the admin page does not name the row")
    served = admin.call("GET", variant_path(crafted, 1))
    if served.status_code == 200:
        failures.append("the location was served")
    stored = uploads(kit)
    admin.api("DELETE", f"/api/v1/challenges/{crafted}")
    if not os.path.exists(canary):
        failures.append("deleting the challenge deleted the file its location led to")
    if uploads(kit) != stored - 1:
        failures.append(f"the good variant's program is not the one deleted: "
                        f"{stored} files, then {uploads(kit)}")
    # The program whose rows were pointed away is no longer the plugin's to
    # delete: the case removes what it left, for the cases after it.
    orphan = os.path.join(kit.data, "uploads", location)
    os.remove(orphan)
    os.rmdir(os.path.dirname(orphan))
    assert failures == []


def test_deleted_pool_leaves_no_row_or_program(event: Event) -> None:
    """Deleting a pool's challenge deletes its variants, shared flags,
    waiting list and programs, and nothing of another pool."""
    kit, admin = event.kit, Admin(event.kit)
    kept, _ = new_pool(admin, "kept", 1)
    challenge_id, variants = new_pool(admin, "deleted", 1)
    _, held, _ = holding(kit, admin, challenge_id, variants, "deleting", "dina")
    admin.team_with_members("late", ["lou"])
    lou = Player(kit.url, "lou")
    lou.get(download_path(challenge_id))  # the pool is used up: lou's team waits
    lou.submit(challenge_id, held["flag"])  # and shares dina's flag
    before, faults = status_of(admin, challenge_id), stored_whole(kit)
    programs = uploads(kit)
    admin.api("DELETE", f"/api/v1/challenges/{challenge_id}")
    left = {table: int(kit.sql(f"SELECT COUNT(*) FROM {table} WHERE challenge_id = {challenge_id}")
            [0][0]) for table in ("puzzle_pool_variants", "puzzle_pool_shared_flags",
                                 "puzzle_pool_waiting")}
    assert (len(before["waiting"]), before["shared"]) == (1, 1), before
    assert left == dict.fromkeys(left, 0)
    assert uploads(kit) == programs - 1
    assert status_of(admin, kept)["variants"] == 1
    assert [fault for fault in stored_whole(kit) if fault not in faults] == []


def test_ctfd_reset_leaves_no_program(event: Event) -> None:
    """CTFd's reset of the challenges deletes them without the plugin: no
    program stays stored. (It clears every pool.)"""
    kit = event.kit
    new_pool(Admin(kit), "reset", 2)
    admin = Player(kit.url, kit.read("admin_user"), kit.read("admin_password"))
    admin.form("/admin/reset", {"challenges": "y"})
    left = uploads(kit)
    assert not left, f"{left} program(s) left in the upload folder"


def test_restart_keeps_assignments_and_records(event: Event) -> None:
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "lasting", 2)
    _, owned, _ = holding(kit, admin, challenge_id, variants, "lasting", "lara")
    copier, _, _ = holding(kit, admin, challenge_id, variants, "copycats", "carla")
    copier.submit(challenge_id, owned["flag"])
    records = shared_records(admin, challenge_id)
    kit.stop()
    kit.start()
    failures = []
    again = variant_of(Player(kit.url, "lara").get(download_path(challenge_id)), variants)
    if again != owned:
        failures.append("the variant changed over the restart")
    if shared_records(Admin(kit), challenge_id) != records or not records:
        failures.append(f"the shared-flag records went from {records} to "
                        f"{shared_records(Admin(kit), challenge_id)}")
    assert failures == []

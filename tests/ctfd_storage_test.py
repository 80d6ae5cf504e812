"""The programs in CTFd's storage (the upload folder or S3): a storage
down, a crafted location, CTFd's own files, a deleted pool, a program gone
behind CTFd's back, CTFd's reset and a restart lose or leave nothing, and
hand out nothing broken.

The plugin in a real CTFd from the kit, as tests/ctfd_pool.py starts it."""

import os

from ctfd.puzzle_pool import names
from tests.ctfd_kit import Admin, Kit, Player, load_path, made_up_variant, variant_path
from tests.ctfd_pool import (Event, new_pool, new_standard, variant_of, holding, status_of,
                             locations_of, uploads, shared_records, stored_whole)
from tools import handout


def test_storage_refusing_a_load_stores_nothing(event: Event) -> None:
    """A file storage that cannot be reached during a load (the S3 store
    down, the upload folder's mount lost): one clear refusal, nothing stored,
    and the same load works once it is back."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id = admin.api("POST", "/api/v1/challenges", json={
        "name": "refused write", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": names.TYPE})["id"]
    load = {"variants": [made_up_variant(n, f"flag{{refused{n}}}") for n in range(1, 4)]}
    before = stored_whole(kit)
    with kit.storage_down():
        refused = admin.call("POST", load_path(challenge_id), json=load)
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
    names it once the storage is checked (at a start here)."""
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
    location = locations_of(kit, crafted)[1]
    for table in ("puzzle_pool_variants", "puzzle_pool_files"):
        kit.sql(f"UPDATE {table} SET location = '../CANARY' WHERE location = '{location}'")
    kit.stop()  # rows changed behind CTFd's back: the next start checks them
    kit.start()
    admin = Admin(kit)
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
    kit.remove(location)
    assert failures == []


def test_variant_pointed_at_another_program_is_unservable(event: Event) -> None:
    """A row that a crafted backup points at another variant's program (the
    program is there, but not its sha256) is named unservable at the next
    start and never handed out; the variant whose program it is stays."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, _ = new_pool(admin, "pointed", 3)
    location_of = locations_of(kit, challenge_id)
    kit.sql(f"UPDATE puzzle_pool_variants SET location = '{location_of[1]}' "
            f"WHERE challenge_id = {challenge_id} AND number = 2")
    kit.stop()
    kit.start()
    status = status_of(Admin(kit), challenge_id)
    # What the crafted row left behind goes with the case.
    kit.remove(location_of[2])
    kit.sql(f"DELETE FROM puzzle_pool_files WHERE location = '{location_of[2]}'")
    assert (status["unservable"], status["free"]) == ([2], 2)


def ctfd_file(kit: Kit, admin: Admin, name: str) -> str:
    """A file of CTFd's own, of a standard challenge, as CTFd stores one: its
    location."""
    standard = new_standard(admin, name)
    location = f"{os.urandom(16).hex()}/{name}.txt"
    kit.put(location, b"CTFd's own file")
    kit.sql(f"INSERT INTO files (type, location, challenge_id) "
            f"VALUES ('challenge', '{location}', {standard})")
    return location


def test_ctfd_files_never_deleted(event: Event) -> None:
    """Rows of the plugin's ledger that name CTFd's own files (a crafted or
    half-imported backup), or programs no variant names and no pool claims
    (an older version's), are never deleted: not on deleting a pool, not at
    a start."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, _ = new_pool(admin, "beside files", 1)
    named_by_pool, named_alone = ctfd_file(kit, admin, "notes"), ctfd_file(kit, admin, "rules")
    unclaimed = f"{os.urandom(16).hex()}/{handout.ARCHIVE}"
    kit.put(unclaimed, b"a program of an older version")
    kit.sql(f"INSERT INTO puzzle_pool_files (location, challenge_id) VALUES "
            f"('{named_by_pool}', {challenge_id}), ('{named_alone}', NULL), "
            f"('{unclaimed}', NULL)")
    try:
        admin.api("DELETE", f"/api/v1/challenges/{challenge_id}")
        kit.stop()
        kit.start()
        kept = kit.stored()
        assert [location for location in (named_by_pool, named_alone, unclaimed)
                if location not in kept] == [], "deleted by the plugin"
    finally:  # whatever happened, nothing of this case left for the others
        if unclaimed in kit.stored():
            kit.remove(unclaimed)
        kit.sql(f"DELETE FROM puzzle_pool_files WHERE location IN ('{named_by_pool}', "
                f"'{named_alone}', '{unclaimed}')")


def test_pool_deleted_while_storage_down(event: Event) -> None:
    """A pool deleted while the storage cannot be reached keeps its
    programs in the ledger, named on the admin's overview, and they go once
    the storage is back and CTFd starts again."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, _ = new_pool(admin, "deleted while down", 2)
    programs = set(locations_of(kit, challenge_id).values())
    # Read while the storage is still down: once it is back, any start (a
    # worker booting late) may sweep them, as it should.
    with kit.storage_down():
        admin.api("DELETE", f"/api/v1/challenges/{challenge_id}")
        ledger = {row[0] for row in kit.sql("SELECT location FROM puzzle_pool_files")}
        overview = admin.call("GET", names.ADMIN).text
    kit.stop()
    kit.start()
    assert programs <= ledger, "the ledger forgot programs the storage still holds"
    assert "puzzle-pool-undeleted" in overview
    assert programs.isdisjoint(kit.stored())
    assert programs.isdisjoint(row[0] for row in kit.sql(
        "SELECT location FROM puzzle_pool_files"))
    assert "puzzle-pool-undeleted" not in Admin(kit).call("GET", names.ADMIN).text


def test_missing_program_never_handed_out(event: Event) -> None:
    """Programs gone from the storage behind CTFd's back: a start names their
    variants unservable, none is handed out, and the team holding one gets
    the plugin's 503 page; put back, they serve again after a start."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "missing", 3)
    _, held, _ = holding(kit, admin, challenge_id, variants, "missing held", "mia")
    location_of = locations_of(kit, challenge_id)
    free = min(number for number in location_of if number != held["id"])
    gone = {held["id"], free}
    contents = {number: admin.call("GET", variant_path(challenge_id, number)).content
                for number in gone}
    for number in gone:
        kit.remove(location_of[number])
    kit.stop()
    kit.start()
    admin = Admin(kit)
    status = status_of(admin, challenge_id)
    failures = []
    if sorted(status["unservable"]) != sorted(gone) or status["free"] != 1:
        failures.append(f"unservable {status['unservable']}, free {status['free']}")
    answer = Player(kit.url, "mia").download(challenge_id)
    if answer.status_code != 503 or "cannot be served" not in answer.text:
        failures.append(f"the holder's download answered {answer.status_code}")
    _, newcomer, _ = holding(kit, admin, challenge_id, variants, "missing new", "milo")
    if newcomer["id"] in gone:
        failures.append(f"variant {newcomer['id']}, whose program is missing, was handed out")
    for number, content in contents.items():
        kit.put(location_of[number], content)
    kit.stop()
    kit.start()
    admin = Admin(kit)
    if status_of(admin, challenge_id)["unservable"]:
        failures.append("the programs put back stay unservable")
    if variant_of(Player(kit.url, "mia").download(challenge_id), variants) != held:
        failures.append("the holder's program put back is not served")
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
    lou.download(challenge_id)  # the pool is used up: lou's team waits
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


def test_pool_made_standard_then_deleted_leaves_no_program(event: Event) -> None:
    """A pool whose type an admin changed is deleted by CTFd without the
    plugin: its programs go right after."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, _ = new_pool(admin, "made standard", 2)
    programs = set(locations_of(kit, challenge_id).values())
    admin.api("PATCH", f"/api/v1/challenges/{challenge_id}", json={"type": "standard"})
    admin.api("DELETE", f"/api/v1/challenges/{challenge_id}")
    assert programs.isdisjoint(kit.stored())


def test_ctfd_reset_leaves_no_program(event: Event) -> None:
    """CTFd's reset of the challenges deletes them without the plugin: no
    program stays stored. (It clears every pool.)"""
    kit = event.kit
    challenge_id, _ = new_pool(Admin(kit), "reset", 2)
    programs = set(locations_of(kit, challenge_id).values())
    admin = Player(kit.url, kit.read("admin_user"), kit.read("admin_password"))
    admin.form("/admin/reset", {"challenges": "y"})
    left = programs & set(kit.stored())
    assert not left, f"the reset pool's programs left in CTFd's storage: {sorted(left)}"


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
    again = variant_of(Player(kit.url, "lara").download(challenge_id), variants)
    if again != owned:
        failures.append("the variant changed over the restart")
    if shared_records(Admin(kit), challenge_id) != records or not records:
        failures.append(f"the shared-flag records went from {records} to "
                        f"{shared_records(Admin(kit), challenge_id)}")
    assert failures == []

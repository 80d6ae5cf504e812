#!/usr/bin/env python3
"""The puzzle_pool plugin in a real CTFd (the kit in ../shared/ctfd) on SQLite,
or on MariaDB or PostgreSQL with Redis, with several worker processes, used
over HTTP as players and admins do. Every server is started on 127.0.0.1 with
its data in the work folder, and stopped at the end whatever happens.

- Four workers loading the newly added plugin at once, three times over.
- Many teams download at the same moment, twice each: one variant each.
- Three teams download and solve with their own flag; one submits another's:
  incorrect, and recorded for the admins (API, page and CSV).
- Every download has the hand-out's file name; a HEAD request takes none.
- No way to another team's variant; CTFd's own rules for seeing and
  attempting a challenge (a table); a member moved to another team plays for
  it from the next request; a player making and disbanding teams takes no
  more than the plugin's limit of variants; records name a renamed team by
  its id and name now; flags exact whatever the collation; names that a
  spreadsheet would run, made safe in the CSV; a deleted team's variant and
  records stay its own; a table of bad requests, none stored; submissions
  that are not text are wrong, never a server error.
- A used-up pool, then CTFd's backup exported and imported into a fresh
  CTFd (MariaDB from SQLite, else the same database): every program,
  assignment, waiting team and record is there;
  a larger pool serves the waiting team, new teams racing get free variants.
- After a restart everything is still there; a downloaded variant accepts
  its own flag under Wine.
- CTFd's reset of the challenges leaves no program stored; a crafted
  location that leads out of the upload folder is never served or deleted.

Where there is no kit, the test is skipped with one line that says what to
provide.

    python3 -m tests.ctfd_test --kit DIR --plugin DIR --work DIR --answer ANSWER_JSON
        --build BUILD_DIR --database sqlite|mariadb|postgres
"""

import argparse
import base64
import collections
import csv
import hashlib
import io
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import traceback
import zipfile

from check import answer_data
from tests.ctfd_kit import Admin, Kit, Player, have_kit, requests, wait_for, without_kit
from tests.support import plugin_constant, report, tool
from tools import challenge, handout, pool

TIMEOUT_S = 120
WORKERS = 4
RELOAD_ROUNDS = 3
RACING_TEAMS = 8
STORY_TEAMS = ("alpha", "beta", "gamma")
LEFT_TEAMS_LIMIT = plugin_constant("LEFT_TEAMS_LIMIT")
PER_PAGE = plugin_constant("PER_PAGE")
# The racers, the story's teams, the team that types capitals, the deleted
# team and its heir, the moved member's two teams, the teams a drainer made,
# and one more team that takes the last variant, so that the latecomer finds
# none.
FIRST_POOL = RACING_TEAMS + len(STORY_TEAMS) + 1 + 2 + 2 + LEFT_TEAMS_LIMIT + 1
LARGER_POOL = FIRST_POOL + 5
TABLES = ("puzzle_pool_waiting", "puzzle_pool_shared_flags", "puzzle_pool_variants",
          "puzzle_pool_files")
PLUGIN_API = "/admin/puzzle_pool/api"


def make_pool(args, root: str, out: str, count: int) -> dict:
    subprocess.run(tool("make_pool") + ["--count", str(count), "--out", out,
                    "--build", args.build, "--root", root], check=True, stdout=subprocess.DEVNULL,
                   timeout=TIMEOUT_S)
    manifest = pool.read_manifest(os.path.join(out, pool.MANIFEST))
    return {entry["sha256"]: entry for entry in manifest["variants"]}


def load_pool(args, kit: Kit, folder: str, token: str = "") -> int:
    result = subprocess.run(tool("load_pool") + ["--url", kit.url,
                             os.path.join(folder, pool.MANIFEST)],
                            env=dict(os.environ, CTFD_TOKEN=token or kit.token()),
                            stdout=subprocess.PIPE, check=True, timeout=TIMEOUT_S)
    print(result.stdout.decode().strip())
    return int(re.match(rb"challenge (\d+)", result.stdout)[1])


def digest(content: bytes) -> str:
    return hashlib.sha256(content).hexdigest()


def variant_of(response: requests.Response, variants: dict) -> dict:
    assert response.status_code == 200, f"download answered {response.status_code}"
    return variants[digest(response.content)]


def link_of(challenge_id: int) -> str:
    return f"/plugins/puzzle_pool/download/{challenge_id}"


def status_of(admin: Admin, challenge_id: int) -> dict:
    return admin.api("GET", f"{PLUGIN_API}/{challenge_id}")


def uploads(kit: Kit) -> int:
    return sum(len(files) for _, _, files in os.walk(os.path.join(kit.data, "uploads")))


def several_workers_load_the_new_plugin(servers: list) -> list:
    """The plugin's tables gone, as on a CTFd that never ran it: a reload of
    every app server starts all their workers at once, each loading the
    plugin."""
    kit = servers[0]
    failures = []
    # No worker still booting behind the test's back: one that read the
    # revision before the tables go would write it back after.
    for server in servers:
        wait_for(lambda: settled(server), f"{server.url}'s first workers")
    for round_number in range(RELOAD_ROUNDS):
        kit.sql(*[f"DROP TABLE {table}" for table in TABLES],
                f"DELETE FROM config WHERE {kit.quoted('key')} = 'puzzle_pool_alembic_version'")
        logged = [len(server.log()) for server in servers]
        for server in servers:
            os.kill(server.pid(), signal.SIGHUP)
        wait_for(lambda: tables_made(kit), "the plugin's tables")
        for server, since in zip(servers, logged):
            failures += [f"round {round_number}, {server.url}: {sign}"
                         for sign in booted_badly(server, since)]
            try:
                answers = {Admin(server, kit.token()).call(
                    "GET", f"{PLUGIN_API}/shared").status_code for _ in range(2 * WORKERS)}
            except requests.RequestException:
                answers = {"no answer"}
            if answers != {200}:
                failures.append(f"round {round_number}, {server.url}: answered {answers}")
        revisions = kit.sql(f"SELECT COUNT(*) FROM config WHERE {kit.quoted('key')} = "
                            "'puzzle_pool_alembic_version'")
        if kit.database != "sqlite" and revisions != [("1",)]:  # SQLite stores none
            failures.append(f"round {round_number}: the revision is stored {revisions} times")
        if failures:
            break
    return failures


BOOT_FAILURES = ("Exception in worker process", "Worker failed to boot")
PLUGIN_LOADED = "Loaded module, <module 'CTFd.plugins.puzzle_pool'"


def settled(server: Kit, since: int = -1) -> bool:
    """Whether every worker that a server has booted since a point of its log
    (by default its first boot) has loaded the plugin, or one has failed."""
    log = server.log()
    booted = log[since if since >= 0 else log.find("Booting worker"):]
    return booted.count("Booting worker") <= booted.count(PLUGIN_LOADED) or \
        any(sign in booted for sign in BOOT_FAILURES)


def booted_badly(server: Kit, since: int) -> list:
    """Signs in a server's log, once its new workers have settled, that one
    failed to boot."""
    wait_for(lambda: settled(server, since), f"{server.url}'s workers")
    booted = server.log()[since:]
    return [sign for sign in BOOT_FAILURES if sign in booted]


def tables_made(kit: Kit) -> bool:
    try:
        kit.sql(*[f"SELECT COUNT(*) FROM {table}" for table in TABLES])
        return True
    except (sqlite3.Error, subprocess.CalledProcessError):
        return False


def racing(servers: list, admin: Admin, challenge_id: int, variants: dict, prefix: str,
           count: int) -> list:
    """Every team asks twice at the same moment, once of each app server
    where there are two; the last one is reloaded in the middle of it."""
    players = []
    for number in range(count):
        admin.team_with_members(f"{prefix}{number}", [f"{prefix}{number}"])
        players.append(Player(servers[0].url, f"{prefix}{number}"))
    reloaded = servers[-1] if len(servers) > 1 else None
    start = threading.Barrier(2 * count + 1)
    got = {}
    refused = []

    def fetch(player, slot):
        url = servers[slot[1] % len(servers)].url + link_of(challenge_id)
        start.wait()
        for _ in range(3):  # as a player tries again after an error
            try:
                got[slot] = player.session.get(url, timeout=TIMEOUT_S, allow_redirects=False)
                if got[slot].status_code < 500:
                    return
                refused.append(got[slot].status_code)
            except requests.RequestException as error:
                refused.append(type(error).__name__)
            time.sleep(1)

    def reload():
        start.wait()
        if reloaded is not None:
            time.sleep(0.05)
            os.kill(reloaded.pid(), signal.SIGHUP)
    logged = len(reloaded.log()) if reloaded else 0
    threads = [threading.Thread(target=fetch, args=(player, (number, twice)))
               for number, player in enumerate(players) for twice in range(2)]
    threads.append(threading.Thread(target=reload))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(TIMEOUT_S)
    failures = []
    if reloaded:
        failures += [f"the reloaded server: {sign}" for sign in booted_badly(reloaded, logged)]
    if refused:
        print(f"{prefix}: answers tried again: {refused}")
    held = {}
    for number in range(count):
        first, second = (variant_of(got[(number, twice)], variants) for twice in range(2))
        if first != second:
            failures.append(f"{prefix}{number} got variants {first['id']} and {second['id']}")
        held[f"{prefix}{number}"] = first["id"]
    if len(set(held.values())) != count:
        failures.append(f"one variant went to two teams: {held}")
    assigned = {row["account"]["name_then"]: row["variant"]
                for row in status_of(admin, challenge_id)["assignments"]}
    if {team: assigned.get(team) for team in held} != held:
        failures.append(f"the admins see {assigned}")
    return failures


def shared_records(admin: Admin) -> list:
    """Oldest first, by the names of the time."""
    return [(r["submitted_by"]["name_then"], r["user"]["name_then"], r["owner"]["name_then"],
             r["variant"]) for r in reversed(admin.api("GET", f"{PLUGIN_API}/shared"))]


def csv_rows(admin: Admin) -> list:
    return list(csv.DictReader(io.StringIO(admin.call("GET", "/admin/puzzle_pool/shared.csv")
                                           .text)))


# CTFd's rules for a download: (case, settings, challenge fields, who, status).
# alice's team holds a variant; newcomer's team holds none; loner has no team.
LATER = 4_000_000_000
EARLIER = 1_000_000_000
RULES = [
    ("running_own", {}, {}, "alice", 200),
    ("paused_own", {"paused": True}, {}, "alice", 200),
    ("paused_new", {"paused": True}, {}, "newcomer", 403),
    ("not_started", {"start": LATER}, {}, "alice", 403),
    ("ended", {"end": EARLIER}, {}, "alice", 403),
    ("view_after_ctf_own", {"end": EARLIER, "view_after_ctf": True}, {}, "alice", 200),
    ("view_after_ctf_new", {"end": EARLIER, "view_after_ctf": True}, {}, "newcomer", 403),
    ("unverified_email", {"verify_emails": True}, {}, "newcomer", 302),
    ("no_team", {}, {}, "loner", 302),
    ("hidden", {}, {"state": "hidden"}, "alice", 404),
    ("locked", {}, {"state": "locked"}, "alice", 403),
    ("prerequisite_unsolved", {}, {"requirements": "unsolved"}, "alice", 403),
    ("prerequisite_deleted", {}, {"requirements": "deleted"}, "alice", 200),
]
DEFAULTS = {"paused": False, "start": None, "end": None, "view_after_ctf": False,
            "verify_emails": False}


def ctfd_rules(kit: Kit, admin: Admin, challenge_id: int, players: dict, own: dict) -> list:
    admin.team_with_members("newcomers", ["newcomer"])
    admin.user("loner")
    players.update(newcomer=Player(kit.url, "newcomer"), loner=Player(kit.url, "loner"))
    unsolved = admin.api("POST", "/api/v1/challenges", json={
        "name": "first", "category": "misc", "description": "x", "value": 1,
        "state": "visible", "type": "standard"})["id"]
    deleted = admin.api("POST", "/api/v1/challenges", json={
        "name": "gone", "category": "misc", "description": "x", "value": 1,
        "state": "visible", "type": "standard"})["id"]
    admin.api("DELETE", f"/api/v1/challenges/{deleted}")
    prerequisites = {"unsolved": unsolved, "deleted": deleted}
    records = len(shared_records(admin))
    failures = []
    for case, settings, fields, who, expected in RULES:
        admin.configure(**dict(DEFAULTS, **settings))
        if "requirements" in fields:
            fields = {"requirements": {"prerequisites": [prerequisites[fields["requirements"]]]}}
        admin.api("PATCH", f"/api/v1/challenges/{challenge_id}",
                  json=dict({"state": "visible", "requirements": {"prerequisites": []}}, **fields))
        answer = players[who].get(link_of(challenge_id))
        if answer.status_code != expected:
            failures.append(f"{case}: {who}'s download answered {answer.status_code}, "
                            f"expected {expected}")
        if case == "view_after_ctf_own":  # a wrong answer after the end leaves no record
            players["bob"].submit(challenge_id, own["alpha"]["flag"])
    admin.configure(**DEFAULTS)
    admin.api("PATCH", f"/api/v1/challenges/{challenge_id}",
              json={"state": "visible", "requirements": {"prerequisites": []}})
    if len(shared_records(admin)) != records:
        failures.append("a shared flag was recorded after the end")
    held = {row["account"]["name_then"] for row in status_of(admin, challenge_id)["assignments"]}
    if "newcomers" in held:
        failures.append("the newcomers got a variant while refused")
    return failures


def exact_flags(kit: Kit, admin: Admin, challenge_id: int, variants: dict) -> list:
    """A team's own flag in capitals is wrong, and no shared flag; two flags
    that differ in case alone are two flags."""
    admin.team_with_members("capitals", ["carl"])
    carl = Player(kit.url, "carl")
    flag = variant_of(carl.get(link_of(challenge_id)), variants)["flag"]
    records = len(shared_records(admin))
    verdicts = [carl.submit(challenge_id, flag.upper()), carl.submit(challenge_id, flag)]
    failures = []
    if verdicts != ["incorrect", "correct"] or len(shared_records(admin)) != records:
        failures.append(f"its own flag in capitals, then as it is: {verdicts}, "
                        f"{len(shared_records(admin)) - records} record(s)")
    second = admin.api("POST", "/api/v1/challenges", json={
        "name": "case", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": "puzzle_pool"})["id"]
    loaded = admin.call("POST", f"{PLUGIN_API}/{second}/variants", json={"variants": [
        fake_variant(1, "flag{Aa}"), fake_variant(2, "flag{aA}")]})
    if loaded.status_code != 200:
        failures.append(f"two flags that differ in case: {loaded.status_code} {loaded.text}")
    return failures


def fake_variant(number: int, flag: str, size: int = 64, **fields) -> dict:
    data = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
    return dict({"id": number, "flag": flag, "file": f"v{number}.zip", "sha256": digest(data),
                 "zip": base64.b64encode(data).decode()}, **fields)


def bad_requests(args, kit: Kit, admin: Admin, challenge_id: int, own: dict,
                 standard_id: int) -> list:
    """Each refused in one line, and none leaves anything stored."""
    path = f"{PLUGIN_API}/{challenge_id}/variants"
    loaded = own["alpha"]
    with open(os.path.join(args.work, "pool", loaded["file"]), "rb") as f:
        loaded_zip = base64.b64encode(f.read()).decode()
    good = fake_variant(9000, "flag{fresh}")
    cases = [
        ("a_list", path, [good], 400),
        ("a_string", path, "variants", 400),
        ("not_json", path, b"\xff{", 400),
        ("no_variants", path, {}, 400),
        ("empty", path, {"variants": []}, 400),
        ("entry_not_object", path, {"variants": [good, 5]}, 400),
        ("id_missing", path, {"variants": [{k: v for k, v in good.items() if k != "id"}]}, 400),
        ("id_2_to_63", path, {"variants": [dict(good, id=2**63)]}, 400),
        ("id_true", path, {"variants": [dict(good, id=True)]}, 400),
        ("id_zero", path, {"variants": [dict(good, id=0)]}, 400),
        ("zip_not_ascii", path, {"variants": [dict(good, zip="é" * 8)]}, 400),
        ("zip_not_base64", path, {"variants": [dict(good, zip="@@@@")]}, 400),
        ("zip_other_sha256", path, {"variants": [dict(good, sha256="0" * 64)]}, 400),
        ("flag_trailing_blank", path, {"variants": [dict(good, flag="flag{x} ")]}, 400),
        ("flag_not_ascii", path, {"variants": [dict(good, flag="flag{é}")]}, 400),
        ("flag_129_long", path, {"variants": [dict(good, flag="f" * 129)]}, 400),
        ("file_crlf", path, {"variants": [dict(good, file="a\r\nb.zip")]}, 400),
        ("file_path", path, {"variants": [dict(good, file="../a.zip")]}, 400),
        ("file_empty", path, {"variants": [dict(good, file="")]}, 400),
        ("file_129_long", path, {"variants": [dict(good, file="f" * 129)]}, 400),
        ("flag_twice", path, {"variants": [good, dict(fake_variant(9001, "flag{fresh}"))]}, 400),
        ("id_twice", path, {"variants": [good, fake_variant(9000, "flag{other}")]}, 400),
        ("reload_differs", path, {"variants": [good, fake_variant(loaded["id"], "flag{x}")]},
         409),
        ("flag_loaded_under_other_id", path, {"variants": [good, fake_variant(
            9002, loaded["flag"])]}, 409),
        ("reload_under_other_file_name", path, {"variants": [dict(
            loaded, file="other.zip", zip=loaded_zip)]}, 409),
        ("nested_100000_deep", path, b"[" * 100_000 + b"]" * 100_000, 400),
        ("into_a_standard_challenge", f"{PLUGIN_API}/{standard_id}/variants",
         {"variants": [good]}, 404),
        ("no_such_challenge", f"{PLUGIN_API}/{2**31 - 1}/variants", {"variants": [good]}, 404),
        ("challenge_id_2_to_63", f"{PLUGIN_API}/{2**63}/variants", {"variants": [good]}, 404),
    ]
    before = (status_of(admin, challenge_id)["variants"], uploads(kit))
    failures = []
    for case, target, body, expected in cases:
        if isinstance(body, bytes):
            answer = admin.call("POST", target, data=body)
        else:
            answer = admin.call("POST", target, json=body)
        errors = answer.json().get("errors", []) if answer.headers.get(
            "Content-Type", "").startswith("application/json") else None
        if answer.status_code != expected:
            failures.append(f"{case}: answered {answer.status_code}, expected {expected}")
        elif "2_to_63" in case:  # no route of the plugin's takes such an id
            continue
        elif errors is None or len(errors) != 1 or "\n" in errors[0]:
            failures.append(f"{case}: not one line of JSON: {errors}")
    for case, target in (("download_id_2_to_63", link_of(2**63)),
                         ("variant_2_to_63", f"/admin/puzzle_pool/{challenge_id}/variant/{2**63}")):
        if admin.call("GET", target).status_code != 404:
            failures.append(f"{case}: not 404")
    after = (status_of(admin, challenge_id)["variants"], uploads(kit))
    if after != before:
        failures.append(f"variants and stored files went from {before} to {after}")
    return failures


# Submissions that are not text, to a pool challenge: (case, body fields, who).
# alice's team has solved it, typist's has not.
NOT_TEXT = [
    ("number", {"submission": 5}, "typist"),
    ("null", {"submission": None}, "typist"),
    ("list", {"submission": ["flag{x}"]}, "typist"),
    ("object", {"submission": {"flag": 1}}, "typist"),
    ("missing", {}, "typist"),
    ("number_after_solving", {"submission": 5}, "alice"),
]


def submissions_not_text(kit: Kit, admin: Admin, challenge_id: int, players: dict) -> list:
    """Each is wrong, or already solved, never a server error."""
    admin.team_with_members("typists", ["typist"])
    players["typist"] = Player(kit.url, "typist")
    failures = []
    for case, fields, who in NOT_TEXT:
        answer = players[who].post("/api/v1/challenges/attempt",
                                   json=dict({"challenge_id": challenge_id}, **fields))
        verdict = answer.json()["data"]["status"] if answer.status_code == 200 else None
        if verdict not in ("incorrect", "already_solved"):
            failures.append(f"{case}: answered {answer.status_code} {answer.text[:80]!r}")
    return failures


def hostile_names(kit: Kit, admin: Admin, challenge_id: int, own: dict) -> list:
    """Names a spreadsheet would run as formulas, in the CSV."""
    team, user = "=1+1", "'@SUM(A1)"
    admin.team_with_members(team, [user])
    Player(kit.url, user).submit(challenge_id, own["alpha"]["flag"])
    failures = []
    rows = csv_rows(admin)
    for row in rows:
        for field, value in row.items():
            if value.startswith(("=", "+", "-", "@", "\t", "\r")):
                failures.append(f"the CSV's {field} starts a formula: {value!r}")
    names = [(row["submitted_by_name_then"], row["user_name_then"]) for row in rows]
    if ("'" + team, "'" + user) not in names:
        failures.append(f"the CSV holds {names}")
    return failures


def deleted_account(kit: Kit, admin: Admin, challenge_id: int, variants: dict,
                    own: dict) -> list:
    """A deleted team keeps its variant and its records; a team made after it
    (with the same id, where the database reuses ids) gets another variant."""
    doomed = admin.team_with_members("doomed", ["dan"])
    dan = Player(kit.url, "dan")
    held = variant_of(dan.get(link_of(challenge_id)), variants)
    dan.submit(challenge_id, own["alpha"]["flag"])
    admin.api("DELETE", f"/api/v1/teams/{doomed['id']}")
    heir = admin.team_with_members("heir", ["hank"])
    print(f"deleted team {doomed['id']}, then made team {heir['id']}")
    got = variant_of(Player(kit.url, "hank").get(link_of(challenge_id)), variants)
    failures = []
    if got["id"] == held["id"]:
        failures.append(f"the new team got the deleted team's variant {held['id']}")
    rows = {row["variant"]: row for row in status_of(admin, challenge_id)["assignments"]}
    gone = {"kind": "team", "id": None, "name": None, "name_then": "doomed"}
    if rows[held["id"]]["account"] != gone:
        failures.append(f"the deleted team's variant is shown as {rows[held['id']]}")
    records = [r for r in admin.api("GET", f"{PLUGIN_API}/shared")
               if r["submitted_by"]["name_then"] == "doomed"]
    if [(r["submitted_by"], r["user"]["name_then"], r["owner"]["name_then"]) for r in records] \
            != [(gone, "dan", "alpha")]:
        failures.append(f"the deleted team's record reads {records}")
    return failures


def moved_member(kit: Kit, admin: Admin, challenge_id: int, variants: dict) -> list:
    """From the first request after an admin moves a member to another team,
    the member plays for the new team: its download is the new team's, the
    old team's flag is wrong there and recorded as shared."""
    old = admin.team_with_members("old-team", ["mover"])
    new = admin.team_with_members("new-team", [])
    mover = Player(kit.url, "mover")
    before = variant_of(mover.get(link_of(challenge_id)), variants)
    user_id = admin.api("GET", f"/api/v1/teams/{old['id']}/members")[0]
    admin.api("DELETE", f"/api/v1/teams/{old['id']}/members", json={"user_id": user_id})
    admin.api("POST", f"/api/v1/teams/{new['id']}/members", json={"user_id": user_id})
    after = variant_of(mover.get(link_of(challenge_id)), variants)
    failures = []
    if after["id"] == before["id"]:
        failures.append(f"after the move the download is still the old team's {before['id']}")
    verdict = mover.submit(challenge_id, before["flag"])
    if verdict != "incorrect":
        failures.append(f"the old team's flag was {verdict} for the new team")
    if shared_records(admin)[-1] != ("new-team", "mover", "old-team", before["id"]):
        failures.append(f"no shared flag recorded: {shared_records(admin)[-1]}")
    return failures


def draining(kit: Kit, admin: Admin, challenge_id: int, variants: dict) -> list:
    """A player who makes a team, downloads and disbands it, again and again,
    takes variants for LEFT_TEAMS_LIMIT teams, then no more; the admins
    see whose downloads took them."""
    admin.user("drainer")
    drainer = Player(kit.url, "drainer")
    answers = []
    for round_number in range(LEFT_TEAMS_LIMIT + 1):
        made = drainer.form("/teams/new", {"name": f"drain{round_number}", "password": "pw"})
        assert made.status_code == 302, f"drainer could not make a team ({made.status_code})"
        answers.append(drainer.get(link_of(challenge_id)))
        # The last team goes too: CTFd's import into PostgreSQL, as a user
        # that may not turn its foreign-key checks off, fails on a captain.
        gone = drainer.delete("/api/v1/teams/me", json={})
        assert gone.ok, f"drainer could not disband its team: {gone.text[:200]}"
    failures = []
    codes = [answer.status_code for answer in answers]
    if codes != [200] * LEFT_TEAMS_LIMIT + [403]:
        failures.append(f"the drainer's downloads answered {codes}")
    taken = [(row["taken_by"]["name"], row["account"]["id"])
             for row in status_of(admin, challenge_id)["assignments"]
             if row["account"]["name_then"].startswith("drain")]
    if taken != [("drainer", None)] * LEFT_TEAMS_LIMIT:
        failures.append(f"the admins see the drainer's variants as {taken}")
    return failures


def renamed_team(kit: Kit, admin: Admin, challenge_id: int, own: dict) -> list:
    """A team that submits another's flag under a look-alike name and renames
    itself afterwards is shown by its id and its name now, linked to its page."""
    team = admin.team_with_members("t\u0435am3", ["renamer"])  # a Cyrillic e
    Player(kit.url, "renamer").submit(challenge_id, own["alpha"]["flag"])
    admin.api("PATCH", f"/api/v1/teams/{team['id']}", json={"name": "team3-renamed"})
    record = admin.api("GET", f"{PLUGIN_API}/shared")[0]
    failures = []
    if record["submitted_by"] != {"kind": "team", "id": team["id"], "name": "team3-renamed",
                                  "name_then": "t\u0435am3"}:
        failures.append(f"the record names {record['submitted_by']}")
    page = admin.call("GET", f"/admin/puzzle_pool/{challenge_id}").text
    if f'href="/admin/teams/{team["id"]}"' not in page:
        failures.append("the pool's page has no link to the team's page")
    return failures


def stored_whole(kit: Kit, challenge_ids=None) -> list:
    """Every variant's program is in the upload folder and every program
    there has its row: what a crash or a refused write must never break."""
    where = f" WHERE challenge_id IN ({', '.join(map(str, challenge_ids))})" \
        if challenge_ids else ""
    rows = {row[0] for row in kit.sql(f"SELECT location FROM puzzle_pool_variants{where}")}
    ledger = {row[0] for row in kit.sql("SELECT location FROM puzzle_pool_files")}
    on_disk = {os.path.relpath(os.path.join(folder, name), os.path.join(kit.data, "uploads"))
               for folder, _, names in os.walk(os.path.join(kit.data, "uploads"))
               for name in names}
    failures = [f"variant without its program: {location}" for location in rows - on_disk]
    failures += [f"program without its row: {location}" for location in on_disk - ledger]
    return failures


IMPORT_FILES_S = 30
OUTAGE_TEAMS = 10
OUTAGE_S = 3
OUTAGE_BACK_S = 60


def all_served_since(answers: list, since: list):
    """How many seconds it took, waiting, until every player had been served
    since a point; None where not within OUTAGE_BACK_S."""
    began = time.monotonic()
    while time.monotonic() < began + OUTAGE_BACK_S:
        if all(any(code == 200 for code, _ in answer[start:])
               for answer, start in zip(answers, since)):
            return time.monotonic() - began
        time.sleep(0.2)
    return None


def outage_mid_rush(kit: Kit, admin: Admin, side: str) -> list:
    """The database server or Redis killed in the middle of first downloads
    and started again: while the database is down a download is served or
    refused in one clear answer (503), service comes back by itself, and
    afterwards no variant is held twice, no team's variant changed, and no
    program lost its row or its file."""
    challenge_id = admin.api("POST", "/api/v1/challenges", json={
        "name": f"outage of {side}", "category": "misc", "description": "x", "value": 1,
        "state": "visible", "type": "puzzle_pool"})["id"]
    admin.api("POST", f"{PLUGIN_API}/{challenge_id}/variants", json={"variants": [
        fake_variant(n, f"flag{{{side}{n}}}", size=64 + n) for n in range(1, 3 * OUTAGE_TEAMS)]})
    players = []
    for number in range(OUTAGE_TEAMS):
        admin.team_with_members(f"{side}-team{number}", [f"{side}-player{number}"])
        players.append(Player(kit.url, f"{side}-player{number}"))
    answers = [[] for _ in players]
    done = threading.Event()

    def rush(number):
        while not done.is_set():
            try:
                answer = players[number].get(link_of(challenge_id))
                answers[number].append((answer.status_code, answer.content))
            except requests.RequestException as error:
                answers[number].append(("no answer", str(error).encode()))
            time.sleep(0.05)
    threads = [threading.Thread(target=rush, args=(n,)) for n in range(OUTAGE_TEAMS)]
    for thread in threads:
        thread.start()
    try:
        time.sleep(0.5)
        kit.crash(side)
        time.sleep(OUTAGE_S)
        kit.revive(side)
        if side == "redis":  # it held the sessions: the players log in again
            for number in range(OUTAGE_TEAMS):
                players[number] = Player(kit.url, f"{side}-player{number}")
        since = [len(answer) for answer in answers]
        back = all_served_since(answers, since)
    finally:
        done.set()
        for thread in threads:
            thread.join()
    # While Redis is down CTFd fails every request before any plugin runs
    # (its sessions are there), and it sends players to log in once Redis
    # has lost them: its own answers, no traceback.
    clear = (200, 503) if side != "redis" else (200, 302, 500, 503)
    failures = [] if back is not None else [
        f"not served again within {OUTAGE_BACK_S} s; answers since: " +
        str(dict(collections.Counter(code for answer, start in zip(answers, since)
                                     for code, _ in answer[start:])))]
    held = {}
    for number, answer in enumerate(answers):
        codes = collections.Counter(code for code, _ in answer)
        unclear = [(code, body[:200]) for code, body in answer
                   if code not in clear or b"Traceback" in body]
        if unclear:
            failures.append(f"player {number}: {len(unclear)} unclear answers, "
                            f"first {unclear[0]}; all {dict(codes)}")
        programs = {body for code, body in answer if code == 200}
        if len(programs) != 1:
            failures.append(f"player {number}: {len(programs)} different programs")
        for program in programs:
            held.setdefault(program, []).append(number)
    failures += [f"players {numbers} hold one variant" for numbers in held.values()
                 if len(numbers) > 1]
    print(f"{side} outage of {OUTAGE_S} s: answers "
          f"{dict(collections.Counter(c for a in answers for c, _ in a))}; every player served "
          f"again {back if back is None else round(back, 1)} s after the restart")
    admin.api("DELETE", f"/api/v1/challenges/{challenge_id}")
    return failures + stored_whole(kit)


def refused_write(kit: Kit, admin: Admin) -> list:
    """An upload folder that refuses writes in the middle of a load: one clear
    refusal, nothing stored, and the same load works once it takes writes."""
    challenge_id = admin.api("POST", "/api/v1/challenges", json={
        "name": "refused write", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": "puzzle_pool"})["id"]
    load = {"variants": [fake_variant(n, f"flag{{refused{n}}}") for n in range(1, 4)]}
    uploads = os.path.join(kit.data, "uploads")
    before = stored_whole(kit)
    aside = uploads + ".aside"
    os.rename(uploads, aside)
    try:  # a file where the folder was: not even root may write under it
        with open(uploads, "w", encoding="utf-8"):
            pass
        refused = admin.call("POST", f"{PLUGIN_API}/{challenge_id}/variants", json=load)
    finally:
        os.remove(uploads)
        os.rename(aside, uploads)
    failures = []
    if refused.status_code != 503 or len(refused.text.strip().splitlines()) != 1 \
            or refused.json().get("success") is not False:
        failures.append(f"the refused write answered {refused.status_code} {refused.text!r}")
    if status_of(admin, challenge_id)["variants"]:
        failures.append("the refused load left variants")
    after = admin.call("POST", f"{PLUGIN_API}/{challenge_id}/variants", json=load)
    if after.status_code != 200:
        failures.append(f"the load afterwards answered {after.status_code} {after.text}")
    admin.api("DELETE", f"/api/v1/challenges/{challenge_id}")
    return failures + [fault for fault in stored_whole(kit) if fault not in before]


def ctfcli_owns_the_challenge(kit: Kit, admin: Admin, challenge_id: int, folder: str) -> list:
    """The organiser edits the pool's challenge.yml and ctfcli's sync brings
    the edit to CTFd; the challenge stays a pool with its variants."""
    fields = challenge.read(os.path.join(folder, pool.CHALLENGE))
    edited = os.path.join(folder, "edited", pool.CHALLENGE)
    os.makedirs(os.path.dirname(edited), exist_ok=True)
    with open(edited, "wb") as f:
        f.write(challenge.dump(dict(fields, description="Edited after the load.", state="visible",
                                    tags=["edited"])))
    before = status_of(admin, challenge_id)["variants"]
    kit.ctfcli("challenge", "sync", edited)
    found = admin.api("GET", f"/api/v1/challenges/{challenge_id}")
    tags = [tag["value"] for tag in admin.api("GET", f"/api/v1/challenges/{challenge_id}/tags")]
    failures = []
    if (found["description"], found["type"], tags) != ("Edited after the load.", "puzzle_pool",
                                                      ["edited"]):
        failures.append(f"after the sync: {found['description']!r}, {found['type']}, {tags}")
    if status_of(admin, challenge_id)["variants"] != before:
        failures.append("the sync changed the pool's variants")
    return failures


def admin_lists_page_and_search(kit: Kit, admin: Admin) -> list:
    """At an event's size the pool's page and status show a page at a time,
    searched by a name or a variant number, and the figures stay whole."""
    challenge_id = admin.api("POST", "/api/v1/challenges", json={
        "name": "paged", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": "puzzle_pool"})["id"]
    count = PER_PAGE + 10
    admin.api("POST", f"{PLUGIN_API}/{challenge_id}/variants", json={"variants": [
        fake_variant(n, f"flag{{paged{n}}}") for n in range(1, count + 1)]})
    team_of = {n: admin.api("POST", "/api/v1/teams", json={
        "name": f"pager{n:02}", "password": "pw"})["id"] for n in range(1, count + 1)}
    shared_before = admin.call("GET", f"{PLUGIN_API}/shared").json()["meta"]["pagination"]
    # Handed out and shared as downloads and wrong answers would, at once.
    kit.hand_out(challenge_id, team_of)
    kit.sql("INSERT INTO puzzle_pool_shared_flags (challenge_id, account_id, account_name, "
            f"user_id, user_name, variant_number, {kit.quoted('date')}, account_kind, "
            "submitter_team_id) VALUES " + ", ".join(
                f"({challenge_id}, {team}, 'then', 1, 'then', {n}, CURRENT_TIMESTAMP, 'team', "
                f"{team})" for n, team in list(team_of.items())[:PER_PAGE + 5]))
    page = f"/admin/puzzle_pool/{challenge_id}"

    def numbers(query):
        return [row["variant"] for row in admin.api(
            "GET", f"{PLUGIN_API}/{challenge_id}?{query}")["assignments"]]

    def rows(query, kind):
        return admin.call("GET", f"{page}?{query}").text.count(f'class="puzzle-pool-{kind}"')
    # (case, what was found, what should be)
    cases = [
        ("status_first_page", numbers(""), list(range(1, PER_PAGE + 1))),
        ("status_second_page", numbers("page=2"), list(range(PER_PAGE + 1, count + 1))),
        ("status_search_any_case", numbers("q=PAGER07"), [7]),
        ("status_search_number", numbers("q=59"), [59]),
        ("status_search_wildcard_is_text", numbers("q=%25"), []),
        ("status_pagination", admin.api("GET", f"{PLUGIN_API}/{challenge_id}")["pagination"]
         ["total"], count),
        ("page_first", rows("", "assigned"), PER_PAGE),
        ("page_second", rows("page=2", "assigned"), 10),
        ("page_search", rows("q=pager07", "assigned"), 1),
        ("shared_first", rows("", "shared"), PER_PAGE),
        ("shared_second", rows("shared=2", "shared"), 5),
        ("shared_search", rows("q=pager12", "shared"), 1),
        ("shared_api_pages", admin.call("GET", f"{PLUGIN_API}/shared?page=2").json()["meta"]
         ["pagination"]["total"], shared_before["total"] + PER_PAGE + 5),
        ("figures_whole", f"{count} variants, {count} handed out" in admin.call(
            "GET", page).text, True),
        ("links", [f'href="/admin/teams/{team_of[1]}"' in admin.call("GET", page).text,
                   f"/admin/submissions/incorrect?field=team_id&amp;q={team_of[PER_PAGE + 5]}"
                   in admin.call("GET", page).text], [True, True]),
        ("pages_out_of_range", {admin.call("GET", f"{page}?page={number}").status_code
                                for number in ("-5", "x", str(2**70), "0")}, {200}),
    ]
    admin.api("DELETE", f"/api/v1/challenges/{challenge_id}")
    return [f"{case}: {found!r}, expected {expected!r}"
            for case, found, expected in cases if found != expected]


def crafted_location(kit: Kit, admin: Admin) -> list:
    """A variant whose stored location leads out of the upload folder (as a
    crafted backup could hold) is never served or deleted, and the admin page
    names it."""
    crafted = admin.api("POST", "/api/v1/challenges", json={
        "name": "crafted", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": "puzzle_pool"})["id"]
    admin.api("POST", f"{PLUGIN_API}/{crafted}/variants", json={"variants": [
        fake_variant(1, "flag{crafted1}"), fake_variant(2, "flag{crafted2}")]})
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
    if "puzzle-pool-unservable" not in admin.call("GET", "/admin/puzzle_pool").text:
        failures.append("the admin page does not name the row")
    served = admin.call("GET", f"/admin/puzzle_pool/{crafted}/variant/1")
    if served.status_code == 200:
        failures.append("the location was served")
    stored = uploads(kit)
    admin.api("DELETE", f"/api/v1/challenges/{crafted}")
    if not os.path.exists(canary):
        failures.append("deleting the challenge deleted the file its location led to")
    if uploads(kit) != stored - 1:
        failures.append(f"the good variant's program is not the one deleted: "
                        f"{stored} files, then {uploads(kit)}")
    return failures


def ctfd_reset(kit: Kit) -> list:
    """CTFd's reset of the challenges deletes them without the plugin: no
    program stays stored."""
    admin = Player(kit.url, kit.read("admin_user"), kit.read("admin_password"))
    admin.form("/admin/reset", {"challenges": "y"})
    left = uploads(kit)
    return [f"{left} program(s) left in the upload folder"] if left else []


def user_mode(kit: Kit, admin: Admin, challenge_id: int, variants: dict) -> list:
    """Each account is a team of one: the page says so, a user downloads a
    variant of its own, and a deleted user's variant stays its own."""
    admin.configure(user_mode="users")
    failures = []
    try:
        gone = admin.user("uma")["id"]
        uma = Player(kit.url, "uma")
        view = uma.get(f"/api/v1/challenges/{challenge_id}").json()["data"]["view"]
        note = re.search(r'puzzle-pool-note">\s*(.*?)\s*<', view, re.S)[1]
        if "team" in note:
            failures.append(f"the page says {note!r}")
        held = variant_of(uma.get(link_of(challenge_id)), variants)
        admin.api("DELETE", f"/api/v1/users/{gone}")
        rows = {row["variant"]: row["account"]
                for row in status_of(admin, challenge_id)["assignments"]}
        if rows[held["id"]] != {"kind": "user", "id": None, "name": None, "name_then": "uma"}:
            failures.append(f"the deleted user's variant is shown as {rows[held['id']]}")
        # Ids recorded in team mode stay team ids.
        kinds = {(r["submitted_by"]["kind"], r["owner"]["kind"])
                 for r in admin.api("GET", f"{PLUGIN_API}/shared")}
        if kinds != {("team", "team")}:
            failures.append(f"records made in team mode read as {kinds}")
    finally:
        admin.configure(user_mode="teams")
    return failures


def backup_round_trip(kit: Kit, fresh: Kit, admin: Admin, challenge_id: int,
                      everything: dict) -> tuple:
    """CTFd's export of this server, imported into a fresh CTFd on the same
    database server (MariaDB from SQLite, where CTFd imports nothing)."""
    before = (status_of(admin, challenge_id), admin.api("GET", f"{PLUGIN_API}/shared"))
    backup = admin.call("GET", "/admin/export")
    assert backup.status_code == 200, f"export answered {backup.status_code}"
    token = kit.token()
    kit.stop()
    fresh.start()
    importer = Player(fresh.url, fresh.read("admin_user"), fresh.read("admin_password"))
    importer.post("/admin/import", data={"nonce": importer.nonce},
                  files={"backup": ("backup.zip", backup.content, "application/zip")})
    restored = Admin(fresh, token)

    def imported():
        try:
            page = restored.call("GET", "/admin/import")
        except requests.RequestException:
            return False
        return page.status_code == 200 and ('id="end-time"' in page.text or
                                            "Import Error" in page.text)
    wait_for(imported, "the import")
    for name in ("admin_user", "admin_password", "admin_email", "admin_token"):
        shutil.copy(os.path.join(kit.data, name), os.path.join(fresh.data, name))
    failures = []
    page = restored.call("GET", "/admin/import").text
    if "Import Error" in page:
        failures.append("the import failed: " + re.sub(r"\s+", " ", page)[:300])
        return restored, failures
    after = (status_of(restored, challenge_id), restored.api("GET", f"{PLUGIN_API}/shared"))
    if after != before:
        failures.append(f"the pool was {before}, is {after}")

    def missing() -> list:
        return [number for number in range(1, before[0]["variants"] + 1)
                if digest(restored.call("GET", f"/admin/puzzle_pool/{challenge_id}/variant/"
                                        f"{number}").content) not in everything]
    # CTFd writes the files after the tables, and may show the import done
    # while the last ones are still being written.
    deadline = time.monotonic() + IMPORT_FILES_S
    while missing() and time.monotonic() < deadline:
        time.sleep(1)
    failures += [f"variant {number}: its program did not come back" for number in missing()]
    return restored, failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--kit", "--plugin", "--work", "--answer", "--build"):
        parser.add_argument(option, required=True)
    parser.add_argument("--database", choices=("sqlite", "mariadb", "postgres"), required=True)
    args = parser.parse_args()
    if not have_kit(args.kit):
        return without_kit(args.kit)

    shutil.rmtree(args.work, ignore_errors=True)
    root = os.path.join(args.work, "tree")
    os.makedirs(os.path.join(root, answer_data.SECRET_FOLDER))
    shutil.copy(args.answer, os.path.join(root, answer_data.LIVE_FILE))
    variants = make_pool(args, root, os.path.join(args.work, "pool"), FIRST_POOL)

    kit = Kit(args.kit, os.path.join(args.work, "data"), args.database, WORKERS, [args.plugin])
    # Where events run several app servers (on a database server), a second
    # one on the same database, Redis and upload folder.
    second = None if args.database == "sqlite" else Kit(
        args.kit, os.path.join(args.work, "second"), args.database, WORKERS, [args.plugin],
        join=kit.data)
    servers = [kit] + ([second] if second else [])
    # Where the backup is imported (CTFd imports into no SQLite).
    fresh = Kit(args.kit, os.path.join(args.work, "imported"),
                "mariadb" if args.database == "sqlite" else args.database, WORKERS, [args.plugin])
    results = []
    try:
        kit.start()
        if second:
            second.start()
        results.append(("several_workers_load_the_new_plugin",
                        several_workers_load_the_new_plugin(servers)))
        if results[-1][1]:
            return report(results)
        admin = Admin(kit)
        # The organiser's way: ctfcli makes the challenge, load_pool fills it.
        kit.ctfcli("challenge", "install", os.path.join(args.work, "pool", pool.CHALLENGE))
        challenge_id = load_pool(args, kit, os.path.join(args.work, "pool"))
        results.append(("ctfcli_owns_the_challenge", ctfcli_owns_the_challenge(
            kit, admin, challenge_id, os.path.join(args.work, "pool"))))
        results.append(("racing_downloads",
                        racing(servers, admin, challenge_id, variants, "racer", RACING_TEAMS)))
        if second:
            second.stop()
        results.append(("refused_write_stores_nothing", refused_write(kit, admin)))
        # Where a database server and Redis run beside CTFd, each crashes once.
        for side in () if kit.database == "sqlite" else (kit.database, "redis"):
            results.append((f"{side}_outage_mid_rush", outage_mid_rush(kit, admin, side)))

        admin.team_with_members("alpha", ["alice", "albert"])
        admin.team_with_members("beta", ["bob"])
        admin.team_with_members("gamma", ["gina"])
        players = {name: Player(kit.url, name) for name in ("alice", "albert", "bob", "gina")}
        link = link_of(challenge_id)
        story = []
        assigned = status_of(admin, challenge_id)["assigned"]
        head = players["gina"].session.head(kit.url + link, timeout=TIMEOUT_S)
        if head.status_code == 200 or status_of(admin, challenge_id)["assigned"] != assigned:
            story.append(f"a HEAD request answered {head.status_code} and took a variant")
        answers = {team: players[member].get(link)
                   for team, member in (("alpha", "alice"), ("beta", "bob"), ("gamma", "gina"))}
        own = {team: variant_of(answer, variants) for team, answer in answers.items()}
        names = {answer.headers.get("Content-Disposition") for answer in answers.values()}
        if names != {f"attachment; filename={handout.ARCHIVE}"}:
            story.append(f"the downloads are named {names}")
        if len({entry["id"] for entry in own.values()}) != 3:
            story.append(f"the three teams share variants: {own}")
        for member, team in (("alice", "alpha"), ("albert", "alpha"), ("bob", "beta")):
            again = variant_of(players[member].get(link), variants)
            if again != own[team]:
                story.append(f"{member} of {team} got variant {again['id']}, not {own[team]['id']}")
        verdicts = {
            "alpha_own": players["alice"].submit(challenge_id, own["alpha"]["flag"]),
            "beta_with_alpha_flag": players["bob"].submit(challenge_id, own["alpha"]["flag"]),
            "beta_own": players["bob"].submit(challenge_id, own["beta"]["flag"]),
            "gamma_own": players["gina"].submit(challenge_id, own["gamma"]["flag"]),
        }
        if verdicts != {"alpha_own": "correct", "beta_with_alpha_flag": "incorrect",
                        "beta_own": "correct", "gamma_own": "correct"}:
            story.append(f"verdicts {verdicts}")
        results.append(("three_teams_download_and_solve", story))

        expected = [("beta", "bob", "alpha", own["alpha"]["id"])]
        page = admin.call("GET", f"/admin/puzzle_pool/{challenge_id}").text
        exported = csv_rows(admin)
        shared = [] if shared_records(admin) == expected else \
            [f"recorded {shared_records(admin)}, expected {expected}"]
        if page.count('class="puzzle-pool-shared"') != 1:
            shared.append("the admin page does not show the one record")
        if [(row["submitted_by_name"], row["owner_name"], row["variant"]) for row in exported] \
                != [("beta", "alpha", str(own["alpha"]["id"]))]:
            shared.append(f"the CSV export holds {exported}")
        results.append(("shared_flag_recorded", shared))

        refused = []
        other = admin.api("POST", "/api/v1/challenges", json={
            "name": "another", "category": "misc", "description": "x", "value": 1,
            "state": "visible", "type": "standard"})
        for name, response in (
                ("logged_out", requests.get(kit.url + link, allow_redirects=False,
                                            timeout=TIMEOUT_S)),
                ("another_challenge", players["gina"].get(link_of(other["id"]))),
                ("admin_variant_url", players["gina"].get(
                    f"/admin/puzzle_pool/{challenge_id}/variant/{own['alpha']['id']}")),
                ("files_route", players["gina"].get(
                    "/files/" + kit.sql("SELECT location FROM puzzle_pool_variants")[0][0]))):
            if response.status_code == 200:
                refused.append(f"{name}: served")
        results.append(("no_way_to_another_variant", refused))

        results.append(("ctfd_rules", ctfd_rules(kit, admin, challenge_id, players, own)))
        results.append(("moved_member_plays_for_the_new_team",
                        moved_member(kit, admin, challenge_id, variants)))
        results.append(("one_player_cannot_drain_the_pool",
                        draining(kit, admin, challenge_id, variants)))
        results.append(("records_name_the_team_by_id_and_name_now",
                        renamed_team(kit, admin, challenge_id, own)))
        results.append(("exact_flags", exact_flags(kit, admin, challenge_id, variants)))
        results.append(("hostile_names_in_the_csv", hostile_names(kit, admin, challenge_id, own)))
        results.append(("deleted_account",
                        deleted_account(kit, admin, challenge_id, variants, own)))
        results.append(("bad_requests",
                        bad_requests(args, kit, admin, challenge_id, own, other["id"])))
        results.append(("submissions_not_text",
                        submissions_not_text(kit, admin, challenge_id, players)))

        # The pool is used up after one team more.
        admin.team_with_members("delta", ["dora"])
        admin.team_with_members("latecomer", ["lena"])
        Player(kit.url, "dora").get(link)
        answer = Player(kit.url, "lena").get(link)
        status = status_of(admin, challenge_id)
        exhausted = []
        if answer.status_code != 503 or "ask the organisers" not in answer.text:
            exhausted.append(f"a used-up pool answered {answer.status_code}")
        if [row["account"]["name"] for row in status["waiting"]] != ["latecomer"] \
                or status["free"]:
            exhausted.append(f"the admins see {status['free']} free, waiting {status['waiting']}")
        if "The pool is used up" not in admin.call("GET", "/admin/puzzle_pool").text:
            exhausted.append("the admin page does not say the pool is used up")
        results.append(("pool_used_up", exhausted))

        # CTFd's backup, imported into a fresh CTFd, which goes on.
        larger = make_pool(args, root, os.path.join(args.work, "larger"), LARGER_POOL)
        admin, restored = backup_round_trip(kit, fresh, admin, challenge_id, larger)
        results.append(("backup_export_and_import", restored))
        token = kit.token()
        before = status_of(admin, challenge_id)["assignments"]
        load_pool(args, fresh, os.path.join(args.work, "larger"), token)
        grown = []
        alice = Player(fresh.url, "alice")
        if variant_of(alice.get(link), larger)["id"] != own["alpha"]["id"]:
            grown.append("alpha's variant changed")
        served = variant_of(Player(fresh.url, "lena").get(link), larger)
        after = status_of(admin, challenge_id)
        if [row for row in after["assignments"]
                if row["account"]["name"] != "latecomer"] != before:
            grown.append("loading a larger pool changed an assignment")
        if served["id"] <= FIRST_POOL or after["waiting"]:
            grown.append(f"the waiting team got variant {served['id']}")
        grown += racing([fresh], admin, challenge_id, larger, "new", 2)
        results.append(("after_the_import_a_larger_pool", grown))

        records = shared_records(admin)
        fresh.stop()
        fresh.start()
        admin = Admin(fresh, token)
        restarted = []
        again = Player(fresh.url, "alice").get(link)
        if variant_of(again, larger) != own["alpha"]:
            restarted.append("alpha's variant changed over the restart")
        if shared_records(admin) != records:
            restarted.append("the shared-flag records changed over the restart")
        results.append(("restart_keeps_assignments_and_records", restarted))

        results.append(("admin_lists_page_and_search", admin_lists_page_and_search(fresh, admin)))
        results.append(("user_mode", user_mode(fresh, admin, challenge_id, larger)))

        with zipfile.ZipFile(io.BytesIO(again.content)) as archive:
            program = archive.read(handout.PROGRAM)
        verdict = handout.verdict_under_wine(program, own["alpha"]["flag"])
        results.append(("downloaded_variant_under_wine",
                        [] if verdict == "right" else [f"its own flag got {verdict}"]))
        # Last, as they clear the CTF or, where a fault is back, its data.
        results.append(("ctfd_reset_leaves_no_program", ctfd_reset(fresh)))
        results.append(("crafted_location_never_followed", crafted_location(fresh, admin)))
    except Exception:  # the cases so far are reported all the same
        traceback.print_exc()
        results.append(("the_scenario_ran_to_its_end", ["it stopped (above)"]))
    finally:
        if second:
            second.stop()  # before the server whose database it uses
        kit.stop()
        fresh.stop()  # whether it started or not
    return report(results, args.work)


if __name__ == "__main__":
    sys.exit(main())

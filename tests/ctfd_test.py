#!/usr/bin/env python3
"""The puzzle_pool plugin in a real CTFd (the kit in ../shared/ctfd) on SQLite,
or on MariaDB or PostgreSQL with Redis, with several worker processes, used
over HTTP as players and admins do. Every server is started on 127.0.0.1 with
its data in the work folder, and stopped at the end whatever happens.

The variants are made up: a download is compared byte for byte with what was
loaded, and the programs themselves are the Windows build's business (its
ctfd_wine test serves real ones). Each case stands alone: it makes its own
pool challenge, teams and players on the server that the cases share (a
second app server on the same database joins where there is a database
server), so one case can run by itself with --case NAME.

Where there is no kit, the test is skipped with one line that says what to
provide (under CI it fails).

    python3 -m tests.ctfd_test --kit DIR --plugin DIR --work DIR --answer ANSWER_JSON
        --database sqlite|mariadb|postgres [--case NAME ...]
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

from check import answer_data
from tests.ctfd_kit import (Admin, Kit, Player, have_kit, made_up_variant, requests, wait_for,
                             without_kit)
from tests.support import plugin_constant, report, tool
from tools import challenge, handout, pool

TIMEOUT_S = 120
WORKERS = 4
RELOAD_ROUNDS = 3
RACING_TEAMS = 8
LAST_VARIANT_ROUNDS = 12
PROBE_S = 10  # for a request to be served while downloads wait
LEFT_TEAMS_LIMIT = plugin_constant("LEFT_TEAMS_LIMIT")
PER_PAGE = plugin_constant("PER_PAGE")
FREE_INDEX = plugin_constant("FREE_INDEX")
TABLES = ("puzzle_pool_waiting", "puzzle_pool_shared_flags", "puzzle_pool_variants",
          "puzzle_pool_files")
PLUGIN_API = "/admin/puzzle_pool/api"

# The servers the cases share: the CTFd, a second app server on its database
# (None on SQLite, or once no case left needs it), the fresh CTFd that a
# backup is imported into, the work folder and the organiser's answer.
Event = collections.namedtuple("Event", "kit second fresh work answer")


def digest(content: bytes) -> str:
    return hashlib.sha256(content).hexdigest()


def new_pool(admin: Admin, name: str, count: int, state: str = "visible") -> tuple:
    """A pool challenge of its own with `count` made-up variants, flags
    flag{NAME1}...: its id, and its variants by the sha256 of their program."""
    challenge_id = admin.api("POST", "/api/v1/challenges", json={
        "name": name, "category": "misc", "description": "x", "value": 1, "state": state,
        "type": pool.TYPE})["id"]
    entries = [made_up_variant(n, f"flag{{{name}{n}}}", file=handout.ARCHIVE)
               for n in range(1, count + 1)]
    admin.api("POST", f"{PLUGIN_API}/{challenge_id}/variants", json={"variants": entries})
    return challenge_id, {entry["sha256"]: entry for entry in entries}


def new_standard(admin: Admin, name: str) -> int:
    return admin.api("POST", "/api/v1/challenges", json={
        "name": name, "category": "misc", "description": "x", "value": 1,
        "state": "visible", "type": "standard"})["id"]


def variant_of(response: requests.Response, variants: dict) -> dict:
    assert response.status_code == 200, f"download answered {response.status_code}"
    return variants[digest(response.content)]


def link_of(challenge_id: int) -> str:
    return f"/plugins/puzzle_pool/download/{challenge_id}"


def holding(kit: Kit, admin: Admin, challenge_id: int, variants: dict, team: str,
            member: str) -> tuple:
    """A team of one member who has downloaded the team's variant: the
    member, the variant, and the team."""
    made = admin.team_with_members(team, [member])
    player = Player(kit.url, member)
    return player, variant_of(player.get(link_of(challenge_id)), variants), made


def players_of_own_teams(kit: Kit, admin: Admin, prefix: str, count: int) -> list:
    """Players PREFIX0... logged in, each the one member of a team of its
    name."""
    for number in range(count):
        admin.team_with_members(f"{prefix}{number}", [f"{prefix}{number}"])
    return [Player(kit.url, f"{prefix}{number}") for number in range(count)]


def status_of(admin: Admin, challenge_id: int) -> dict:
    return admin.api("GET", f"{PLUGIN_API}/{challenge_id}")


def uploads(kit: Kit) -> int:
    return sum(len(files) for _, _, files in os.walk(os.path.join(kit.data, "uploads")))


def csv_rows(admin: Admin, challenge_id=None) -> list:
    """The shared flags as exported, oldest first; of one pool, or all."""
    rows = csv.DictReader(io.StringIO(admin.call("GET", "/admin/puzzle_pool/shared.csv").text))
    return [row for row in reversed(list(rows))
            if challenge_id is None or row["challenge_id"] == str(challenge_id)]


def shared_records(admin: Admin, challenge_id: int) -> list:
    """A pool's shared flags, oldest first, by the names of the time."""
    return [(row["submitted_by_name_then"], row["user_name_then"], row["owner_name_then"],
             int(row["variant"])) for row in csv_rows(admin, challenge_id)]


def servers_of(event: Event) -> list:
    return [event.kit] + ([event.second] if event.second else [])


def several_workers_load_the_new_plugin(event: Event) -> list:
    """The plugin's tables gone, as on a CTFd that never ran it: a reload of
    every app server starts all their workers at once, each loading the
    plugin. (It drops every pool: the first case of a run.)"""
    kit, servers = event.kit, servers_of(event)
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
        if FREE_INDEX not in indexes_of(kit, "puzzle_pool_variants"):
            failures.append(f"round {round_number}: no index {FREE_INDEX}")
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


def indexes_of(kit: Kit, table: str) -> set:
    """The names of a table's indexes, as the database lists them."""
    query = {"sqlite": f"SELECT name FROM sqlite_master WHERE type = 'index' AND "
                       f"tbl_name = '{table}'",
             "postgres": f"SELECT indexname FROM pg_indexes WHERE tablename = '{table}'",
             "mariadb": f"SELECT index_name FROM information_schema.statistics WHERE "
                        f"table_schema = DATABASE() AND table_name = '{table}'"}
    return {row[0] for row in kit.sql(query[kit.database])}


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
    players = players_of_own_teams(servers[0], admin, prefix, count)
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


def racing_downloads(event: Event) -> list:
    admin = Admin(event.kit)
    challenge_id, variants = new_pool(admin, "racing", RACING_TEAMS + 2)
    return racing(servers_of(event), admin, challenge_id, variants, "racer", RACING_TEAMS)


def install_and_load(kit: Kit, folder: str) -> int:
    """The organiser's way with a pool's folder: ctfcli makes its challenge,
    load_pool loads its variants. The challenge's id."""
    kit.ctfcli("challenge", "install", os.path.join(folder, pool.CHALLENGE))
    loaded = subprocess.run(tool("load_pool") + ["--url", kit.url,
                            os.path.join(folder, pool.MANIFEST)],
                            env=dict(os.environ, CTFD_TOKEN=kit.token()),
                            stdout=subprocess.PIPE, check=True, timeout=TIMEOUT_S)
    print(loaded.stdout.decode().strip())
    return int(re.match(rb"challenge (\d+)", loaded.stdout)[1])


def ctfcli_owns_the_challenge(event: Event) -> list:
    """The organiser's way: the pool's folder as make_pool writes it, its
    challenge made by ctfcli, its variants loaded by load_pool; an edit of
    the challenge's file reaches CTFd through ctfcli's sync, and the
    challenge stays a pool with its variants."""
    kit, admin = event.kit, Admin(event.kit)
    folder = os.path.join(event.work, "organiser-pool")
    base = answer_data.load(event.answer)
    entries = [made_up_variant(n, f"flag{{organiser{n}}}") for n in range(1, 4)]
    fields = pool.challenge_fields(challenge.read(challenge.FILE))
    os.makedirs(folder)
    for entry in entries:
        with open(os.path.join(folder, entry["file"]), "wb") as f:
            f.write(base64.b64decode(entry.pop("zip")))
    with open(os.path.join(folder, pool.MANIFEST), "wb") as f:
        f.write(pool.manifest_bytes(pool.form_of(base.flag), base, entries))
    with open(os.path.join(folder, pool.CHALLENGE), "wb") as f:
        f.write(challenge.dump(fields))

    challenge_id = install_and_load(kit, folder)
    failures = []
    found = admin.api("GET", f"/api/v1/challenges/{challenge_id}")
    if (found["name"], found["type"]) != (fields["name"], pool.TYPE):
        failures.append(f"ctfcli made {found['name']!r} of type {found['type']}")

    edited = os.path.join(folder, "edited", pool.CHALLENGE)
    os.makedirs(os.path.dirname(edited))
    with open(edited, "wb") as f:
        f.write(challenge.dump(dict(fields, description="Edited after the load.", state="visible",
                                    tags=["edited"])))
    before = status_of(admin, challenge_id)["variants"]
    kit.ctfcli("challenge", "sync", edited)
    found = admin.api("GET", f"/api/v1/challenges/{challenge_id}")
    tags = [tag["value"] for tag in admin.api("GET", f"/api/v1/challenges/{challenge_id}/tags")]
    if (found["description"], found["type"], tags) != ("Edited after the load.", pool.TYPE,
                                                      ["edited"]):
        failures.append(f"after the sync: {found['description']!r}, {found['type']}, {tags}")
    if status_of(admin, challenge_id)["variants"] != before:
        failures.append("the sync changed the pool's variants")
    _, held, _ = holding(kit, admin, challenge_id, {e["sha256"]: e for e in entries},
                         "organised", "olga")
    print(f"once visible, olga's team got variant {held['id']}")
    return failures


def teams_download_and_solve(event: Event) -> list:
    """Three teams download their variants (one each, the same for every
    member, under the hand-out's name; a HEAD request takes none) and solve
    them with their own flags; another team's flag is incorrect."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "story", 5)
    admin.team_with_members("alpha", ["alice", "albert"])
    admin.team_with_members("beta", ["bob"])
    admin.team_with_members("gamma", ["gina"])
    players = {name: Player(kit.url, name) for name in ("alice", "albert", "bob", "gina")}
    link = link_of(challenge_id)
    failures = []
    head = players["gina"].session.head(kit.url + link, timeout=TIMEOUT_S)
    if head.status_code == 200 or status_of(admin, challenge_id)["assigned"]:
        failures.append(f"a HEAD request answered {head.status_code} and took a variant")
    answers = {team: players[member].get(link)
               for team, member in (("alpha", "alice"), ("beta", "bob"), ("gamma", "gina"))}
    own = {team: variant_of(answer, variants) for team, answer in answers.items()}
    names = {answer.headers.get("Content-Disposition") for answer in answers.values()}
    if names != {f"attachment; filename={handout.ARCHIVE}"}:
        failures.append(f"the downloads are named {names}")
    if len({entry["id"] for entry in own.values()}) != 3:
        failures.append(f"the three teams share variants: {own}")
    for member, team in (("alice", "alpha"), ("albert", "alpha"), ("bob", "beta")):
        again = variant_of(players[member].get(link), variants)
        if again != own[team]:
            failures.append(f"{member} of {team} got variant {again['id']}, not {own[team]['id']}")
    verdicts = {
        "alpha_own": players["alice"].submit(challenge_id, own["alpha"]["flag"]),
        "beta_with_alpha_flag": players["bob"].submit(challenge_id, own["alpha"]["flag"]),
        "beta_own": players["bob"].submit(challenge_id, own["beta"]["flag"]),
        "gamma_own": players["gina"].submit(challenge_id, own["gamma"]["flag"]),
    }
    if verdicts != {"alpha_own": "correct", "beta_with_alpha_flag": "incorrect",
                    "beta_own": "correct", "gamma_own": "correct"}:
        failures.append(f"verdicts {verdicts}")
    return failures


def shared_flag_recorded(event: Event) -> list:
    """One team submits another's flag: the admins see it in the API, on the
    pool's page and in the CSV."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "shared", 2)
    _, owned, _ = holding(kit, admin, challenge_id, variants, "owners", "oscar")
    copier, _, _ = holding(kit, admin, challenge_id, variants, "copiers", "cora")
    copier.submit(challenge_id, owned["flag"])
    failures = []
    expected = [("copiers", "cora", "owners", owned["id"])]
    if shared_records(admin, challenge_id) != expected:
        failures.append(f"recorded {shared_records(admin, challenge_id)}, expected {expected}")
    newest = admin.api("GET", f"{PLUGIN_API}/shared")[0]
    if (newest["challenge_id"], newest["submitted_by"]["name"], newest["variant"]) != \
            (challenge_id, "copiers", owned["id"]):
        failures.append(f"the API's newest record is {newest}")
    page = admin.call("GET", f"/admin/puzzle_pool/{challenge_id}").text
    if page.count('class="puzzle-pool-shared"') != 1:
        failures.append("the pool's page does not show the one record")
    return failures


def no_way_to_another_variant(event: Event) -> list:
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "private", 2)
    holding(kit, admin, challenge_id, variants, "holders", "hugo")
    snooper, other, _ = holding(kit, admin, challenge_id, variants, "snoopers", "sam")
    standard = new_standard(admin, "another")
    location = kit.sql("SELECT location FROM puzzle_pool_variants "
                       f"WHERE challenge_id = {challenge_id} AND number != {other['id']}")[0][0]
    failures = []
    for name, response in (
            ("logged_out", requests.get(kit.url + link_of(challenge_id), allow_redirects=False,
                                        timeout=TIMEOUT_S)),
            ("another_challenge", snooper.get(link_of(standard))),
            ("admin_variant_url", snooper.get(
                f"/admin/puzzle_pool/{challenge_id}/variant/{3 - other['id']}")),
            ("files_route", snooper.get("/files/" + location))):
        if response.status_code == 200:
            failures.append(f"{name}: served")
    return failures


# CTFd's rules for a download: (case, settings, challenge fields, who, status).
# ruth's team holds a variant; newcomer's team holds none; loner has no team.
LATER = 4_000_000_000
EARLIER = 1_000_000_000
RULES = [
    ("running_own", {}, {}, "ruth", 200),
    ("paused_own", {"paused": True}, {}, "ruth", 200),
    ("paused_new", {"paused": True}, {}, "newcomer", 403),
    ("not_started", {"start": LATER}, {}, "ruth", 403),
    ("ended", {"end": EARLIER}, {}, "ruth", 403),
    ("view_after_ctf_own", {"end": EARLIER, "view_after_ctf": True}, {}, "ruth", 200),
    ("view_after_ctf_new", {"end": EARLIER, "view_after_ctf": True}, {}, "newcomer", 403),
    ("unverified_email", {"verify_emails": True}, {}, "newcomer", 302),
    ("no_team", {}, {}, "loner", 302),
    ("hidden", {}, {"state": "hidden"}, "ruth", 404),
    ("locked", {}, {"state": "locked"}, "ruth", 403),
    ("prerequisite_unsolved", {}, {"requirements": "unsolved"}, "ruth", 403),
    ("prerequisite_deleted", {}, {"requirements": "deleted"}, "ruth", 200),
]
DEFAULTS = {"paused": False, "start": None, "end": None, "view_after_ctf": False,
            "verify_emails": False}


def ctfd_rules(event: Event) -> list:
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "rules", 3)
    ruth, held, _ = holding(kit, admin, challenge_id, variants, "rulers", "ruth")
    rick, _, _ = holding(kit, admin, challenge_id, variants, "rivals", "rick")
    admin.team_with_members("newcomers", ["newcomer"])
    admin.user("loner")
    players = {"ruth": ruth, "newcomer": Player(kit.url, "newcomer"),
               "loner": Player(kit.url, "loner")}
    unsolved = new_standard(admin, "first")
    deleted = new_standard(admin, "gone")
    admin.api("DELETE", f"/api/v1/challenges/{deleted}")
    prerequisites = {"unsolved": unsolved, "deleted": deleted}
    failures = []
    try:
        for case, settings, fields, who, expected in RULES:
            admin.configure(**dict(DEFAULTS, **settings))
            if "requirements" in fields:
                needed = prerequisites[fields["requirements"]]
                fields = {"requirements": {"prerequisites": [needed]}}
            admin.api("PATCH", f"/api/v1/challenges/{challenge_id}", json=dict(
                {"state": "visible", "requirements": {"prerequisites": []}}, **fields))
            answer = players[who].get(link_of(challenge_id))
            if answer.status_code != expected:
                failures.append(f"{case}: {who}'s download answered {answer.status_code}, "
                                f"expected {expected}")
            if case == "view_after_ctf_own":  # a wrong answer after the end leaves no record
                rick.submit(challenge_id, held["flag"])
    finally:
        admin.configure(**DEFAULTS)
    if shared_records(admin, challenge_id):
        failures.append("a shared flag was recorded after the end")
    teams = {row["account"]["name_then"] for row in status_of(admin, challenge_id)["assignments"]}
    if "newcomers" in teams:
        failures.append("the newcomers got a variant while refused")
    return failures


def exact_flags(event: Event) -> list:
    """A team's own flag in capitals is wrong, and no shared flag; two flags
    that differ in case alone are two flags."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "exact", 1)
    carl, own, _ = holding(kit, admin, challenge_id, variants, "capitals", "carl")
    verdicts = [carl.submit(challenge_id, own["flag"].upper()),
                carl.submit(challenge_id, own["flag"])]
    failures = []
    records = shared_records(admin, challenge_id)
    if verdicts != ["incorrect", "correct"] or records:
        failures.append(f"its own flag in capitals, then as it is: {verdicts}, records {records}")
    second = admin.api("POST", "/api/v1/challenges", json={
        "name": "case", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": pool.TYPE})["id"]
    loaded = admin.call("POST", f"{PLUGIN_API}/{second}/variants", json={"variants": [
        made_up_variant(1, "flag{Aa}"), made_up_variant(2, "flag{aA}")]})
    if loaded.status_code != 200:
        failures.append(f"two flags that differ in case: {loaded.status_code} {loaded.text}")
    return failures


def bad_requests(event: Event) -> list:
    """Each refused in one line, and none leaves anything stored."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "refusing", 2)
    path = f"{PLUGIN_API}/{challenge_id}/variants"
    loaded = next(iter(variants.values()))
    good = made_up_variant(9000, "flag{fresh}")
    standard = new_standard(admin, "plain")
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
        ("flag_twice", path, {"variants": [good, dict(made_up_variant(9001, "flag{fresh}"))]}, 400),
        ("id_twice", path, {"variants": [good, made_up_variant(9000, "flag{other}")]}, 400),
        ("reload_differs", path, {"variants": [good, made_up_variant(loaded["id"], "flag{x}")]},
         409),
        ("flag_loaded_under_other_id", path, {"variants": [good, made_up_variant(
            9002, loaded["flag"])]}, 409),
        ("reload_under_other_file_name", path, {"variants": [dict(
            loaded, file="other.zip")]}, 409),
        ("nested_100000_deep", path, b"[" * 100_000 + b"]" * 100_000, 400),
        ("into_a_standard_challenge", f"{PLUGIN_API}/{standard}/variants",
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
# solver's team has solved it, typist's has not.
NOT_TEXT = [
    ("number", {"submission": 5}, "typist"),
    ("null", {"submission": None}, "typist"),
    ("list", {"submission": ["flag{x}"]}, "typist"),
    ("object", {"submission": {"flag": 1}}, "typist"),
    ("missing", {}, "typist"),
    ("number_after_solving", {"submission": 5}, "solver"),
]


def submissions_not_text(event: Event) -> list:
    """Each is wrong, or already solved, never a server error."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "typing", 2)
    solver, own, _ = holding(kit, admin, challenge_id, variants, "solvers", "solver")
    solver.submit(challenge_id, own["flag"])
    admin.team_with_members("typists", ["typist"])
    players = {"solver": solver, "typist": Player(kit.url, "typist")}
    failures = []
    for case, fields, who in NOT_TEXT:
        answer = players[who].post("/api/v1/challenges/attempt",
                                   json=dict({"challenge_id": challenge_id}, **fields))
        verdict = answer.json()["data"]["status"] if answer.status_code == 200 else None
        if verdict not in ("incorrect", "already_solved"):
            failures.append(f"{case}: answered {answer.status_code} {answer.text[:80]!r}")
    return failures


def hostile_names(event: Event) -> list:
    """Names a spreadsheet would run as formulas, in the CSV."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "spreadsheet", 1)
    _, owned, _ = holding(kit, admin, challenge_id, variants, "=1+1", "+cmd")
    admin.team_with_members("-2+3", ["'@SUM(A1)"])
    Player(kit.url, "'@SUM(A1)").submit(challenge_id, owned["flag"])
    failures = []
    rows = csv_rows(admin, challenge_id)
    for row in rows:
        for field, value in row.items():
            if value.startswith(("=", "+", "-", "@", "\t", "\r")):
                failures.append(f"the CSV's {field} starts a formula: {value!r}")
    names = [(row["submitted_by_name_then"], row["user_name_then"], row["owner_name_then"])
             for row in rows]
    if names != [("'-2+3", "''@SUM(A1)", "'=1+1")]:
        failures.append(f"the CSV holds {names}")
    return failures


def deleted_account(event: Event) -> list:
    """A deleted team keeps its variant and its records; a team made after it
    (with the same id, where the database reuses ids) gets another variant."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "deleting", 3)
    _, owned, _ = holding(kit, admin, challenge_id, variants, "owned", "otto")
    dan, held, doomed = holding(kit, admin, challenge_id, variants, "doomed", "dan")
    dan.submit(challenge_id, owned["flag"])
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
               if r["challenge_id"] == challenge_id]
    if [(r["submitted_by"], r["user"]["name_then"], r["owner"]["name_then"]) for r in records] \
            != [(gone, "dan", "owned")]:
        failures.append(f"the deleted team's record reads {records}")
    return failures


def moved_member(event: Event) -> list:
    """From the first request after an admin moves a member to another team,
    the member plays for the new team: its download is the new team's, the
    old team's flag is wrong there and recorded as shared."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "moving", 3)
    mover, before, old = holding(kit, admin, challenge_id, variants, "old-team", "mover")
    new = admin.team_with_members("new-team", [])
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
    if shared_records(admin, challenge_id) != [("new-team", "mover", "old-team", before["id"])]:
        failures.append(f"the shared flags recorded: {shared_records(admin, challenge_id)}")
    return failures


def draining(event: Event) -> list:
    """A player who makes a team, downloads and disbands it, again and again,
    takes variants for LEFT_TEAMS_LIMIT teams, then no more; the admins
    see whose downloads took them."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, _ = new_pool(admin, "draining", LEFT_TEAMS_LIMIT + 2)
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
             for row in status_of(admin, challenge_id)["assignments"]]
    if taken != [("drainer", None)] * LEFT_TEAMS_LIMIT:
        failures.append(f"the admins see the drainer's variants as {taken}")
    return failures


def renamed_team(event: Event) -> list:
    """A team that submits another's flag under a look-alike name and renames
    itself afterwards is shown by its id and its name now, linked to its page."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "renaming", 1)
    _, owned, _ = holding(kit, admin, challenge_id, variants, "team3", "terry")
    team = admin.team_with_members("t\u0435am3", ["renamer"])  # a Cyrillic e
    Player(kit.url, "renamer").submit(challenge_id, owned["flag"])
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


def pool_used_up(event: Event) -> list:
    """Once every variant is held, the next team is told to ask the
    organisers, waits, and the admins see it."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "scarce", 2)
    for team, member in (("first", "fay"), ("second", "sid")):
        holding(kit, admin, challenge_id, variants, team, member)
    admin.team_with_members("latecomer", ["lena"])
    answer = Player(kit.url, "lena").get(link_of(challenge_id))
    status = status_of(admin, challenge_id)
    failures = []
    if answer.status_code != 503 or "ask the organisers" not in answer.text:
        failures.append(f"a used-up pool answered {answer.status_code}")
    if [row["account"]["name"] for row in status["waiting"]] != ["latecomer"] \
            or status["free"]:
        failures.append(f"the admins see {status['free']} free, waiting {status['waiting']}")
    if "The pool is used up" not in admin.call("GET", f"/admin/puzzle_pool/{challenge_id}").text:
        failures.append("the pool's page does not say it is used up")
    return failures


def last_variant_raced(event: Event) -> list:
    """A pool's last variant asked for twice at the same moment by one team:
    the request that did not take it finds it its team's, never the pool
    used up. Tried on several one-variant pools, since the two requests must
    meet in the middle."""
    admin = Admin(event.kit)
    failures = []
    for number in range(LAST_VARIANT_ROUNDS):
        challenge_id, variants = new_pool(admin, f"last{number}", 1)
        admin.team_with_members(f"last{number}", [f"last{number}"])
        player = Player(event.kit.url, f"last{number}")
        start = threading.Barrier(2)
        answers = [None, None]

        def fetch(slot):
            start.wait()
            answers[slot] = player.get(link_of(challenge_id))
        threads = [threading.Thread(target=fetch, args=(slot,)) for slot in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(TIMEOUT_S)
        codes = [answer.status_code for answer in answers]
        if codes != [200, 200]:
            failures.append(f"pool {number}: the team's two requests answered {codes}")
        elif variant_of(answers[0], variants) != variant_of(answers[1], variants):
            failures.append(f"pool {number}: the team got two variants")
    return failures


def stored_whole(kit: Kit) -> list:
    """Every variant's program is in the upload folder and every program
    there has its row: what a crash or a refused write must never break."""
    rows = {row[0] for row in kit.sql("SELECT location FROM puzzle_pool_variants")}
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


def outage_mid_rush(event: Event, side: str) -> list:
    """The database server or Redis killed in the middle of first downloads
    and started again: while the database is down a download is served or
    refused in one clear answer (503), service comes back by itself, and
    afterwards no variant is held twice, no team's variant changed, and no
    program lost its row or its file."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id = admin.api("POST", "/api/v1/challenges", json={
        "name": f"outage of {side}", "category": "misc", "description": "x", "value": 1,
        "state": "visible", "type": "puzzle_pool"})["id"]
    admin.api("POST", f"{PLUGIN_API}/{challenge_id}/variants", json={"variants": [
        made_up_variant(n, f"flag{{{side}{n}}}", size=64 + n) for n in range(1, 3 * OUTAGE_TEAMS)]})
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


def waiting_worker_serves_others(event: Event) -> list:
    """While first downloads wait for the database (their table locked, as
    a long maintenance statement holds it), a request that needs no such
    lock is served: a worker that waits for the database serves its other
    requests meanwhile, however many of its downloads wait."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "waiting", 2 * WORKERS)
    players = players_of_own_teams(kit, admin, "waiting", 2 * WORKERS)
    answers = {}

    def fetch(player):
        answers[player] = player.get(link_of(challenge_id))
    failures = []
    threads = [threading.Thread(target=fetch, args=(player,)) for player in players]
    with kit.table_locked("puzzle_pool_variants"):
        for thread in threads:
            thread.start()
        # As many waiting as there are workers: each worker has one at least.
        wait_for(lambda: kit.lock_waiters() >= WORKERS, "the downloads to wait for the lock")
        try:
            answer = admin.call("GET", "/api/v1/users/me", timeout=PROBE_S)
            if answer.status_code != 200:
                failures.append(f"while downloads waited, CTFd answered {answer.status_code}")
        except requests.Timeout:
            failures.append(f"while downloads waited, no worker answered in {PROBE_S} s")
    for thread in threads:
        thread.join(TIMEOUT_S)
    held = [variant_of(answers[player], variants)["id"] for player in players]
    if len(set(held)) != len(players):
        failures.append(f"once the lock went, the teams got variants {held}")
    return failures


def refused_write_stores_nothing(event: Event) -> list:
    """An upload folder that refuses writes in the middle of a load: one clear
    refusal, nothing stored, and the same load works once it takes writes."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id = admin.api("POST", "/api/v1/challenges", json={
        "name": "refused write", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": "puzzle_pool"})["id"]
    load = {"variants": [made_up_variant(n, f"flag{{refused{n}}}") for n in range(1, 4)]}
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


def admin_lists_page_and_search(event: Event) -> list:
    """At an event's size the pool's page and status show a page at a time,
    searched by a name or a variant number, and the figures stay whole."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id = admin.api("POST", "/api/v1/challenges", json={
        "name": "paged", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": "puzzle_pool"})["id"]
    count = PER_PAGE + 10
    admin.api("POST", f"{PLUGIN_API}/{challenge_id}/variants", json={"variants": [
        made_up_variant(n, f"flag{{paged{n}}}") for n in range(1, count + 1)]})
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


def crafted_location_never_followed(event: Event) -> list:
    """A variant whose stored location leads out of the upload folder (as a
    crafted backup could hold) is never served or deleted, and the admin page
    names it."""
    kit, admin = event.kit, Admin(event.kit)
    crafted = admin.api("POST", "/api/v1/challenges", json={
        "name": "crafted", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": "puzzle_pool"})["id"]
    admin.api("POST", f"{PLUGIN_API}/{crafted}/variants", json={"variants": [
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


def ctfd_reset_leaves_no_program(event: Event) -> list:
    """CTFd's reset of the challenges deletes them without the plugin: no
    program stays stored. (It clears every pool.)"""
    kit = event.kit
    new_pool(Admin(kit), "reset", 2)
    admin = Player(kit.url, kit.read("admin_user"), kit.read("admin_password"))
    admin.form("/admin/reset", {"challenges": "y"})
    left = uploads(kit)
    return [f"{left} program(s) left in the upload folder"] if left else []


def user_mode(event: Event) -> list:
    """Each account is a team of one: the page says so, a user downloads a
    variant of its own, and a deleted user's variant stays its own; records
    made in team mode stay a team's."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "solo", 3)
    _, owned, _ = holding(kit, admin, challenge_id, variants, "teamed", "ted")
    copier, _, _ = holding(kit, admin, challenge_id, variants, "copying", "cody")
    copier.submit(challenge_id, owned["flag"])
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
        kinds = {(row["submitted_by_kind"], row["owner_kind"])
                 for row in csv_rows(admin, challenge_id)}
        if kinds != {("team", "team")}:
            failures.append(f"records made in team mode read as {kinds}")
    finally:
        admin.configure(user_mode="teams")
    return failures


def restart_keeps_assignments_and_records(event: Event) -> list:
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "lasting", 2)
    _, owned, _ = holding(kit, admin, challenge_id, variants, "lasting", "lara")
    copier, _, _ = holding(kit, admin, challenge_id, variants, "copycats", "carla")
    copier.submit(challenge_id, owned["flag"])
    records = shared_records(admin, challenge_id)
    kit.stop()
    kit.start()
    failures = []
    again = variant_of(Player(kit.url, "lara").get(link_of(challenge_id)), variants)
    if again != owned:
        failures.append("the variant changed over the restart")
    if shared_records(Admin(kit), challenge_id) != records or not records:
        failures.append(f"the shared-flag records went from {records} to "
                        f"{shared_records(Admin(kit), challenge_id)}")
    return failures


IMPORT_FILES_S = 30


def backup_export_and_import(event: Event) -> list:
    """CTFd's backup of a used-up pool, exported and imported into a fresh
    CTFd (on MariaDB from SQLite, where CTFd imports into no SQLite; else on
    the same database): every program, assignment, waiting team and record
    is there; a larger pool then serves the waiting team, and new teams
    racing get free variants. The shared server is back afterwards."""
    kit, fresh, admin = event.kit, event.fresh, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "backed", 2)
    _, owned, _ = holding(kit, admin, challenge_id, variants, "backers", "bea")
    copier, _, _ = holding(kit, admin, challenge_id, variants, "backcopiers", "bill")
    copier.submit(challenge_id, owned["flag"])
    admin.team_with_members("backwaiters", ["will"])
    Player(kit.url, "will").get(link_of(challenge_id))
    before = (status_of(admin, challenge_id), csv_rows(admin))
    backup = admin.call("GET", "/admin/export")
    assert backup.status_code == 200, f"export answered {backup.status_code}"
    token = kit.token()
    kit.stop()
    try:
        fresh.start()
        return imported(event, backup.content, token, challenge_id, before, variants) + \
            grown(event, token, challenge_id, owned)
    finally:
        fresh.stop()
        kit.start()


def imported(event: Event, backup: bytes, token: str, challenge_id: int, before: tuple,
             variants: dict) -> list:
    kit, fresh = event.kit, event.fresh
    importer = Player(fresh.url, fresh.read("admin_user"), fresh.read("admin_password"))
    importer.post("/admin/import", data={"nonce": importer.nonce},
                  files={"backup": ("backup.zip", backup, "application/zip")})
    restored = Admin(fresh, token)

    def done():
        try:
            page = restored.call("GET", "/admin/import")
        except requests.RequestException:
            return False
        return page.status_code == 200 and ('id="end-time"' in page.text or
                                            "Import Error" in page.text)
    wait_for(done, "the import")
    page = restored.call("GET", "/admin/import").text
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
                if digest(restored.call("GET", f"/admin/puzzle_pool/{challenge_id}/variant/"
                                        f"{number}").content) not in variants]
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
    admin.api("POST", f"{PLUGIN_API}/{challenge_id}/variants", json={"variants": larger})
    variants = {entry["sha256"]: entry for entry in larger}
    failures = []
    if variant_of(Player(fresh.url, "bea").get(link_of(challenge_id)), variants) != owned:
        failures.append("the backers' variant changed")
    served = variant_of(Player(fresh.url, "will").get(link_of(challenge_id)), variants)
    after = status_of(admin, challenge_id)
    if [row for row in after["assignments"]
            if row["account"]["name"] != "backwaiters"] != before:
        failures.append("loading a larger pool changed an assignment")
    if served["id"] <= 2 or after["waiting"]:
        failures.append(f"the waiting team got variant {served['id']}")
    return failures + racing([fresh], admin, challenge_id, variants, "new", 2)


def cases(database: str) -> list:
    """(name, case, whether it needs the second app server), in the order a
    whole run takes them: the first drops the plugin's tables; the reset
    wants no file stored behind the plugin's back, which the last leaves."""
    on_a_database_server = [] if database == "sqlite" else [
        *((f"{side}_outage_mid_rush", lambda event, side=side: outage_mid_rush(event, side),
           False) for side in (database, "redis")),
        ("a_worker_waiting_on_the_database_serves_others", waiting_worker_serves_others, False)]
    return [
        ("several_workers_load_the_new_plugin", several_workers_load_the_new_plugin, True),
        ("racing_downloads", racing_downloads, True),
        ("ctfcli_owns_the_challenge", ctfcli_owns_the_challenge, False),
        ("refused_write_stores_nothing", refused_write_stores_nothing, False),
        *on_a_database_server,
        ("teams_download_and_solve", teams_download_and_solve, False),
        ("shared_flag_recorded", shared_flag_recorded, False),
        ("no_way_to_another_variant", no_way_to_another_variant, False),
        ("ctfd_rules", ctfd_rules, False),
        ("moved_member_plays_for_the_new_team", moved_member, False),
        ("one_player_cannot_drain_the_pool", draining, False),
        ("records_name_the_team_by_id_and_name_now", renamed_team, False),
        ("exact_flags", exact_flags, False),
        ("hostile_names_in_the_csv", hostile_names, False),
        ("deleted_account", deleted_account, False),
        ("bad_requests", bad_requests, False),
        ("submissions_not_text", submissions_not_text, False),
        ("pool_used_up", pool_used_up, False),
        ("last_variant_raced_by_one_team", last_variant_raced, False),
        ("admin_lists_page_and_search", admin_lists_page_and_search, False),
        ("user_mode", user_mode, False),
        ("restart_keeps_assignments_and_records", restart_keeps_assignments_and_records, False),
        ("backup_export_and_import", backup_export_and_import, False),
        ("ctfd_reset_leaves_no_program", ctfd_reset_leaves_no_program, False),
        ("crafted_location_never_followed", crafted_location_never_followed, False),
    ]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--kit", "--plugin", "--work", "--answer"):
        parser.add_argument(option, required=True)
    parser.add_argument("--database", choices=("sqlite", "mariadb", "postgres"), required=True)
    parser.add_argument("--case", action="append", default=[], help="run this case alone "
                        "(again for more); by default every case, in order")
    args = parser.parse_args()
    chosen = [case for case in cases(args.database) if not args.case or case[0] in args.case]
    unknown = set(args.case) - {name for name, _, _ in chosen}
    if unknown:
        print(f"no such case: {', '.join(sorted(unknown))}", file=sys.stderr)
        return 2
    if not have_kit(args.kit):
        return without_kit(args.kit)

    shutil.rmtree(args.work, ignore_errors=True)
    kit = Kit(args.kit, os.path.join(args.work, "data"), args.database, WORKERS, [args.plugin])
    # Where events run several app servers (on a database server), a second
    # one on the same database, Redis and upload folder.
    second = None
    if args.database != "sqlite" and any(needs for _, _, needs in chosen):
        second = Kit(args.kit, os.path.join(args.work, "second"), args.database, WORKERS,
                     [args.plugin], join=kit.data)
    fresh = Kit(args.kit, os.path.join(args.work, "imported"),
                "mariadb" if args.database == "sqlite" else args.database, WORKERS, [args.plugin])
    event = Event(kit, second, fresh, args.work, args.answer)
    results = []
    try:
        kit.start()
        if second:
            second.start()
        for number, (name, case, _) in enumerate(chosen):
            if event.second and not any(needs for _, _, needs in chosen[number:]):
                event.second.stop()  # before a case may stop the server it joins
                event = event._replace(second=None)
            try:
                results.append((name, case(event)))
            except Exception:  # the other cases run all the same
                traceback.print_exc()
                results.append((name, ["it stopped (above)"]))
    finally:
        if second:
            second.stop()  # before the server whose database it uses
        kit.stop()
        fresh.stop()  # whether it started or not
    return report(results, args.work)


if __name__ == "__main__":
    sys.exit(main())

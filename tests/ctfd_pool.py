"""The CTFd plugin's tests share this: the servers they start (pytest
fixtures, one set for each test module and setup) and the helpers that
make pools, teams and players on them. Every server is started on 127.0.0.1
with its data in pytest's temporary folder, and stopped at the end whatever
happens.

The variants are made up: a download is compared byte for byte with what was
loaded, and the programs themselves are the Windows build's business (its
ctfd_wine test serves real ones). Each case makes its own pool challenge,
teams and players on the servers of its module, so that any case passes
alone and in any order (--reverse runs them backwards).

Where there is no kit, the tests are skipped with one line that says what to
provide (under CI they fail).
"""

import collections
import contextlib
import csv
import hashlib
import io
import os
import re
import signal
import sqlite3
import subprocess
import threading
import time

import pytest

from ctfd.puzzle_pool import names
from tests.ctfd_kit import (DEFAULT_KIT, DEFAULT_PLUGIN, Admin, Kit, Player, download_path,
                            from_store, have_kit, load_path, made_up_variant, pool_page, requests,
                            status_path, wait_for)
from tests.support import tool
from tools import handout, pool

# Where the plugin runs, as events run it: each database with the upload
# folder, and MariaDB with the S3 store, as hosted CTFd keeps its files.
SETUPS = {"sqlite": ("sqlite", "filesystem"), "mariadb": ("mariadb", "filesystem"),
          "postgres": ("postgres", "filesystem"), "s3": ("mariadb", "s3")}
IMPORT_FILES_S = 30

TIMEOUT_S = 120
WORKERS = 4
TABLES = ("puzzle_pool_actions", "puzzle_pool_waiting", "puzzle_pool_shared_flags",
          "puzzle_pool_variants", "puzzle_pool_files")


# The servers a case uses: the CTFd, a second app server on its database
# (None on SQLite, or where the case needs none), the fresh CTFd that a
# backup is imported into, the work folder and the organiser's answer.
Event = collections.namedtuple("Event", "kit second fresh work answer")


def digest(content: bytes) -> str:
    return hashlib.sha256(content).hexdigest()


def new_pool(admin: Admin, name: str, count: int, state: str = "visible") -> tuple:
    """A pool challenge of its own with `count` made-up variants, flags
    flag{NAME1}...: its id, and its variants by the sha256 of their program."""
    challenge_id = admin.api("POST", "/api/v1/challenges", json={
        "name": name, "category": "misc", "description": "x", "value": 1, "state": state,
        "type": names.TYPE})["id"]
    entries = [made_up_variant(n, f"flag{{{name}{n}}}", file=handout.ARCHIVE)
               for n in range(1, count + 1)]
    admin.api("POST", load_path(challenge_id), json={"variants": entries})
    return challenge_id, {entry["sha256"]: entry for entry in entries}


def new_standard(admin: Admin, name: str) -> int:
    return admin.api("POST", "/api/v1/challenges", json={
        "name": name, "category": "misc", "description": "x", "value": 1,
        "state": "visible", "type": "standard"})["id"]


def variant_of(response: requests.Response, variants: dict) -> dict:
    assert response.status_code == 200, f"download answered {response.status_code}"
    return variants[digest(response.content)]


def holding(kit: Kit, admin: Admin, challenge_id: int, variants: dict, team: str,
            member: str) -> tuple:
    """A team of one member who has downloaded the team's variant: the
    member, the variant, and the team."""
    made = admin.team_with_members(team, [member])
    player = Player(kit.url, member)
    return player, variant_of(player.download(challenge_id), variants), made


def players_of_own_teams(kit: Kit, admin: Admin, prefix: str, count: int) -> list:
    """Players PREFIX0... logged in, each the one member of a team of its
    name."""
    for number in range(count):
        admin.team_with_members(f"{prefix}{number}", [f"{prefix}{number}"])
    return [Player(kit.url, f"{prefix}{number}") for number in range(count)]


def status_of(admin: Admin, challenge_id: int) -> dict:
    return admin.api("GET", status_path(challenge_id))


def locations_of(kit: Kit, challenge_id: int) -> dict:
    """Where each variant of a pool is stored, by its number."""
    return {int(number): location for number, location in kit.sql(
        "SELECT number, location FROM puzzle_pool_variants "
        f"WHERE challenge_id = {challenge_id}")}


def uploads(kit: Kit) -> int:
    """How many files CTFd's storage holds."""
    return len(kit.stored())


def csv_rows(admin: Admin, challenge_id=None) -> list:
    """The shared flags as exported, oldest first; of one pool, or all."""
    rows = csv.DictReader(io.StringIO(admin.call("GET", names.SHARED_CSV_ROUTE).text))
    return [row for row in reversed(list(rows))
            if challenge_id is None or row["challenge_id"] == str(challenge_id)]


def shared_records(admin: Admin, challenge_id: int) -> list:
    """A pool's shared flags, oldest first, by the names of the time."""
    return [(row["submitted_by_name_then"], row["user_name_then"], row["owner_name_then"],
             int(row["variant"])) for row in csv_rows(admin, challenge_id)]


def servers_of(event: Event) -> list:
    return [event.kit] + ([event.second] if event.second else [])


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
        server = servers[slot[1] % len(servers)].url
        url = server + download_path(challenge_id)
        start.wait()
        for _ in range(3):  # as a player tries again after an error
            try:
                got[slot] = from_store(player.session.get(url, timeout=TIMEOUT_S,
                                                          allow_redirects=False), server)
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


def remedy(kit: Kit, route: str, challenge_id: int, **fields) -> int:
    """An admin's form on the pool's page, sent in CTFd's admin session."""
    admin = Player(kit.url, kit.read("admin_user"), kit.read("admin_password"))
    page = admin.get(pool_page(challenge_id))
    assert route.format(challenge_id=challenge_id) in page.text, "the page has no such form"
    return admin.session.post(kit.url + route.format(challenge_id=challenge_id),
                              data=dict(fields, nonce=admin.nonce), timeout=TIMEOUT_S,
                              allow_redirects=False).status_code


def install_and_load(kit: Kit, folder: str, install: bool = True) -> int:
    """The organiser's way with a pool's folder: ctfcli makes its challenge
    (unless the organiser has made it), load_pool loads its variants. The
    challenge's id."""
    if install:
        kit.ctfcli("challenge", "install", os.path.join(folder, pool.CHALLENGE))
    loaded = subprocess.run(tool("load_pool") + ["--url", kit.url,
                            os.path.join(folder, pool.MANIFEST)],
                            env=dict(os.environ, CTFD_TOKEN=kit.token()),
                            stdout=subprocess.PIPE, check=True, timeout=TIMEOUT_S)
    print(loaded.stdout.decode().strip())
    return int(re.match(rb"challenge (\d+)", loaded.stdout)[1])


def stored_whole(kit: Kit) -> list:
    """Every variant's program is in CTFd's storage and every program
    there has its row: what a crash or a refused write must never break."""
    rows = {row[0] for row in kit.sql("SELECT location FROM puzzle_pool_variants")}
    ledger = {row[0] for row in kit.sql("SELECT location FROM puzzle_pool_files")}
    ledger |= {row[0] for row in kit.sql("SELECT location FROM files")}  # CTFd's own
    on_disk = set(kit.stored())
    failures = [f"variant without its program: {location}" for location in rows - on_disk]
    failures += [f"program without its row: {location}" for location in on_disk - ledger]
    return failures


@pytest.fixture(scope="module", params=list(SETUPS))
def setup(request) -> str:
    """Where the module's servers run (a database and a file storage): each
    in turn."""
    return request.param


@pytest.fixture(scope="session")
def kit_folder(request) -> str:
    folder = request.config.getoption("kit") or DEFAULT_KIT
    if not have_kit(folder):
        if os.environ.get("CI") == "true":
            pytest.fail(f"no CTFd kit at {folder}: CI must run the CTFd tests (run its "
                        "install-deps, as ./run-tests does)")
        pytest.skip(f"no CTFd kit at {folder} (provide one with install-deps and serve, as "
                    "../shared/ctfd is)")
    return folder


@pytest.fixture(scope="session")
def plugin_folder(request) -> str:
    return request.config.getoption("plugin") or DEFAULT_PLUGIN


@contextlib.contextmanager
def started(server: Kit):
    """A server started, and stopped when the block ends, however it ends."""
    try:
        server.start()
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def ctfd_version(request) -> str:
    """The CTFd release the servers run (--ctfd), by default the kit's."""
    return request.config.getoption("ctfd") or ""


@pytest.fixture(scope="module")
def kit(setup, kit_folder, plugin_folder, ctfd_version, tmp_path_factory):
    """The module's CTFd on its database and storage, with several workers."""
    database, storage = SETUPS[setup]
    data = str(tmp_path_factory.mktemp(f"ctfd-{setup}"))
    with started(Kit(kit_folder, data, database, WORKERS, [plugin_folder],
                     storage=storage, ctfd=ctfd_version)) as server:
        yield server


@pytest.fixture(scope="module")
def second(kit, kit_folder, plugin_folder, tmp_path_factory):
    """Where events run several app servers (on a database server), a second
    one on the kit's database, Redis and storage; None on SQLite."""
    if kit.database == "sqlite":
        yield None
        return
    data = str(tmp_path_factory.mktemp("second"))
    with started(Kit(kit_folder, data, kit.database, WORKERS, [plugin_folder],
                     join=kit.data, storage=kit.storage)) as server:
        yield server


@pytest.fixture(scope="module")
def fresh(kit, kit_folder, plugin_folder, ctfd_version, tmp_path_factory):
    """A CTFd that a backup is imported into, not started: on MariaDB from
    SQLite, where CTFd imports into no SQLite; else on the same database."""
    data = str(tmp_path_factory.mktemp("imported"))
    server = Kit(kit_folder, data, "mariadb" if kit.database == "sqlite" else kit.database,
                 WORKERS, [plugin_folder], storage=kit.storage, ctfd=ctfd_version)
    try:
        yield server
    finally:
        server.stop()  # whether it started or not


@pytest.fixture
def event(request, kit, answer, tmp_path) -> "Event":
    """The servers a case uses: the module's CTFd, and those its mark
    `servers` names ("second", "fresh"), a work folder and the answer."""
    mark = request.node.get_closest_marker("servers")
    named = mark.args if mark else ()
    return Event(kit, request.getfixturevalue("second") if "second" in named else None,
                 request.getfixturevalue("fresh") if "fresh" in named else None,
                 str(tmp_path), answer)

"""Downloads: each team its own variant, under CTFd's rules, whatever
the race; several workers and app servers; a pool used up; user mode.

The plugin in a real CTFd from the kit, as tests/ctfd_pool.py starts it."""

import os
import re
import signal
import threading

import pytest

from ctfd.puzzle_pool import names
from tests.ctfd_kit import (Admin, Kit, Player, download_path, load_path, made_up_variant,
                            pool_page, requests, variant_path, wait_for)
from tests.ctfd_pool import (TIMEOUT_S, WORKERS, TABLES, Event, new_pool, new_standard,
                             variant_of, holding, status_of, csv_rows, shared_records, servers_of,
                             settled, booted_badly, indexes_of, tables_made, racing,
                             locations_of, remedy)
from tools import handout

RELOAD_ROUNDS = 3
RACING_TEAMS = 8
LAST_VARIANT_ROUNDS = 12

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
    ("admins_only", {"challenge_visibility": "admins"}, {}, "ruth", 403),
    ("no_team", {}, {}, "loner", 302),
    ("hidden", {}, {"state": "hidden"}, "ruth", 404),
    ("locked", {}, {"state": "locked"}, "ruth", 403),
    ("prerequisite_unsolved", {}, {"requirements": "unsolved"}, "ruth", 403),
    ("prerequisite_deleted", {}, {"requirements": "deleted"}, "ruth", 200),
]
DEFAULTS = {"paused": False, "start": None, "end": None, "view_after_ctf": False,
            "verify_emails": False, "challenge_visibility": "private"}


@pytest.mark.servers("second")
def test_several_workers_load_the_new_plugin(event: Event) -> None:
    """The plugin's tables gone, as on a CTFd that never ran it: a reload of
    every app server starts all their workers at once, each loading the
    plugin. (It drops every pool; the cases beside it make their own.)"""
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
                    "GET", names.SHARED_ROUTE).status_code for _ in range(2 * WORKERS)}
            except requests.RequestException:
                answers = {"no answer"}
            if answers != {200}:
                failures.append(f"round {round_number}, {server.url}: answered {answers}")
        for table, index in (("puzzle_pool_variants", names.FREE_INDEX),
                             ("puzzle_pool_shared_flags", names.RECORDS_INDEX)):
            if index not in indexes_of(kit, table):
                failures.append(f"round {round_number}: no index {index}")
        revisions = kit.sql(f"SELECT COUNT(*) FROM config WHERE {kit.quoted('key')} = "
                            "'puzzle_pool_alembic_version'")
        if kit.database != "sqlite" and revisions != [("1",)]:  # SQLite stores none
            failures.append(f"round {round_number}: the revision is stored {revisions} times")
        if failures:
            break
    assert failures == []


@pytest.mark.servers("second")
def test_racing_downloads(event: Event) -> None:
    admin = Admin(event.kit)
    challenge_id, variants = new_pool(admin, "racing", RACING_TEAMS + 2)
    assert racing(servers_of(event), admin, challenge_id, variants, "racer", RACING_TEAMS) == []


def test_teams_download_and_solve(event: Event) -> None:
    """Three teams download their variants (one each, the same for every
    member, under the hand-out's name; a HEAD request takes none) and solve
    them with their own flags; another team's flag is incorrect."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "story", 5)
    admin.team_with_members("alpha", ["alice", "albert"])
    admin.team_with_members("beta", ["bob"])
    admin.team_with_members("gamma", ["gina"])
    players = {name: Player(kit.url, name) for name in ("alice", "albert", "bob", "gina")}
    link = download_path(challenge_id)
    failures = []
    head = players["gina"].session.head(kit.url + link, timeout=TIMEOUT_S)
    if head.status_code == 200 or status_of(admin, challenge_id)["assigned"]:
        failures.append(f"a HEAD request answered {head.status_code} and took a variant")
    answers = {team: players[member].download(challenge_id)
               for team, member in (("alpha", "alice"), ("beta", "bob"), ("gamma", "gina"))}
    own = {team: variant_of(answer, variants) for team, answer in answers.items()}
    names = {answer.headers.get("Content-Disposition") for answer in answers.values()}
    if names != {f"attachment; filename={handout.ARCHIVE}"}:
        failures.append(f"the downloads are named {names}")
    if len({entry["id"] for entry in own.values()}) != 3:
        failures.append(f"the three teams share variants: {own}")
    for member, team in (("alice", "alpha"), ("albert", "alpha"), ("bob", "beta")):
        again = variant_of(players[member].download(challenge_id), variants)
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
    assert failures == []


def test_no_way_to_another_variant(event: Event) -> None:
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "private", 2)
    holding(kit, admin, challenge_id, variants, "holders", "hugo")
    snooper, other, _ = holding(kit, admin, challenge_id, variants, "snoopers", "sam")
    standard = new_standard(admin, "another")
    location = next(location for number, location in locations_of(kit, challenge_id).items()
                    if number != other["id"])
    failures = []
    for name, response in (
            ("logged_out", requests.get(kit.url + download_path(challenge_id),
                                        allow_redirects=False, timeout=TIMEOUT_S)),
            ("another_challenge", snooper.download(standard)),
            ("admin_variant_url", snooper.get(
                variant_path(challenge_id, 3 - other['id']))),
            ("files_route", snooper.get("/files/" + location))):
        if response.status_code == 200:
            failures.append(f"{name}: served")
    assert failures == []


def test_ctfd_rules(event: Event) -> None:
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
            answer = players[who].download(challenge_id)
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
    assert failures == []


def test_moved_member_plays_for_the_new_team(event: Event) -> None:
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
    after = variant_of(mover.download(challenge_id), variants)
    failures = []
    if after["id"] == before["id"]:
        failures.append(f"after the move the download is still the old team's {before['id']}")
    verdict = mover.submit(challenge_id, before["flag"])
    if verdict != "incorrect":
        failures.append(f"the old team's flag was {verdict} for the new team")
    if shared_records(admin, challenge_id) != [("new-team", "mover", "old-team", before["id"])]:
        failures.append(f"the shared flags recorded: {shared_records(admin, challenge_id)}")
    assert failures == []


def team_made_by(player: Player, name: str) -> None:
    """A team made on CTFd's page, its maker the captain."""
    made = player.form("/teams/new", {"name": name, "password": "pw"})
    assert made.status_code == 302, f"{name} could not be made ({made.status_code})"


def test_one_player_cannot_drain_the_pool(event: Event) -> None:
    """A player who makes a team, downloads and disbands it itself, again and
    again, takes variants for names.LEFT_TEAMS_LIMIT teams, then no more; the
    admins see whose downloads took them."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, _ = new_pool(admin, "draining", names.LEFT_TEAMS_LIMIT + 2)
    admin.user("drainer")
    drainer = Player(kit.url, "drainer")
    answers = []
    for round_number in range(names.LEFT_TEAMS_LIMIT + 1):
        team_made_by(drainer, f"drain{round_number}")
        answers.append(drainer.download(challenge_id))
        # The last team goes too: CTFd's import into PostgreSQL, as a user
        # that may not turn its foreign-key checks off, fails on a captain.
        gone = drainer.delete("/api/v1/teams/me", json={})
        assert gone.ok, f"drainer could not disband its team: {gone.text[:200]}"
    failures = []
    codes = [answer.status_code for answer in answers]
    if codes != [200] * names.LEFT_TEAMS_LIMIT + [403]:
        failures.append(f"the drainer's downloads answered {codes}")
    taken = [(row["taken_by"]["name"], row["account"]["id"])
             for row in status_of(admin, challenge_id)["assignments"]]
    if taken != [("drainer", None)] * names.LEFT_TEAMS_LIMIT:
        failures.append(f"the admins see the drainer's variants as {taken}")
    assert failures == []


def test_admin_remedies(event: Event) -> None:
    """On the pool's page an admin lifts a stopped player's limit and gives
    a team its variant now; the page lists both, with the admin's name."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "remedied", names.LEFT_TEAMS_LIMIT + 3)
    player_id = admin.user("remedied")["id"]
    player = Player(kit.url, "remedied")
    for round_number in range(names.LEFT_TEAMS_LIMIT + 1):
        team_made_by(player, f"remedied{round_number}")
        stopped = player.download(challenge_id)
        if round_number < names.LEFT_TEAMS_LIMIT:
            assert player.delete("/api/v1/teams/me", json={}).ok
    assert stopped.status_code == 403
    assert remedy(kit, names.LIFT_ROUTE, challenge_id, user=player_id) == 302
    served = variant_of(player.download(challenge_id), variants)
    team = admin.team_with_members("given", ["given-player"])
    assert remedy(kit, names.GIVE_ROUTE, challenge_id, account=team["id"]) == 302
    given = variant_of(Player(kit.url, "given-player").download(challenge_id), variants)
    assert given != served
    assert remedy(kit, names.GIVE_ROUTE, challenge_id, account=team["id"]) == 409
    assert remedy(kit, names.GIVE_ROUTE, challenge_id, account="x") == 400
    page = admin.call("GET", pool_page(challenge_id)).text
    assert page.count('class="puzzle-pool-action"') == 2
    assert f"gave variant {given['id']}" in page and "lifted the limit" in page
    assert kit.read("admin_user") in page


def admin_mover(admin: Admin, name: str, player_id: int):
    """What puts the player in a new team of an admin's, out of the last."""
    teams = []

    def next_team(round_number):
        if teams:
            admin.api("DELETE", f"/api/v1/teams/{teams[-1]}/members",
                      json={"user_id": player_id})
        teams.append(admin.api("POST", "/api/v1/teams", json={
            "name": f"{name}{round_number}", "password": "pw"})["id"])
        admin.api("POST", f"/api/v1/teams/{teams[-1]}/members", json={"user_id": player_id})
    return next_team


def moved_by_an_admin(kit: Kit, admin: Admin, name: str) -> tuple:
    """An admin moves the player from team to team."""
    player_id = admin.user(name)["id"]
    return Player(kit.url, name), admin_mover(admin, name, player_id)


def captains_disband(kit: Kit, admin: Admin, name: str) -> tuple:
    """The player joins teams that their captains then disband."""
    admin.user(name)
    player = Player(kit.url, name)
    captains = []

    def next_team(round_number):
        if captains:
            gone = captains[-1].delete("/api/v1/teams/me", json={})
            assert gone.ok, f"the captain could not disband: {gone.text[:200]}"
        admin.user(f"{name}-captain{round_number}")
        captains.append(Player(kit.url, f"{name}-captain{round_number}"))
        team_made_by(captains[-1], f"{name}{round_number}")
        joined = player.form("/teams/join", {"name": f"{name}{round_number}", "password": "pw"})
        assert joined.status_code == 302, f"the player could not join ({joined.status_code})"
    return player, next_team


def deleted_by_an_admin(kit: Kit, admin: Admin, name: str) -> tuple:
    """The player makes teams that an admin deletes."""
    admin.user(name)
    player = Player(kit.url, name)
    made = []

    def next_team(round_number):
        if made:
            admin.api("DELETE", f"/api/v1/teams/{made[-1]}")
        team_made_by(player, f"{name}{round_number}")
        made.append(player.get("/api/v1/teams/me").json()["data"]["id"])
    return player, next_team


def user_mode_switched(kit: Kit, admin: Admin, name: str) -> tuple:
    """The player makes a team and disbands it itself (which counts once);
    the event switches to user mode, where the player downloads its own
    variant, and back, where an admin puts it in a team after another."""
    player_id = admin.user(name)["id"]
    player = Player(kit.url, name)
    move = admin_mover(admin, name, player_id)

    def next_team(round_number):
        if round_number == 0:
            team_made_by(player, f"{name}{round_number}")
        elif round_number == 1:
            gone = player.delete("/api/v1/teams/me", json={})
            assert gone.ok, f"the player could not disband: {gone.text[:200]}"
            admin.configure(user_mode="users")
        else:
            admin.configure(user_mode="teams")
            move(round_number)
    return player, next_team


# What others do to a player's teams never counts against its downloads.
NOT_THE_PLAYERS_DOING = {"moved_by_an_admin": moved_by_an_admin,
                         "captains_disband": captains_disband,
                         "deleted_by_an_admin": deleted_by_an_admin,
                         "user_mode_switched": user_mode_switched}


@pytest.mark.parametrize("scenario", NOT_THE_PLAYERS_DOING)
def test_honest_player_never_stopped(event: Event, scenario: str) -> None:
    """A player whose teams others change (an admin's moves and deletes,
    another captain's disband, a switch of the user mode) downloads in every
    team it comes to."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, _ = new_pool(admin, f"fair {scenario}", names.LEFT_TEAMS_LIMIT + 2)
    player, next_team = NOT_THE_PLAYERS_DOING[scenario](kit, admin, scenario.replace("_", ""))
    codes = []
    try:
        for round_number in range(names.LEFT_TEAMS_LIMIT + 1):
            next_team(round_number)
            codes.append(player.download(challenge_id).status_code)
    finally:
        admin.configure(user_mode="teams")
    assert codes == [200] * (names.LEFT_TEAMS_LIMIT + 1)


def test_pool_used_up(event: Event) -> None:
    """Once every variant is held, the next team is told to ask the
    organisers, waits, and the admins see it."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "scarce", 2)
    for team, member in (("first", "fay"), ("second", "sid")):
        holding(kit, admin, challenge_id, variants, team, member)
    admin.team_with_members("latecomer", ["lena"])
    answer = Player(kit.url, "lena").download(challenge_id)
    status = status_of(admin, challenge_id)
    failures = []
    if answer.status_code != 503 or "ask the organisers" not in answer.text:
        failures.append(f"a used-up pool answered {answer.status_code}")
    if [row["account"]["name"] for row in status["waiting"]] != ["latecomer"] \
            or status["free"]:
        failures.append(f"the admins see {status['free']} free, waiting {status['waiting']}")
    if "The pool is used up" not in admin.call("GET", pool_page(challenge_id)).text:
        failures.append("the pool's page does not say it is used up")
    # A variant more: the waiting team is served it and waits no longer.
    larger = [made_up_variant(n, f"flag{{scarce{n}}}", file=handout.ARCHIVE) for n in (1, 2, 3)]
    admin.api("POST", load_path(challenge_id), json={"variants": larger})
    served = Player(kit.url, "lena").download(challenge_id)
    status = status_of(admin, challenge_id)
    if served.status_code != 200 or status["waiting"]:
        failures.append(f"with a variant more, the latecomer got {served.status_code} and "
                        f"{len(status['waiting'])} team(s) still wait")
    assert failures == []


def test_last_variant_raced_by_one_team(event: Event) -> None:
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
            answers[slot] = player.download(challenge_id)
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
    assert failures == []


def test_user_mode(event: Event) -> None:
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
        held = variant_of(uma.download(challenge_id), variants)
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
    assert failures == []



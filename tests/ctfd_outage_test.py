"""The database server or Redis lost mid-rush, and downloads waiting on
the database: clear answers, service back by itself, nothing lost.

The plugin in a real CTFd from the kit, as tests/ctfd_pool.py starts it."""

import collections
import threading
import time

import pytest

from ctfd.puzzle_pool import names
from tests.ctfd_kit import (POOL_SIZE, Admin, Kit, Player, load_path, made_up_variant, requests,
                            wait_for)
from tests.ctfd_pool import (TIMEOUT_S, WORKERS, Event, holding, new_pool, variant_of,
                             players_of_own_teams, stored_whole)

# On a database server alone: SQLite has no server to lose.
@pytest.fixture(scope="module", params=["mariadb", "postgres", "s3"])
def setup(request):
    return request.param

PROBE_S = 10  # for a request to be served while downloads wait
OUTAGE_TEAMS = 10
OUTAGE_S = 3
OUTAGE_BACK_S = 60
PILED_UP_EACH = 3 * POOL_SIZE  # downloads waiting in each worker, on average
ARRIVE_S = 2  # for the last of them to reach a worker


def outage_mid_rush(event: Event, side: str) -> list:
    """The database server or Redis killed in the middle of first downloads
    and started again: while the database is down a download is served or
    refused in one clear answer (503), service comes back by itself, and
    afterwards no variant is held twice, no team's variant changed, and no
    program lost its row or its file."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id = admin.api("POST", "/api/v1/challenges", json={
        "name": f"outage of {side}", "category": "misc", "description": "x", "value": 1,
        "state": "visible", "type": names.TYPE})["id"]
    admin.api("POST", load_path(challenge_id), json={"variants": [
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
                answer = players[number].download(challenge_id)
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


@pytest.mark.parametrize("side", ["database", "redis"])
def test_outage_mid_rush(event, side):
    assert outage_mid_rush(event, event.kit.database if side == "database" else side) == []


def test_a_worker_waiting_on_the_database_serves_others(event: Event) -> None:
    """While first downloads wait for the database (their table locked, as
    a long maintenance statement holds it), a request that needs no such
    lock is served: a worker that waits for the database serves its other
    requests meanwhile, however many of its downloads wait."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "waiting", 2 * WORKERS)
    players = players_of_own_teams(kit, admin, "waiting", 2 * WORKERS)
    answers = {}

    def fetch(player):
        answers[player] = player.download(challenge_id)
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
    assert failures == []


def one_holder(event: Event, name: str) -> tuple:
    """A pool of one variant, held by a player's team: the pool, its
    variants, the player and the variant."""
    admin = Admin(event.kit)
    challenge_id, variants = new_pool(admin, name, 1)
    player, own, _ = holding(event.kit, admin, challenge_id, variants, name, f"{name}-player")
    return challenge_id, variants, player, own


def pile_up(kit: Kit, challenge_id: int, player: Player, while_locked) -> list:
    """The player's downloads, WORKERS * PILED_UP_EACH at once, sent while
    the pool's table is locked; while_locked(answers) runs before the lock
    goes. Their answers."""
    answers = []

    def fetch():
        answers.append(player.download(challenge_id))
    threads = [threading.Thread(target=fetch) for _ in range(WORKERS * PILED_UP_EACH)]
    with kit.table_locked("puzzle_pool_variants"):
        for thread in threads:
            thread.start()
        while_locked(answers)
    for thread in threads:
        thread.join(TIMEOUT_S)
    return answers


def test_downloads_waiting_on_the_database_are_served_when_it_frees(event: Event) -> None:
    """Downloads piling up while the database holds them (their table
    locked, as a long maintenance statement holds it) wait as CTFd's own
    routes do, and each is served once the lock goes: no 5xx."""
    kit = event.kit
    challenge_id, variants, player, own = one_holder(event, "piling")

    def arrived(answers):
        wait_for(lambda: kit.lock_waiters() >= WORKERS, "the downloads to wait for the lock")
        time.sleep(ARRIVE_S)
    answers = pile_up(kit, challenge_id, player, arrived)
    assert [variant_of(answer, variants) for answer in answers] == [own] * len(answers)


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

#!/usr/bin/env python3
"""How fast the puzzle_pool plugin serves programs, beside CTFd serving an
ordinary challenge file of the same size: figures printed, never asserted.

A CTFd from the kit (../shared/ctfd) on MariaDB and Redis with 4 workers, as
CTFd's docker-compose runs it (or on PostgreSQL and Redis, or SQLite), on
127.0.0.1; 200 teams of one player each. Measured with one app server, then
with two on the same database, Redis and upload folder, as events behind a
load balancer run, every other player served by the second (--servers 1 or
2 for one of them; SQLite has one).
First every player opens the pool's challenge, as a player does before the
download button is there (untimed, a few at a time: it fills CTFd's caches
of the player).
Then, each round, every player sends 2 requests at the same moment, all
players together, from several client processes:
  - the ordinary file (the baseline), before and after each round;
  - the rush: every team's first download of its own variant;
  - the repeat: the same downloads again.
Between rounds the pool is handed back behind the server's back, so that the
next rush is a first download again. It prints the p50 and p95 of each, their
ratios to the ordinary file of the same round (the mean of the one before
and the one after), and the median and spread of the ratios over rounds;
then the median time of each request alone, the server doing nothing else;
and last the medians of every setup side by side.
Goal: the rush and the repeat within 1.1x of the ordinary file at p50 and
p95.

    python3 -m bench.ctfd_pool_speed --build build/windows [--kit ../shared/ctfd] [--accounts 200]
        [--rounds 3] [--database mariadb|postgres|sqlite] [--servers 1|2] [--max-overflow N]
        [--plugin DIR]
"""

import argparse
import collections
import concurrent.futures
import gc
import multiprocessing
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from check import answer_data
from ctfd.puzzle_pool import names
from tests.ctfd_kit import (POOL_SIZE, TIMEOUT_S, Admin, Kit, Player, download_path,
                             have_kit, kit_options, requests)
from tools import pool

WORKERS = 4
REQUESTS_EACH = 2
ALONE = 50  # players timed one after another
GOAL = 1.1
SETUP_THREADS = 8  # teams made and players logged in at once
CLIENT_PROCESSES = 8
START_DELAY_S = 1.0  # for the client processes to start and make their threads
# Each worker's pool of database connections keeps 5 and CTFd lets it open
# SQLALCHEMY_MAX_OVERFLOW (20) more for a moment: two app servers of WORKERS
# could open more than MariaDB's default limit, and CTFd's own routes would
# fail. As docs/operations.md tells organisers, the overflow is lowered to
# fit, a few connections left for the bench's own SQL (--max-overflow sets
# it).
CTFD_OVERFLOW = 20
MARIADB_CONNECTIONS = 151
HANDED_BACK = ", ".join(f"{column} = NULL" for column in names.TAKEN)


def send_share(players: list, path: str, start_at: float, results) -> None:
    """One client process: its players' requests, all sent at start_at."""
    gc.disable()  # a collection would stop every thread of the process
    seconds, failures = [], []
    lock = threading.Lock()

    def fetch(player):
        time.sleep(max(0.0, start_at - time.time()))
        began = time.perf_counter()
        response = player.get(path)
        took = time.perf_counter() - began
        with lock:
            seconds.append(took)
            if response.status_code != 200:
                failures.append(f"{path}: {response.status_code}")
    threads = [threading.Thread(target=fetch, args=(player,))
               for player in players for _ in range(REQUESTS_EACH)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results.put((seconds, failures))


def timed_round(players: list, path: str) -> list:
    """Seconds of each request, every player sending its requests at one
    moment, from CLIENT_PROCESSES processes: the threads of one process wait
    for its interpreter lock in turn, and a single client would time that
    queue rather than the server."""
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    start_at = time.time() + START_DELAY_S
    clients = [context.Process(target=send_share, args=(players[first::CLIENT_PROCESSES], path,
                                                        start_at, results))
               for first in range(CLIENT_PROCESSES)]
    for client in clients:
        client.start()
    seconds = []
    for _ in clients:
        share, failures = results.get(timeout=TIMEOUT_S)
        assert not failures, failures[0]
        seconds += share
    for client in clients:
        client.join()
    return seconds


def percentiles(seconds: list) -> tuple:
    ordered = sorted(seconds)
    return statistics.median(ordered), ordered[int(0.95 * (len(ordered) - 1))]


Setup = collections.namedtuple("Setup", "kit second players pool_id ordinary_id file_path")


def stop(setup: Setup) -> None:
    if setup.second:
        setup.second.stop()  # before the server whose database it uses
    setup.kit.stop()


def set_up(args, servers: int, work: str, env: dict, teams: int, threads: int) -> Setup:
    """A CTFd of `servers` app servers in `work`, with a pool of `teams`
    variants (visible) and an ordinary challenge whose file is as large as a
    variant's program; teams of one player each, logged in, each of whom has
    opened the pool's challenge. Stopped by stop(), or here if it fails."""
    # (SQLite's engine has no pool of connections to set.)
    env = {} if args.database == "sqlite" else env
    kit = Kit(args.kit, os.path.join(work, "data"), args.database, WORKERS, [args.plugin], env=env)
    second = Kit(args.kit, os.path.join(work, "second"), args.database, WORKERS,
                 [args.plugin], join=kit.data, env=env) if servers > 1 else None
    try:
        tree = os.path.join(work, "tree")
        os.makedirs(os.path.join(tree, answer_data.SECRET_FOLDER))
        shutil.copy(answer_data.chosen_file(), os.path.join(
            tree, answer_data.LIVE_FILE))
        subprocess.run([sys.executable, "-m", "tools.make_pool", "--count",
                        str(teams), "--out", os.path.join(work, "pool"), "--build",
                        args.build, "--root", tree], check=True, stdout=subprocess.DEVNULL)
        kit.start()
        if second:
            second.start()
        urls = [kit.url] + ([second.url] if second else [])
        kit.ctfcli("challenge", "install", os.path.join(work, "pool", pool.CHALLENGE))
        loaded = subprocess.run([sys.executable, "-m", "tools.load_pool",
                                 "--url", kit.url, os.path.join(work, "pool", "variants.json")],
                                env=dict(os.environ, CTFD_TOKEN=kit.token()), check=True,
                                stdout=subprocess.PIPE, text=True)
        pool_id = int(re.match(r"challenge (\d+)", loaded.stdout)[1])
        admin = Admin(kit)
        admin.api("PATCH", f"/api/v1/challenges/{pool_id}", json={"state": "visible"})
        size = os.path.getsize(os.path.join(work, "pool", "variant-0001.zip"))
        ordinary = admin.api("POST", "/api/v1/challenges", json={
            "name": "ordinary", "category": "misc", "description": "x", "value": 1,
            "state": "visible", "type": "standard"})["id"]
        uploaded = requests.post(kit.url + "/api/v1/files", timeout=60,
                                 headers={"Authorization": f"Token {kit.token()}"},
                                 data={"challenge": ordinary, "type": "challenge"},
                                 files={"file": ("ordinary.zip", os.urandom(size))})
        file_path = "/files/" + uploaded.json()["data"][0]["location"]

        began = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(threads) as setup:
            list(setup.map(lambda n: admin.team_with_members(f"team{n}", [f"player{n}"]),
                           range(teams)))
            players = list(setup.map(lambda n: Player(urls[n % len(urls)], f"player{n}"),
                                     range(teams)))
            # A few at a time: CTFd's challenge view is heavy, and a burst of
            # them failed in CTFd itself with two app servers.
            list(setup.map(lambda player: player.get(f"/api/v1/challenges/{pool_id}"), players))
        print(f"{teams} teams made and logged in ({time.monotonic() - began:.0f} s); "
              f"each program {size} bytes; {args.database}, {len(urls)} app server(s) of "
              f"{WORKERS} workers" + "".join(f", {name}={value}" for name, value in env.items()))
        return Setup(kit, second, players, pool_id, ordinary, file_path)
    except BaseException:
        stop(Setup(kit, second, [], 0, 0, ""))
        raise


def measure(args, servers: int) -> dict:
    """Sets up a CTFd of `servers` app servers, prints the rounds' figures;
    the median ratios over the rounds and the times alone."""
    work = tempfile.mkdtemp(prefix="ctfd-pool-speed-")
    env = {"SQLALCHEMY_MAX_OVERFLOW": overflow(args, servers)}
    setup = set_up(args, servers, work, env, args.accounts, SETUP_THREADS)
    kit, players, pool_id, file_path = setup.kit, setup.players, setup.pool_id, setup.file_path
    try:
        download = download_path(pool_id)
        ordinary = [percentiles(timed_round(players, file_path))]
        ratios = {"rush": [], "repeat": []}
        print(f"{'':24} {'p50 ms':>8} {'p95 ms':>8} {'p50 ratio':>10} {'p95 ratio':>10}")
        for number in range(1, args.rounds + 1):
            if number > 1:
                hand_back(kit, pool_id)
            rush = percentiles(timed_round(players, download))
            repeat = percentiles(timed_round(players, download))
            ordinary.append(percentiles(timed_round(players, file_path)))
            baseline = [statistics.mean(figures[i] for figures in ordinary[-2:]) for i in (0, 1)]
            print(f"round {number}, ordinary file {baseline[0] * 1000:.1f} / "
                  f"{baseline[1] * 1000:.1f} ms (p50 / p95, before and after)")
            for name, (p50, p95) in (("rush", rush), ("repeat", repeat)):
                ratios[name].append((p50 / baseline[0], p95 / baseline[1]))
                print(f"  {name:22} {p50 * 1000:8.1f} {p95 * 1000:8.1f} "
                      f"{p50 / baseline[0]:10.2f} {p95 / baseline[1]:10.2f}")
        print("over the rounds: median ratio (lowest to highest)")
        medians = {}
        for name, pairs in ratios.items():
            medians[name] = [statistics.median(values) for values in zip(*pairs)]
            print(f"  {name:22} " + "   ".join(
                f"p{level} {statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"
                for level, values in zip((50, 95), zip(*pairs))))
        alone = time_alone(kit, pool_id, players[:ALONE], file_path, download)
        print(f"each alone, {ALONE} players one after another (median ms): " + ", ".join(
            f"{name} {seconds * 1000:.1f}" for name, seconds in alone.items()))
        return {"ratios": medians, "alone": alone}
    finally:
        stop(setup)
        shutil.rmtree(work, ignore_errors=True)


def overflow_option(parser) -> None:
    """--max-overflow, which overflow() reads."""
    parser.add_argument("--max-overflow", type=int, metavar="N",
                        help="the workers' SQLALCHEMY_MAX_OVERFLOW (by default CTFd's 20, "
                        "lowered on MariaDB to fit its 151 connections)")


def overflow(args, servers: int) -> int:
    """The workers' SQLALCHEMY_MAX_OVERFLOW: the one asked for, else CTFd's
    default, lowered to fit MariaDB's limit of connections."""
    if args.max_overflow is not None:
        return args.max_overflow
    if args.database == "mariadb":
        return min(CTFD_OVERFLOW, MARIADB_CONNECTIONS // (servers * WORKERS) - POOL_SIZE - 1)
    return CTFD_OVERFLOW


def hand_back(kit: Kit, pool_id: int, keep_disbanded: bool = False) -> None:
    """The pool free again, behind the server's back (but for the variants of
    disbanded teams, where kept)."""
    kept = " AND disbanded_by_user_id IS NULL" if keep_disbanded else ""
    kit.sql(f"UPDATE puzzle_pool_variants SET {HANDED_BACK} WHERE challenge_id = {pool_id}"
            + kept)


def time_alone(kit: Kit, pool_id: int, players: list, file_path: str, download: str) -> dict:
    """The median time of each request with no other in flight: what the
    server's work costs, without the wait behind other requests."""
    hand_back(kit, pool_id)
    seconds = {"ordinary file": [], "first download": [], "repeat": []}
    for player in players:
        for name, path in (("ordinary file", file_path), ("first download", download),
                           ("repeat", download)):
            began = time.perf_counter()
            status = player.get(path).status_code
            seconds[name].append(time.perf_counter() - began)
            assert status == 200, f"{path}: {status}"
    return {name: statistics.median(values) for name, values in seconds.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="a Windows build folder")
    parser.add_argument("--accounts", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    kit_options(parser)
    overflow_option(parser)
    parser.add_argument("--servers", type=int, choices=(1, 2),
                        help="one setup only: 1 app server, or 2 on one database (by default "
                        "both, one after the other; SQLite has one)")
    args = parser.parse_args()
    if not have_kit(args.kit):
        print(f"ctfd_pool_speed: no CTFd kit at {args.kit}")
        return 1
    if args.servers == 2 and args.database == "sqlite":
        print("ctfd_pool_speed: two app servers need a database server (mariadb or postgres)")
        return 1
    setups = [args.servers] if args.servers else [1] if args.database == "sqlite" else [1, 2]
    figures = {}
    for servers in setups:
        print(f"--- {servers} app server(s)")
        figures[servers] = measure(args, servers)
    print(f"--- {args.database}: the median ratios to CTFd's own file over {args.rounds} "
          "round(s), and the median ms alone")
    print(f"{'':22}" + "".join(f"{f'{servers} app server(s)':>24}" for servers in figures))
    print(f"{'':22}" + "".join(f"{'p50':>12}{'p95':>12}" for _ in figures))
    for name in ("rush", "repeat"):
        print(f"  {name:20}" + "".join(f"{ratio:12.2f}" for setup in figures.values()
                                        for ratio in setup["ratios"][name]))
    for name in ("ordinary file", "first download", "repeat"):
        print(f"  {name + ' alone':20}" + "".join(f"{setup['alone'][name] * 1000:12.1f}{'':12}"
                                                  for setup in figures.values()))
    print(f"goal: the rush and the repeat within {GOAL}x of the ordinary file at p50 and p95")
    return 0


if __name__ == "__main__":
    sys.exit(main())

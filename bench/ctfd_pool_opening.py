#!/usr/bin/env python3
"""The opening moment of a pool challenge as players make it, beside the same
moment of an ordinary challenge with CTFd's own file: figures printed, never
asserted.

A CTFd from the kit (../shared/ctfd) on MariaDB or PostgreSQL with Redis and
4 workers, as CTFd's docker-compose runs it, on 127.0.0.1; 1,000 teams of
one player each (--teams). One app server, then two on the same database,
Redis and upload folder (--servers 1 or 2 for one of them), every other
player on the second.
At one moment every player goes through the challenge as a browser does:
CTFd's challenges page, its two challenge API routes (the list, then the
challenge), the file (for the pool its first download, taking a variant)
and the file again; one request after another for each player, all players
together, from several client processes. Each round does that for the
ordinary challenge and for the pool, in turns; the pool is handed back
behind the server's back between rounds.
It prints, for each route of each moment, the answers by status and the
p50 and p95 of their times, and the pool's file beside CTFd's own.
Goals: no 500 from the plugin's routes; the pool's download fails no more
often than CTFd's own file route in the same moment; its p50 and p95 within
1.1x of CTFd's file.

    python3 -m bench.ctfd_pool_opening --build build/windows [--kit ../shared/ctfd]
        [--teams 1000] [--rounds 2] [--database mariadb|postgres] [--servers 1|2]
        [--max-overflow N] [--plugin DIR]
"""

import argparse
import collections
import gc
import multiprocessing
import shutil
import statistics
import sys
import tempfile
import threading
import time

from bench.ctfd_pool_speed import (CLIENT_PROCESSES, GOAL, START_DELAY_S, hand_back, overflow,
                                   overflow_option, set_up, stop)
from tests.ctfd_kit import TIMEOUT_S, download_path, have_kit, kit_options, requests

SETUP_THREADS = 16
ROUTES = ("challenges page", "challenge list", "challenge", "file", "file again")


def moment_of(challenge_id: int, file_path: str) -> list:
    """The paths a player asks for, one after another."""
    return ["/challenges", "/api/v1/challenges", f"/api/v1/challenges/{challenge_id}",
            file_path, file_path]


def outcome(response) -> str:
    """A status as the figures count it; a redirect to the store (S3) is
    the file."""
    return str(response.status_code)


def send_share(players: list, paths: list, start_at: float, results, label: str = "") -> None:
    """One client process: each of its players goes through the paths, all
    of them starting at start_at; each answer named by its route (or the
    label)."""
    gc.disable()  # a collection would stop every thread of the process
    answers, lock = [], threading.Lock()

    def go(player):
        time.sleep(max(0.0, start_at - time.time()))
        for route, path in zip([label] * len(paths) if label else ROUTES, paths):
            began = time.perf_counter()
            try:
                status = outcome(player.get(path))
            except requests.RequestException as error:
                status = type(error).__name__
            with lock:
                answers.append((route, status, time.perf_counter() - began))
    threads = [threading.Thread(target=go, args=(player,)) for player in players]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results.put(answers)


def opening(players: list, paths: list, later=(), later_paths=(), later_by_s=0.0) -> list:
    """Every player's moment at once, from CLIENT_PROCESSES processes: (route,
    status, seconds) of each request; the `later` players go through their
    own paths later_by_s after, their answers named "later"."""
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    start_at = time.time() + START_DELAY_S * 2
    clients = [context.Process(target=send_share, args=(players[first::CLIENT_PROCESSES], paths,
                                                        start_at, results))
               for first in range(CLIENT_PROCESSES)]
    clients += [context.Process(target=send_share, args=(
        list(later)[first::CLIENT_PROCESSES], later_paths, start_at + later_by_s, results,
        "later")) for first in range(CLIENT_PROCESSES) if later]
    for client in clients:
        client.start()
    answers = []
    for _ in clients:
        answers += results.get(timeout=TIMEOUT_S * 5)
    for client in clients:
        client.join()
    return answers


def percentiles(seconds: list) -> tuple:
    ordered = sorted(seconds)
    return statistics.median(ordered), ordered[int(0.95 * (len(ordered) - 1))]


def summary(answers: list) -> dict:
    """For each route: its answers by status, and the p50 and p95 of all its
    requests' times."""
    found = {}
    for route in ROUTES:
        mine = [(status, seconds) for name, status, seconds in answers if name == route]
        found[route] = {"statuses": collections.Counter(status for status, _ in mine),
                        "times": percentiles([seconds for _, seconds in mine])}
    return found


def failures(figures: dict, route: str) -> int:
    """Requests of a route answered otherwise than served (200, or S3's
    redirect)."""
    return sum(count for status, count in figures[route]["statuses"].items()
               if status not in ("200", "302"))


def print_moment(name: str, figures: dict) -> None:
    print(f"  {name}")
    for route in ROUTES:
        p50, p95 = figures[route]["times"]
        statuses = ", ".join(f"{count} x {status}" for status, count in
                             sorted(figures[route]["statuses"].items()))
        print(f"    {route:16} {p50 * 1000:8.1f} {p95 * 1000:8.1f}   {statuses}")


def measure(args, servers: int) -> dict:
    work = tempfile.mkdtemp(prefix="ctfd-pool-opening-")
    env = {"SQLALCHEMY_MAX_OVERFLOW": overflow(args, servers)}
    event = set_up(args, servers, work, env, args.teams, SETUP_THREADS)
    try:
        pool_moment = moment_of(event.pool_id, download_path(event.pool_id))
        ordinary_moment = moment_of(event.ordinary_id, event.file_path)
        print(f"{'':20} {'p50 ms':>8} {'p95 ms':>8}   answers")
        ratios = []
        for number in range(1, args.rounds + 1):
            if number > 1:
                hand_back(event.kit, event.pool_id)
            # The first of a round meets the colder server: they take turns.
            order = [("ordinary", ordinary_moment), ("pool", pool_moment)]
            measured = {}
            for name, paths in (order if number % 2 else order[::-1]):
                measured[name] = summary(opening(event.players, paths))
            print(f"round {number}")
            for name in ("ordinary", "pool"):
                print_moment(name, measured[name])
            for route in ("file", "file again"):
                ours, ctfds = measured["pool"][route]["times"], measured["ordinary"][route]["times"]
                ratios.append((route, ours[0] / ctfds[0], ours[1] / ctfds[1],
                               failures(measured["pool"], route),
                               failures(measured["ordinary"], route),
                               measured["pool"][route]["statuses"].get("500", 0)))
                print(f"    the pool's {route} beside CTFd's: p50 {ratios[-1][1]:.2f}, "
                      f"p95 {ratios[-1][2]:.2f}; not served {ratios[-1][3]} (CTFd's "
                      f"{ratios[-1][4]}), 500s {ratios[-1][5]}")
        return {route: [ratio for ratio in ratios if ratio[0] == route]
                for route in ("file", "file again")}
    finally:
        stop(event)
        shutil.rmtree(work, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="a Windows build folder")
    parser.add_argument("--teams", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=2)
    kit_options(parser)
    overflow_option(parser)
    parser.add_argument("--servers", type=int, choices=(1, 2),
                        help="one setup only (by default 1 app server, then 2)")
    args = parser.parse_args()
    if not have_kit(args.kit):
        print(f"ctfd_pool_opening: no CTFd kit at {args.kit}")
        return 1
    if args.database == "sqlite":
        print("ctfd_pool_opening: the opening moment needs a database server "
              "(mariadb or postgres)")
        return 1
    figures = {}
    for servers in [args.servers] if args.servers else [1, 2]:
        print(f"--- {servers} app server(s)")
        figures[servers] = measure(args, servers)
    print(f"--- {args.database}, {args.teams} teams: the pool's file beside CTFd's, "
          "each round (p50 ratio, p95 ratio, not served: the pool's / CTFd's, 500s)")
    for servers, routes in figures.items():
        for route, rounds in routes.items():
            print(f"  {servers} app server(s), {route:10} " + "; ".join(
                f"{p50:.2f} {p95:.2f} {ours}/{ctfds} {errors}"
                for _, p50, p95, ours, ctfds, errors in rounds))
    print(f"goal: no 500 from the pool; no more failures than CTFd's file; p50 and p95 "
          f"within {GOAL}x of it")
    return 0


if __name__ == "__main__":
    sys.exit(main())

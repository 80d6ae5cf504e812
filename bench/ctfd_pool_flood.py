#!/usr/bin/env python3
"""One account's flood beside honest first downloads: figures printed, never
asserted.

A CTFd from the kit (../shared/ctfd) on MariaDB or PostgreSQL with Redis and
4 workers, one app server. One account past its limit on disbands (its
download is refused) sends 400 requests at one moment; 2 s later 50 honest
teams make their first download at once. The same again with the flood on
CTFd's own file of an ordinary challenge instead of the download (the pool
handed back behind the server's back between them). It prints the honest
downloads' answers by status and their p50 and p95 under each flood.
Goal: under the flood on the download, every honest team served, its p95
within 1.1x of its p95 under the flood on CTFd's own file.

    python3 -m bench.ctfd_pool_flood --build build/windows [--kit ../shared/ctfd]
        [--flood 400] [--honest 50] [--rounds 2] [--database mariadb|postgres]
        [--max-overflow N] [--plugin DIR]
"""

import argparse
import collections
import shutil
import sys
import tempfile

from bench.ctfd_pool_opening import opening, percentiles
from bench.ctfd_pool_speed import GOAL, hand_back, overflow, overflow_option, set_up, stop
from ctfd.puzzle_pool import names
from tests.ctfd_kit import download_path, have_kit, kit_options

FLOOD_AHEAD_S = 2.0


def past_its_limit(kit, pool_id: int, user_name: str) -> None:
    """The user's disbands have thrown away LEFT_TEAMS_LIMIT variants of the
    pool (the last ones), behind the server's back."""
    user_id = kit.sql(f"SELECT id FROM users WHERE name = '{user_name}'")[0][0]
    kit.sql(f"UPDATE puzzle_pool_variants SET account_id = 0, account_kind = 'team', "
            f"disbanded_by_user_id = {user_id} WHERE challenge_id = {pool_id} AND number > "
            f"(SELECT * FROM (SELECT MAX(number) FROM puzzle_pool_variants WHERE "
            f"challenge_id = {pool_id}) AS last) - {names.LEFT_TEAMS_LIMIT}")


def measure(args) -> list:
    work = tempfile.mkdtemp(prefix="ctfd-pool-flood-")
    env = {"SQLALCHEMY_MAX_OVERFLOW": overflow(args, 1)}
    event = set_up(args, 1, work, env, args.honest + 1 + names.LEFT_TEAMS_LIMIT, 16)
    try:
        flooder, honest = event.players[0], event.players[1:args.honest + 1]
        past_its_limit(event.kit, event.pool_id, "player0")
        download = download_path(event.pool_id)
        assert flooder.get(download).status_code == 403, "the flooder is not past its limit"
        rounds = []
        for number in range(1, args.rounds + 1):
            measured = {}
            for name, path in (("CTFd's file", event.file_path), ("the download", download)):
                # The pool free again, but for the flooder's thrown-away variants.
                hand_back(event.kit, event.pool_id, keep_disbanded=True)
                answers = opening([flooder] * args.flood, [path], later=honest,
                                  later_paths=[download], later_by_s=FLOOD_AHEAD_S)
                later = [(status, seconds) for route, status, seconds in answers
                         if route == "later"]
                measured[name] = (collections.Counter(status for status, _ in later),
                                  percentiles([seconds for _, seconds in later]))
            print(f"round {number}: the honest first downloads under the flood on")
            for name, (statuses, (p50, p95)) in measured.items():
                print(f"  {name:14} p50 {p50 * 1000:8.1f} ms  p95 {p95 * 1000:8.1f} ms   " +
                      ", ".join(f"{count} x {status}" for status, count in sorted(
                          statuses.items())))
            ratio = measured["the download"][1][1] / measured["CTFd's file"][1][1]
            served = measured["the download"][0].get("200", 0) + \
                measured["the download"][0].get("302", 0)
            print(f"  p95 under the download's flood / under CTFd's file's: {ratio:.2f}; "
                  f"served {served} of {args.honest}")
            rounds.append((ratio, served))
        return rounds
    finally:
        stop(event)
        shutil.rmtree(work, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="a Windows build folder")
    parser.add_argument("--flood", type=int, default=400)
    parser.add_argument("--honest", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=2)
    kit_options(parser)
    overflow_option(parser)
    args = parser.parse_args()
    if not have_kit(args.kit):
        print(f"ctfd_pool_flood: no CTFd kit at {args.kit}")
        return 1
    if args.database == "sqlite":
        print("ctfd_pool_flood: a flood needs a database server (mariadb or postgres)")
        return 1
    rounds = measure(args)
    print(f"--- {args.database}: p95 ratio and honest teams served, each round: " +
          "; ".join(f"{ratio:.2f}, {served}/{args.honest}" for ratio, served in rounds))
    print(f"goal: every honest team served, p95 within {GOAL}x of it under CTFd's file's flood")
    return 0


if __name__ == "__main__":
    sys.exit(main())

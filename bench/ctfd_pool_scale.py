#!/usr/bin/env python3
"""The puzzle_pool plugin at the size of the largest events: figures
printed, never asserted.

A CTFd from the kit (../shared/ctfd) on MariaDB and Redis with 4 workers (or
PostgreSQL, or SQLite). A pool of 5,000 made-up variants is loaded in
batches as tools.load_pool sends them, then 5,000 teams are made to hold
them (written into the database: a download each would only measure the
downloads). It prints:
  - the load's time, batch by batch;
  - the time of the pool's status API, of its admin page (a page of rows,
    searched and not) and the chart it fetches, and of CTFd's own admin
    teams page beside it;
  - the workers' memory after the start, after the load, and after every
    request above has been made many times: flat when nothing a request
    keeps grows with the pool.

    python3 -m bench.ctfd_pool_scale [--kit ../shared/ctfd] [--teams 5000]
        [--size BYTES] [--database mariadb|postgres|sqlite] [--plugin DIR]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

from ctfd.puzzle_pool import names
from tests.ctfd_kit import (Admin, Kit, chart_path, have_kit, kit_options, load_path,
                             made_up_variant, pool_page, status_path)

WORKERS = 4
BATCH = names.BATCH_LIMIT  # the most variants a load takes
ROUNDS = 40  # timed requests of each kind


def workers_memory(kit: Kit) -> float:
    """The resident memory of the server's workers together, in MiB."""
    with open(f"/proc/{kit.pid()}/task/{kit.pid()}/children", encoding="ascii") as f:
        children = f.read().split()
    total = 0
    for child in children:
        with open(f"/proc/{child}/status", encoding="ascii") as f:
            total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return total / 1024


def timed(admin: Admin, path: str) -> float:
    """The median of ROUNDS requests, in ms."""
    seconds = []
    for _ in range(ROUNDS):
        began = time.perf_counter()
        response = admin.call("GET", path)
        seconds.append(time.perf_counter() - began)
        assert response.status_code == 200, f"{path}: {response.status_code}"
    return statistics.median(seconds) * 1000


def hold(kit: Kit, challenge_id: int, teams: int) -> None:
    """Teams made and given a variant each, in the database, in chunks that
    any of its servers takes in one statement."""
    for first in range(1, teams + 1, BATCH):
        numbers = range(first, min(first + BATCH, teams + 1))
        kit.sql("INSERT INTO teams (name, email, hidden, banned) VALUES " + ", ".join(
            f"('scale{n:05}', 'scale{n:05}@example.com', FALSE, FALSE)" for n in numbers))
    ids = dict(kit.sql("SELECT name, id FROM teams WHERE name LIKE 'scale%'"))
    kit.hand_out(challenge_id, {n: ids[f"scale{n:05}"] for n in range(1, teams + 1)})


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--teams", type=int, default=5000)
    parser.add_argument("--size", type=int, default=16384, help="bytes of each program")
    kit_options(parser)
    args = parser.parse_args()
    if not have_kit(args.kit):
        print(f"ctfd_pool_scale: no CTFd kit at {args.kit}")
        return 1
    work = tempfile.mkdtemp(prefix="ctfd-pool-scale-")
    kit = Kit(args.kit, os.path.join(work, "data"), args.database, WORKERS, [args.plugin])
    try:
        kit.start()
        admin = Admin(kit)
        memory = [("started", workers_memory(kit))]
        challenge_id = admin.api("POST", "/api/v1/challenges", json={
            "name": "scale", "category": "misc", "description": "x", "value": 1,
            "state": "visible", "type": names.TYPE})["id"]
        batches = []
        for first in range(1, args.teams + 1, BATCH):
            load = {"variants": [
                made_up_variant(n, f"flag{{scale{n}}}", args.size, file="puzzle.zip")
                for n in range(first, min(first + BATCH, args.teams + 1))]}
            began = time.perf_counter()
            admin.api("POST", load_path(challenge_id), json=load)
            batches.append(time.perf_counter() - began)
        memory.append(("loaded", workers_memory(kit)))
        began = time.perf_counter()
        hold(kit, challenge_id, args.teams)
        print(f"{args.teams} variants of {args.size} bytes, {args.database}, {WORKERS} workers")
        print(f"load: {sum(batches):.1f} s in {len(batches)} batches of {BATCH} "
              f"(each {min(batches):.2f} to {max(batches):.2f} s); "
              f"{args.teams} teams made holding them in {time.perf_counter() - began:.1f} s")
        page = pool_page(challenge_id)
        figures = [("status API", timed(admin, status_path(challenge_id))),
                   ("status API, last page", timed(admin, status_path(challenge_id)
                                                   + f"?page={args.teams // names.PER_PAGE}")),
                   ("pool's admin page", timed(admin, page)),
                   ("pool's admin page, searched", timed(admin, f"{page}?q=scale00321")),
                   ("its chart (fetched by the page)",
                    timed(admin, chart_path(challenge_id))),
                   ("all pools' admin page", timed(admin, names.ADMIN)),
                   ("CTFd's admin teams page", timed(admin, "/admin/teams"))]
        memory.append(("after the requests", workers_memory(kit)))
        for _ in range(3):
            for path in (status_path(challenge_id), page, names.ADMIN):
                timed(admin, path)
        memory.append((f"after {4 * ROUNDS * 3} more", workers_memory(kit)))
        teams_page = figures[-1][1]
        print(f"{'':32} {'p50 ms':>8} {'ratio to CTFd teams page':>26}")
        for name, ms in figures:
            print(f"{name:32} {ms:8.1f} {ms / teams_page:26.2f}")
        print("workers' memory (MiB): " + ", ".join(f"{stage} {mib:.0f}"
                                                    for stage, mib in memory))
    finally:
        kit.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

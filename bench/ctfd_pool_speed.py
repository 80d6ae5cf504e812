#!/usr/bin/env python3
"""How fast the puzzle_pool plugin serves programs, beside CTFd serving an
ordinary challenge file of the same size: figures printed, never asserted.

A CTFd from the kit (../shared/ctfd) on MariaDB and Redis with 4 workers, as
CTFd's docker-compose runs it (or on PostgreSQL and Redis, or SQLite), on
127.0.0.1; 200 teams of one player each. With --join, a second app server on
the same database, Redis and upload folder, as events behind a load balancer
run: every other player is served by it.
Each player sends 2 requests at the same moment, all players together:
  - the ordinary file, before and after (the baseline);
  - the rush: every team's first download of its own variant;
  - the repeat: the same downloads again.
It prints the p50 and p95 of each, and their ratios to the baseline.
Goal: the rush within 1.2x of the ordinary file at p50 and p95, the repeat
at 1.0x or better.

    python3 -m bench.ctfd_pool_speed --build build/windows [--kit ../shared/ctfd] [--accounts 200]
        [--database mariadb|postgres|sqlite] [--join] [--plugin DIR]
"""

import argparse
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
from tests.ctfd_kit import Admin, Kit, Player, have_kit, kit_options, requests
from tools import pool

WORKERS = 4
REQUESTS_EACH = 2


def timed_round(players: list, path_of) -> list:
    """Seconds of each request, every player sending its requests at once."""
    start = threading.Barrier(len(players) * REQUESTS_EACH)
    seconds = []
    lock = threading.Lock()
    for player in players:  # no connection left idle past the server's keep-alive
        player.session.close()

    def fetch(player):
        path = path_of(player)
        start.wait()
        began = time.perf_counter()
        response = player.get(path)
        took = time.perf_counter() - began
        assert response.status_code == 200, f"{path}: {response.status_code}"
        with lock:
            seconds.append(took)
    threads = [threading.Thread(target=fetch, args=(player,))
               for player in players for _ in range(REQUESTS_EACH)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return seconds


def percentiles(seconds: list) -> tuple:
    ordered = sorted(seconds)
    return statistics.median(ordered), ordered[int(0.95 * (len(ordered) - 1))]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="a Windows build folder")
    parser.add_argument("--accounts", type=int, default=200)
    kit_options(parser)
    parser.add_argument("--join", action="store_true",
                        help="a second app server on the same database (not on SQLite)")
    args = parser.parse_args()
    if not have_kit(args.kit):
        print(f"ctfd_pool_speed: no CTFd kit at {args.kit}")
        return 1
    if args.join and args.database == "sqlite":
        print("ctfd_pool_speed: --join needs a database server (mariadb or postgres)")
        return 1
    work = tempfile.mkdtemp(prefix="ctfd-pool-speed-")
    kit = Kit(args.kit, os.path.join(work, "data"), args.database, WORKERS, [args.plugin])
    second = Kit(args.kit, os.path.join(work, "second"), args.database, WORKERS,
                 [args.plugin], join=kit.data) if args.join else None
    try:
        tree = os.path.join(work, "tree")
        os.makedirs(os.path.join(tree, answer_data.SECRET_FOLDER))
        shutil.copy(answer_data.chosen_file(), os.path.join(
            tree, answer_data.LIVE_FILE))
        subprocess.run([sys.executable, "-m", "tools.make_pool", "--count",
                        str(args.accounts), "--out", os.path.join(work, "pool"), "--build",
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
        players = []
        for number in range(args.accounts):
            admin.team_with_members(f"team{number}", [f"player{number}"])
            players.append(Player(urls[number % len(urls)], f"player{number}"))
        print(f"{args.accounts} teams made and logged in ({time.monotonic() - began:.0f} s); "
              f"each program {size} bytes; {args.database}, {len(urls)} app server(s) of "
              f"{WORKERS} workers")

        download = f"/plugins/puzzle_pool/download/{pool_id}"
        rounds = [("ordinary file", timed_round(players, lambda _: file_path)),
                  ("rush (first downloads)", timed_round(players, lambda _: download)),
                  ("repeat downloads", timed_round(players, lambda _: download)),
                  ("ordinary file again", timed_round(players, lambda _: file_path))]
        figures = {name: percentiles(seconds) for name, seconds in rounds}
        baseline = [statistics.mean(figures[name][i] for name in
                                    ("ordinary file", "ordinary file again")) for i in (0, 1)]
        print(f"{'':24} {'p50 ms':>8} {'p95 ms':>8} {'p50 ratio':>10} {'p95 ratio':>10}")
        for name, (p50, p95) in figures.items():
            print(f"{name:24} {p50 * 1000:8.1f} {p95 * 1000:8.1f} {p50 / baseline[0]:10.2f} "
                  f"{p95 / baseline[1]:10.2f}")
        print("goal: the rush within 1.2x of the ordinary file, the repeat 1.0x or better")
    finally:
        if second:
            second.stop()  # before the server whose database it uses
        kit.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

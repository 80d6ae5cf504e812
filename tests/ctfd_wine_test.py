#!/usr/bin/env python3
"""The pool as an organiser runs it, with real programs: make_pool builds two
variants from this Windows build, ctfcli makes their challenge in a real CTFd
(the kit in ../shared/ctfd, on SQLite) and load_pool loads them; two teams
each download a program that, under Wine, accepts its own flag and not the
other team's, and CTFd takes the team's own flag. The plugin's other cases
are in ctfd_test, on made-up variants.

Skipped in one line where there is no kit (under CI it fails).

    python3 -m tests.ctfd_wine_test --kit DIR --plugin DIR --work DIR --answer ANSWER_JSON
        --build BUILD_DIR
"""

import argparse
import io
import os
import shutil
import subprocess
import sys
import zipfile

from check import answer_data
from tests.ctfd_kit import Admin, Kit, have_kit, without_kit
from tests.ctfd_test import TIMEOUT_S, holding, install_and_load
from tests.support import report, tool
from tools import handout, pool

TEAMS = (("wine-red", "rita"), ("wine-blue", "bruno"))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--kit", "--plugin", "--work", "--answer", "--build"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    if not have_kit(args.kit):
        return without_kit(args.kit)

    shutil.rmtree(args.work, ignore_errors=True)
    root, folder = os.path.join(args.work, "tree"), os.path.join(args.work, "pool")
    os.makedirs(os.path.join(root, answer_data.SECRET_FOLDER))
    shutil.copy(args.answer, os.path.join(root, answer_data.LIVE_FILE))
    subprocess.run(tool("make_pool") + ["--count", str(len(TEAMS)), "--out", folder,
                   "--build", args.build, "--root", root], check=True,
                   stdout=subprocess.DEVNULL, timeout=TIMEOUT_S)
    manifest = pool.read_manifest(os.path.join(folder, pool.MANIFEST))
    variants = {entry["sha256"]: entry for entry in manifest["variants"]}

    kit = Kit(args.kit, os.path.join(args.work, "data"), "sqlite", 2, [args.plugin])
    failures = []
    try:
        kit.start()
        challenge_id = install_and_load(kit, folder)
        admin = Admin(kit)
        admin.api("PATCH", f"/api/v1/challenges/{challenge_id}", json={"state": "visible"})
        held = {}
        for team, member in TEAMS:
            player, variant, _ = holding(kit, admin, challenge_id, variants, team, member)
            answer = player.get(f"/plugins/puzzle_pool/download/{challenge_id}")
            with zipfile.ZipFile(io.BytesIO(answer.content)) as archive:
                held[team] = (player, variant, archive.read(handout.PROGRAM))
        for team, (player, variant, program) in held.items():
            other = next(v for t, (_, v, _) in held.items() if t != team)
            verdicts = (handout.verdict_under_wine(program, variant["flag"]),
                        handout.verdict_under_wine(program, other["flag"]),
                        player.submit(challenge_id, variant["flag"]))
            if verdicts != ("right", "wrong", "correct"):
                failures.append(f"{team}'s program under Wine, its own flag, then the other "
                                f"team's, and CTFd's verdict: {verdicts}")
    finally:
        kit.stop()
    return report([("downloaded_variants_under_wine", failures)], args.work)


if __name__ == "__main__":
    sys.exit(main())

"""The pool as an organiser runs it, with real programs: make_pool builds two
variants from this Windows build, ctfcli makes their challenge in a real CTFd
(the kit in ../shared/ctfd, on SQLite) and load_pool loads them; two teams
each download a program that, under Wine, accepts its own flag and not the
other team's, and CTFd takes the team's own flag. The plugin's other cases
are the other ctfd_*_test modules', on made-up variants.

Skipped in one line where there is no kit (under CI it fails).

    python3 -m pytest tests/ctfd_wine_test.py --answer ANSWER_JSON --build BUILD_DIR
"""

import io
import os
import shutil
import subprocess
import zipfile

from check import answer_data
from tests.ctfd_kit import Admin, Kit
from tests.ctfd_pool import TIMEOUT_S, holding, install_and_load, started
from tests.support import tool
from tools import handout, pool
TEAMS = (("wine-red", "rita"), ("wine-blue", "bruno"))


def test_downloaded_variants_under_wine(answer, build, kit_folder, plugin_folder, tmp_path):
    root, folder = os.path.join(tmp_path, "tree"), os.path.join(tmp_path, "pool")
    os.makedirs(os.path.join(root, answer_data.SECRET_FOLDER))
    shutil.copy(answer, os.path.join(root, answer_data.LIVE_FILE))
    subprocess.run(tool("make_pool") + ["--count", str(len(TEAMS)), "--out", folder,
                   "--build", build, "--root", root], check=True,
                   stdout=subprocess.DEVNULL, timeout=TIMEOUT_S)
    manifest = pool.read_manifest(os.path.join(folder, pool.MANIFEST))
    variants = {entry["sha256"]: entry for entry in manifest["variants"]}

    with started(Kit(kit_folder, os.path.join(tmp_path, "data"), "sqlite", 2,
                     [plugin_folder])) as kit:
        challenge_id = install_and_load(kit, folder)
        admin = Admin(kit)
        admin.api("PATCH", f"/api/v1/challenges/{challenge_id}", json={"state": "visible"})
        held = {}
        for team, member in TEAMS:
            player, variant, _ = holding(kit, admin, challenge_id, variants, team, member)
            answer = player.download(challenge_id)
            with zipfile.ZipFile(io.BytesIO(answer.content)) as archive:
                held[team] = (player, variant, archive.read(handout.PROGRAM))
        for team, (player, variant, program) in held.items():
            other = next(v for t, (_, v, _) in held.items() if t != team)
            verdicts = (handout.verdict_under_wine(program, variant["flag"]),
                        handout.verdict_under_wine(program, other["flag"]),
                        player.submit(challenge_id, variant["flag"]))
            # Its own flag, then the other team's, under Wine; and CTFd's verdict.
            assert (team, verdicts) == (team, ("right", "wrong", "correct"))

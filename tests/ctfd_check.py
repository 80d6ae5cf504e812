#!/usr/bin/env python3
"""The puzzle_pool plugin in a real CTFd (the kit in ../shared/ctfd, started
here on 127.0.0.1 with three worker processes, its data in the work folder,
and stopped at the end whatever happens), used over HTTP as players and
admins do: players with a session and the page's CSRF nonce, the admin with
an API token.

- Many teams download at the same moment, twice each: each gets one variant,
  no variant goes to two teams.
- Three teams download (the same variant again on a second download, from
  another member too) and solve with their own flag; one submits another's
  flag: incorrect, and recorded for the admins (API, page and CSV).
- Downloads logged out, of another challenge and of a hidden one are refused.
- A used-up pool tells the player to ask the organisers and shows the team
  as waiting to the admins; a larger pool from the same secret keeps every
  assignment and serves the waiting team.
- After a restart the assignments and the records are still there.
- A downloaded variant accepts its own flag under Wine.

Where there is no kit, the test is skipped with one line that says what to
provide.

    ctfd_check.py --kit DIR --plugin DIR --work DIR --answer ANSWER_JSON --build BUILD_DIR
        --make-pool MAKE_POOL --load-pool LOAD_POOL
"""

import argparse
import csv
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import zipfile

from support import need, report

need("requests")

import requests  # noqa: E402  (after the check above)

import handout  # noqa: E402
import pool  # noqa: E402

SKIPPED = 77
TIMEOUT_S = 120
RACING_TEAMS = 10
STORY_TEAMS = ("alpha", "beta", "gamma")
FIRST_POOL = RACING_TEAMS + len(STORY_TEAMS) + 1  # one team more finds it used up
LARGER_POOL = FIRST_POOL + 2
LATE_TEAM = "latecomer"
NONCE = re.compile(r"""csrfNonce['"]\s*:\s*"([^"]+)\"""")


class Kit:
    """The CTFd server: started on a data folder, stopped on any exit."""

    def __init__(self, kit: str, plugin: str, data: str):
        self.kit, self.plugin, self.data = kit, plugin, data
        self.url = ""

    def start(self) -> None:
        subprocess.run([os.path.join(self.kit, "serve"), "--data", self.data, "--workers", "3",
                        "--plugin", self.plugin], check=True, stdout=subprocess.DEVNULL,
                       timeout=TIMEOUT_S)
        with open(os.path.join(self.data, "url")) as f:
            self.url = f.read().strip()

    def stop(self) -> None:
        subprocess.run([os.path.join(self.kit, "serve"), "--stop", "--data", self.data],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT_S,
                       check=False)

    def token(self) -> str:
        with open(os.path.join(self.data, "admin_token")) as f:
            return f.read().strip()


class Admin:
    def __init__(self, kit: Kit):
        self.url = kit.url
        self.session = requests.Session()
        self.session.headers.update({"Authorization": f"Token {kit.token()}",
                                     "Content-Type": "application/json"})

    def api(self, method: str, path: str, **kwargs):
        response = self.session.request(method, self.url + path, timeout=TIMEOUT_S, **kwargs)
        assert response.ok and response.json()["success"], f"{path}: {response.text[:300]}"
        return response.json()["data"]

    def team_with_members(self, team: str, members: list) -> None:
        made = self.api("POST", "/api/v1/teams", json={"name": team, "password": "teampw"})
        for member in members:
            user = self.api("POST", "/api/v1/users", json={
                "name": member, "email": f"{member}@example.com", "password": member + "pw"})
            self.api("POST", f"/api/v1/teams/{made['id']}/members", json={"user_id": user["id"]})

    def status(self, challenge_id: int) -> dict:
        return self.api("GET", f"/plugins/puzzle_pool/admin/api/{challenge_id}")


class Player:
    """A browser: a session cookie, and the nonce of the pages it was given."""

    def __init__(self, url: str, name: str):
        self.url = url
        self.session = requests.Session()
        for _ in range(10):  # CTFd allows 10 logins in 5 s from one address
            page = self.session.get(url + "/login", timeout=TIMEOUT_S)
            response = self.session.post(url + "/login", timeout=TIMEOUT_S, data={
                "name": name, "password": name + "pw", "nonce": NONCE.search(page.text)[1]})
            if response.status_code != 429:
                break
            time.sleep(5)
        page = self.session.get(url + "/challenges", timeout=TIMEOUT_S)
        assert page.ok, f"{name} could not log in"
        self.nonce = NONCE.search(page.text)[1]

    def download_link(self, challenge_id: int) -> str:
        """The link that the challenge's view shows."""
        view = self.session.get(f"{self.url}/api/v1/challenges/{challenge_id}",
                                headers={"CSRF-Token": self.nonce}, timeout=TIMEOUT_S)
        return re.search(r'href="([^"]*/download/[^"]*)"', view.json()["data"]["view"])[1]

    def download(self, link: str) -> requests.Response:
        return self.session.get(self.url + link, timeout=TIMEOUT_S, allow_redirects=False)

    def submit(self, challenge_id: int, flag: str) -> str:
        response = self.session.post(self.url + "/api/v1/challenges/attempt", timeout=TIMEOUT_S,
                                     headers={"CSRF-Token": self.nonce},
                                     json={"challenge_id": challenge_id, "submission": flag})
        return response.json()["data"]["status"]


def make_pool(args, root: str, out: str, count: int) -> dict:
    subprocess.run([sys.executable, args.make_pool, "--count", str(count), "--out", out,
                    "--build", args.build, "--root", root], check=True, stdout=subprocess.DEVNULL,
                   timeout=TIMEOUT_S)
    with open(os.path.join(out, pool.MANIFEST)) as f:
        manifest = json.load(f)
    return {entry["sha256"]: entry for entry in manifest["variants"]}


def load_pool(args, kit: Kit, folder: str) -> int:
    result = subprocess.run([sys.executable, args.load_pool, "--url", kit.url,
                             os.path.join(folder, pool.MANIFEST)],
                            env=dict(os.environ, CTFD_TOKEN=kit.token()),
                            stdout=subprocess.PIPE, check=True, timeout=TIMEOUT_S)
    print(result.stdout.decode().strip())
    return int(re.match(rb"challenge (\d+)", result.stdout)[1])


def variant_of(response: requests.Response, variants: dict) -> dict:
    assert response.status_code == 200, f"download answered {response.status_code}"
    return variants[hashlib.sha256(response.content).hexdigest()]


def racing_failures(admin: Admin, kit: Kit, challenge_id: int, variants: dict) -> list:
    """Every racing team asks twice at the same moment."""
    players = []
    for number in range(RACING_TEAMS):
        admin.team_with_members(f"racer{number}", [f"racer{number}"])
        players.append(Player(kit.url, f"racer{number}"))
    link = players[0].download_link(challenge_id)
    start = threading.Barrier(2 * RACING_TEAMS)
    got = {}

    def fetch(player, slot):
        start.wait()
        got[slot] = player.download(link)
    threads = [threading.Thread(target=fetch, args=(player, (number, twice)))
               for number, player in enumerate(players) for twice in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(TIMEOUT_S)
    failures = []
    held = {}
    for number in range(RACING_TEAMS):
        first, second = (variant_of(got[(number, twice)], variants) for twice in range(2))
        if first != second:
            failures.append(f"racer{number} got variants {first['id']} and {second['id']}")
        held[number] = first["id"]
    if len(set(held.values())) != RACING_TEAMS:
        failures.append(f"one variant went to two teams: {held}")
    assigned = {row["account"]: row["variant"] for row in admin.status(challenge_id)["assignments"]}
    if assigned != {f"racer{number}": variant for number, variant in held.items()}:
        failures.append(f"the admins see {assigned}")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--kit", "--plugin", "--work", "--answer", "--build", "--make-pool",
                   "--load-pool"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    if not os.access(os.path.join(args.kit, "serve"), os.X_OK):
        print(f"skipped: no CTFd kit at {args.kit} (provide one with install-deps and serve, "
              "as ../shared/ctfd is)")
        return SKIPPED

    shutil.rmtree(args.work, ignore_errors=True)
    root = os.path.join(args.work, "tree")
    os.makedirs(os.path.join(root, pool.answer_data.SECRET_FOLDER))
    shutil.copy(args.answer, os.path.join(root, pool.answer_data.LIVE_FILE))
    variants = make_pool(args, root, os.path.join(args.work, "pool"), FIRST_POOL)

    kit = Kit(args.kit, args.plugin, os.path.join(args.work, "data"))
    results = []
    try:
        kit.start()
        admin = Admin(kit)
        challenge_id = load_pool(args, kit, os.path.join(args.work, "pool"))
        admin.api("PATCH", f"/api/v1/challenges/{challenge_id}", json={"state": "visible"})
        results.append(("racing_downloads", racing_failures(admin, kit, challenge_id, variants)))

        # Three teams, one with two members.
        admin.team_with_members("alpha", ["alice", "albert"])
        admin.team_with_members("beta", ["bob"])
        admin.team_with_members("gamma", ["gina"])
        players = {name: Player(kit.url, name) for name in ("alice", "albert", "bob", "gina")}
        link = players["alice"].download_link(challenge_id)
        own = {team: variant_of(players[member].download(link), variants)
               for team, member in (("alpha", "alice"), ("beta", "bob"), ("gamma", "gina"))}
        story = []
        if len({entry["id"] for entry in own.values()}) != 3:
            story.append(f"the three teams share variants: {own}")
        for member, team in (("alice", "alpha"), ("albert", "alpha"), ("bob", "beta")):
            again = variant_of(players[member].download(link), variants)
            if again != own[team]:
                story.append(f"{member} of {team} got variant {again['id']}, not {own[team]['id']}")
        verdicts = {
            "alpha_own": players["alice"].submit(challenge_id, own["alpha"]["flag"]),
            "beta_with_alpha_flag": players["bob"].submit(challenge_id, own["alpha"]["flag"]),
            "beta_own": players["bob"].submit(challenge_id, own["beta"]["flag"]),
            "gamma_own": players["gina"].submit(challenge_id, own["gamma"]["flag"]),
        }
        print(f"verdicts: {verdicts}")
        if verdicts != {"alpha_own": "correct", "beta_with_alpha_flag": "incorrect",
                        "beta_own": "correct", "gamma_own": "correct"}:
            story.append(f"verdicts {verdicts}")
        results.append(("three_teams_download_and_solve", story))

        expected = [("beta", "bob", "alpha", own["alpha"]["id"])]
        records = admin.api("GET", "/plugins/puzzle_pool/admin/api/shared")
        seen = [(r["submitted_by"], r["user"], r["owner"], r["variant"]) for r in records]
        page = admin.session.get(kit.url + "/admin/puzzle_pool", timeout=TIMEOUT_S).text
        exported = list(csv.DictReader(io.StringIO(admin.session.get(
            kit.url + "/admin/puzzle_pool/shared.csv", timeout=TIMEOUT_S).text)))
        print(f"shared flags recorded: {records}")
        shared = [] if seen == expected else [f"recorded {seen}, expected {expected}"]
        if page.count('class="puzzle-pool-shared"') != 1:
            shared.append("the admin page does not show the one record")
        if [(row["submitted_by"], row["owner"], row["variant"]) for row in exported] != \
                [("beta", "alpha", str(own["alpha"]["id"]))]:
            shared.append(f"the CSV export holds {exported}")
        results.append(("shared_flag_recorded", shared))

        # No way to another team's variant.
        refused = []
        other = admin.api("POST", "/api/v1/challenges", json={
            "name": "another", "category": "misc", "description": "x", "value": 1,
            "state": "visible", "type": "standard"})
        for name, response in (
                ("logged_out", requests.get(kit.url + link, allow_redirects=False,
                                            timeout=TIMEOUT_S)),
                ("another_challenge", players["gina"].download(
                    link.replace(f"/{challenge_id}", f"/{other['id']}"))),
                ("admin_variant_url", players["gina"].download(
                    f"/admin/puzzle_pool/{challenge_id}/variant/{own['alpha']['id']}"))):
            if response.status_code == 200:
                refused.append(f"{name}: served")
        admin.api("PATCH", f"/api/v1/challenges/{challenge_id}", json={"state": "hidden"})
        if players["gina"].download(link).status_code == 200:
            refused.append("hidden challenge: served")
        admin.api("PATCH", f"/api/v1/challenges/{challenge_id}", json={"state": "visible"})
        results.append(("downloads_refused", refused))

        # The pool is used up after one team more.
        admin.team_with_members("delta", ["dora"])
        admin.team_with_members(LATE_TEAM, ["lena"])
        variant_of(Player(kit.url, "dora").download(link), variants)
        late = Player(kit.url, "lena")
        answer = late.download(link)
        status = admin.status(challenge_id)
        exhausted = []
        if answer.status_code != 503 or "ask the organisers" not in answer.text:
            exhausted.append(f"a used-up pool answered {answer.status_code}")
        if [row["account"] for row in status["waiting"]] != [LATE_TEAM] or status["free"] != 0:
            exhausted.append(f"the admins see {status['free']} free, waiting {status['waiting']}")
        if "The pool is used up" not in admin.session.get(kit.url + "/admin/puzzle_pool").text:
            exhausted.append("the admin page does not say the pool is used up")
        before = status["assignments"]
        larger = make_pool(args, root, os.path.join(args.work, "larger"), LARGER_POOL)
        load_pool(args, kit, os.path.join(args.work, "larger"))
        served = variant_of(late.download(link), larger)
        after = admin.status(challenge_id)
        if [row for row in after["assignments"] if row["account"] != LATE_TEAM] != before:
            exhausted.append("loading a larger pool changed an assignment")
        if served["id"] != FIRST_POOL + 1 or after["waiting"]:
            exhausted.append(f"the waiting team got variant {served['id']}")
        results.append(("pool_used_up_then_grown", exhausted))

        # A restart keeps everything.
        kit.stop()
        kit.start()
        admin = Admin(kit)
        restarted = []
        alice = Player(kit.url, "alice")
        again = alice.download(alice.download_link(challenge_id))
        if variant_of(again, variants) != own["alpha"]:
            restarted.append("alpha's variant changed over the restart")
        if admin.api("GET", "/plugins/puzzle_pool/admin/api/shared") != records:
            restarted.append("the shared-flag records changed over the restart")
        results.append(("restart_keeps_assignments_and_records", restarted))

        # The downloaded program itself.
        with zipfile.ZipFile(io.BytesIO(again.content)) as archive:
            program = archive.read(handout.PROGRAM)
        verdict = handout.verdict_under_wine(program, own["alpha"]["flag"])
        results.append(("downloaded_variant_under_wine",
                        [] if verdict == "right" else [f"its own flag got {verdict}"]))
    finally:
        kit.stop()
    status = report(results)
    if status == 0:
        shutil.rmtree(args.work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())

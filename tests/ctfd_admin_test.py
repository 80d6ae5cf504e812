"""The organiser's side: ctfcli and load_pool, the pool's pages and
their paging and search.

The plugin in a real CTFd from the kit, as tests/ctfd_pool.py starts it."""

import base64
import os
import subprocess
import urllib.parse

from check import answer_data
from ctfd.puzzle_pool import names
from tests.ctfd_kit import Admin, chart_path, load_path, made_up_variant, pool_page, status_path
from tests.ctfd_pool import TIMEOUT_S, Event, holding, status_of, install_and_load
from tests.support import tool
from tools import challenge, pool



def test_ctfcli_owns_the_challenge(event: Event) -> None:
    """The organiser's way: the pool's folder as make_pool writes it for the
    server's CTFd release, its challenge made by ctfcli, its variants loaded
    by load_pool; an edit of the challenge's file reaches CTFd through
    ctfcli's sync, and the challenge stays a pool with its variants. On 3.6,
    where ctfcli cannot make a challenge, the organiser makes it on CTFd's
    own screen (its API, as the screen sends it)."""
    kit, admin = event.kit, Admin(event.kit)
    release = kit.ctfd or challenge.NEWEST_CTFD
    folder = os.path.join(event.work, "organiser-pool")
    base = answer_data.load(event.answer)
    entries = [made_up_variant(n, f"flag{{organiser{n}}}") for n in range(1, 4)]
    fields = challenge.for_ctfd(pool.challenge_fields(challenge.read(challenge.FILE)), release)
    os.makedirs(folder)
    for entry in entries:
        with open(os.path.join(folder, entry["file"]), "wb") as f:
            f.write(base64.b64decode(entry.pop("zip")))
    with open(os.path.join(folder, pool.MANIFEST), "wb") as f:
        f.write(pool.manifest_bytes(pool.form_of(base.flag), base, pool.new_pool_id(),
                                     entries))
    with open(os.path.join(folder, pool.CHALLENGE), "wb") as f:
        f.write(challenge.dump(fields))

    ctfcli_makes = release != "3.6"
    if not ctfcli_makes:
        admin.api("POST", "/api/v1/challenges", json={
            key: fields[key] for key in ("name", "category", "description", "value", "type")})
    challenge_id = install_and_load(kit, folder, install=ctfcli_makes)
    failures = []
    found = admin.api("GET", f"/api/v1/challenges/{challenge_id}")
    if (found["name"], found["type"]) != (fields["name"], names.TYPE):
        failures.append(f"ctfcli made {found['name']!r} of type {found['type']}")

    edited = os.path.join(folder, "edited", pool.CHALLENGE)
    os.makedirs(os.path.dirname(edited))
    with open(edited, "wb") as f:
        f.write(challenge.dump(dict(fields, description="Edited after the load.", state="visible",
                                    tags=["edited"])))
    before = status_of(admin, challenge_id)["variants"]
    if ctfcli_makes:
        ignored = challenge.SYNC_IGNORES[release]
        kit.ctfcli("challenge", "sync", edited, *(["--ignore", ",".join(ignored)] if ignored
                                                  else []))
        found = admin.api("GET", f"/api/v1/challenges/{challenge_id}")
        tags = [tag["value"] for tag in
                admin.api("GET", f"/api/v1/challenges/{challenge_id}/tags")]
        if (found["description"], found["type"], tags) != ("Edited after the load.",
                                                          names.TYPE, ["edited"]):
            failures.append(f"after the sync: {found['description']!r}, {found['type']}, {tags}")
        # The live pool checked against its file, as docs/pool.md says.
        kit.ctfcli("challenge", "verify", edited, "--ignore",
                   ",".join(("extra", "state", "flags") + ignored))
    else:
        admin.api("PATCH", f"/api/v1/challenges/{challenge_id}", json={"state": "visible"})
    if status_of(admin, challenge_id)["variants"] != before:
        failures.append("the sync changed the pool's variants")
    _, held, _ = holding(kit, admin, challenge_id, {e["sha256"]: e for e in entries},
                         "organised", "olga")
    print(f"once visible, olga's team got variant {held['id']}")
    # A leaked flag traced to the team that holds it.
    traced = subprocess.run(tool("trace_flag") + [
        "--manifest", os.path.join(folder, pool.MANIFEST), "--url", kit.url, held["flag"]],
        env=dict(os.environ, CTFD_TOKEN=kit.token()), capture_output=True, text=True,
        timeout=TIMEOUT_S)
    print(traced.stdout.strip())
    if f"variant {held['id']} " not in traced.stdout or \
            "held by team 'organised'" not in traced.stdout or "'olga'" not in traced.stdout:
        failures.append(f"trace_flag --url said {traced.stdout!r} {traced.stderr!r}")
    assert failures == []


# Names in other alphabets, searched in another case (SQLite's lower() is
# ASCII's alone).
OTHER_ALPHABETS = [("ÉQUIPE Étoile", "équipe étoile"), ("ΣΟΦΙΑ", "σοφια"),
                   ("Команда", "КОМАНДА"), ("チーム", "チーム")]


def test_search_finds_names_in_any_alphabet(event: Event) -> None:
    kit, admin = event.kit, Admin(event.kit)
    challenge_id = admin.api("POST", "/api/v1/challenges", json={
        "name": "alphabets", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": names.TYPE})["id"]
    admin.api("POST", load_path(challenge_id), json={"variants": [
        made_up_variant(n, f"flag{{alphabet{n}}}") for n in range(1, len(OTHER_ALPHABETS) + 1)]})
    team_of = {n: admin.api("POST", "/api/v1/teams", json={"name": name, "password": "pw"})["id"]
               for n, (name, _) in enumerate(OTHER_ALPHABETS, 1)}
    kit.hand_out(challenge_id, team_of)
    found = {}
    for n, (name, asked) in enumerate(OTHER_ALPHABETS, 1):
        rows = admin.api("GET", status_path(challenge_id) + "?" + urllib.parse.urlencode(
            {"q": asked}))["assignments"]
        found[name] = [row["variant"] for row in rows]
    assert found == {name: [n] for n, (name, _) in enumerate(OTHER_ALPHABETS, 1)}


def test_admin_lists_page_and_search(event: Event) -> None:
    """At an event's size the pool's page and status show a page at a time,
    searched by a name or a variant number, and the figures stay whole."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id = admin.api("POST", "/api/v1/challenges", json={
        "name": "paged", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": names.TYPE})["id"]
    count = names.PER_PAGE + 10
    admin.api("POST", load_path(challenge_id), json={"variants": [
        made_up_variant(n, f"flag{{paged{n}}}") for n in range(1, count + 1)]})
    team_of = {n: admin.api("POST", "/api/v1/teams", json={
        "name": f"pager{n:02}", "password": "pw"})["id"] for n in range(1, count + 1)}
    shared_before = admin.call("GET", names.SHARED_ROUTE).json()["meta"]["pagination"]
    # Handed out and shared as downloads and wrong answers would, at once.
    kit.hand_out(challenge_id, team_of)
    kit.sql("INSERT INTO puzzle_pool_shared_flags (challenge_id, account_id, account_name, "
            f"user_id, user_name, variant_number, {kit.quoted('date')}, account_kind, "
            "submitter_team_id) VALUES " + ", ".join(
                f"({challenge_id}, {team}, 'then', 1, 'then', {n}, CURRENT_TIMESTAMP, 'team', "
                f"{team})" for n, team in list(team_of.items())[:names.PER_PAGE + 5]))
    page = pool_page(challenge_id)

    def numbers(query):
        return [row["variant"] for row in admin.api(
            "GET", status_path(challenge_id) + f"?{query}")["assignments"]]

    def rows(query, kind):
        return admin.call("GET", f"{page}?{query}").text.count(f'class="puzzle-pool-{kind}"')
    # (case, what was found, what should be)
    cases = [
        ("status_first_page", numbers(""), list(range(1, names.PER_PAGE + 1))),
        ("status_second_page", numbers("page=2"), list(range(names.PER_PAGE + 1, count + 1))),
        ("status_search_any_case", numbers("q=PAGER07"), [7]),
        ("status_search_number", numbers("q=59"), [59]),
        ("status_search_wildcard_is_text", numbers("q=%25"), []),
        ("status_pagination", admin.api("GET", status_path(challenge_id))["pagination"]
         ["total"], count),
        ("page_first", rows("", "assigned"), names.PER_PAGE),
        ("page_second", rows("page=2", "assigned"), 10),
        ("page_search", rows("q=pager07", "assigned"), 1),
        ("shared_first", rows("", "shared"), names.PER_PAGE),
        ("shared_second", rows("shared=2", "shared"), 5),
        ("shared_search", rows("q=pager12", "shared"), 1),
        ("shared_api_pages", admin.call("GET", names.SHARED_ROUTE + "?page=2").json()["meta"]
         ["pagination"]["total"], shared_before["total"] + names.PER_PAGE + 5),
        ("figures_whole", f"{count} variants, {count} handed out" in admin.call(
            "GET", page).text, True),
        ("links", [f'href="/admin/teams/{team_of[1]}"' in admin.call("GET", page).text,
                   "/admin/submissions/incorrect?field=team_id&amp;"
                   f"q={team_of[names.PER_PAGE + 5]}"
                   in admin.call("GET", page).text], [True, True]),
        ("pages_out_of_range", {admin.call("GET", f"{page}?page={number}").status_code
                                for number in ("-5", "x", str(2**70), "0")}, {200}),
        # Digits other than 0 to 9 name no variant (int() refused "²" once: a 500).
        ("search_digits_not_ascii", [admin.call("GET", f"{path}?q={search}").status_code
                                     for path in (page, status_path(challenge_id))
                                     for search in ("²", "٣")], [200] * 4),
        ("overview_names_the_version", f"Plugin version {names.VERSION}" in admin.call(
            "GET", names.ADMIN).text, True),
        # Both lines of the chart run to the same moment, now.
        ("chart_lines_end_together", len({line[-1][0] for line in admin.api(
            "GET", chart_path(challenge_id)).values()}), 1),
    ]
    admin.api("DELETE", f"/api/v1/challenges/{challenge_id}")
    assert [f"{case}: {found!r}, expected {expected!r}"
            for case, found, expected in cases if found != expected] == []




def ctfcli_refused(kit, *arguments: str) -> str:
    """ctfcli's output where it must fail."""
    try:
        said = kit.ctfcli(*arguments)
    except AssertionError as refused:
        return str(refused)
    raise AssertionError(f"ctf {' '.join(arguments)} went through: {said}")


def test_ctfcli_never_turns_a_live_challenge_into_a_pool(event: Event) -> None:
    """The single hand-out's challenge installed and live; then the pool's
    file of the same name: ctfcli's install refuses and suggests sync, and
    the sync is refused by the plugin with its reason, so the challenge keeps
    its type, flag and file."""
    kit, admin = event.kit, Admin(event.kit)
    if (kit.ctfd or challenge.NEWEST_CTFD) == "3.6":
        return  # ctfcli 0.1.8 makes no challenge on 3.6 (docs/pool.md)
    release = kit.ctfd or challenge.NEWEST_CTFD
    folder = os.path.join(event.work, "live")
    fields = dict(challenge.for_ctfd(challenge.read(challenge.FILE), release),
                  name="live hand-out", state="visible", flags=["flag{live}"], files=["live.txt"])
    os.makedirs(os.path.join(folder, "pool"))
    with open(os.path.join(folder, "live.txt"), "w", encoding="utf-8") as f:
        f.write("the hand-out")
    with open(os.path.join(folder, "challenge.yml"), "wb") as f:
        f.write(challenge.dump(fields))
    kit.ctfcli("challenge", "install", os.path.join(folder, "challenge.yml"))
    pool_file = os.path.join(folder, "pool", pool.CHALLENGE)
    with open(pool_file, "wb") as f:
        f.write(challenge.dump(pool.challenge_fields(fields)))
    installed = ctfcli_refused(kit, "challenge", "install", pool_file)
    synced = ctfcli_refused(kit, "challenge", "sync", pool_file, "--ignore",
                            ",".join(("state",) + challenge.SYNC_IGNORES[release]))
    live = next(c for c in admin.api("GET", "/api/v1/challenges?view=admin")
                if c["name"] == "live hand-out")
    kept = admin.api("GET", f"/api/v1/challenges/{live['id']}")
    flags = admin.api("GET", f"/api/v1/challenges/{live['id']}/flags")
    assert "already existing challenge" in installed, installed
    assert "stays of the type standard" in synced, synced
    assert (kept["type"], len(flags), len(kept["files"])) == ("standard", 1, 1)

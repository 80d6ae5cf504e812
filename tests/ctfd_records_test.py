"""Flags: a team's own is correct, another's is recorded as shared, and
the records stay true to who did what.

The plugin in a real CTFd from the kit, as tests/ctfd_pool.py starts it."""

import collections
import threading

from ctfd.puzzle_pool import names
from tests.ctfd_kit import (TIMEOUT_S, Admin, Player, chart_path, download_path, load_path,
                            made_up_variant, new_session, pool_page, status_path,
                            variant_path)
from tests.ctfd_pool import (Event, new_pool, new_standard, variant_of, holding, status_of,
                             uploads, csv_rows, shared_records)


# Submissions that are not text, to a pool challenge: (case, body fields, who).
# solver's team has solved it, typist's has not.
# An attempt's fields; "{id}" in a text stands for the pool's id.
NOT_TEXT = [
    ("number", {"submission": 5}, "typist"),
    ("null", {"submission": None}, "typist"),
    ("list", {"submission": ["flag{x}"]}, "typist"),
    ("object", {"submission": {"flag": 1}}, "typist"),
    ("missing", {}, "typist"),
    ("number_after_solving", {"submission": 5}, "solver"),
    ("id_as_text", {"challenge_id": "{id}", "submission": 5}, "typist"),
    ("id_with_a_blank", {"challenge_id": "{id} ", "submission": 5}, "typist"),
    ("id_with_a_sign", {"challenge_id": "+{id}", "submission": 5}, "typist"),
    ("id_as_decimal_text", {"challenge_id": "{id}.0", "submission": 5}, "typist"),
    ("id_as_decimal", {"challenge_id": 1.0, "submission": 5}, "typist"),
    ("id_true", {"challenge_id": True, "submission": 5}, "typist"),
    ("id_true_text_submission", {"challenge_id": True, "submission": "flag{x}"}, "typist"),
]


def test_shared_flag_recorded(event: Event) -> None:
    """One team submits another's flag: the admins see it in the API, on the
    pool's page and in the CSV."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "shared", 2)
    _, owned, _ = holding(kit, admin, challenge_id, variants, "owners", "oscar")
    copier, _, _ = holding(kit, admin, challenge_id, variants, "copiers", "cora")
    copier.submit(challenge_id, owned["flag"])
    failures = []
    expected = [("copiers", "cora", "owners", owned["id"])]
    if shared_records(admin, challenge_id) != expected:
        failures.append(f"recorded {shared_records(admin, challenge_id)}, expected {expected}")
    newest = admin.api("GET", names.SHARED_ROUTE)[0]
    if (newest["challenge_id"], newest["submitted_by"]["name"], newest["variant"]) != \
            (challenge_id, "copiers", owned["id"]):
        failures.append(f"the API's newest record is {newest}")
    page = admin.call("GET", pool_page(challenge_id)).text
    if page.count('class="puzzle-pool-shared"') != 1:
        failures.append("the pool's page does not show the one record")
    assert failures == []


def test_records_name_the_team_by_id_and_name_now(event: Event) -> None:
    """A team that submits another's flag under a look-alike name and renames
    itself afterwards is shown by its id and its name now, linked to its page."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "renaming", 1)
    _, owned, _ = holding(kit, admin, challenge_id, variants, "team3", "terry")
    team = admin.team_with_members("t\u0435am3", ["renamer"])  # a Cyrillic e
    Player(kit.url, "renamer").submit(challenge_id, owned["flag"])
    admin.api("PATCH", f"/api/v1/teams/{team['id']}", json={"name": "team3-renamed"})
    record = admin.api("GET", names.SHARED_ROUTE)[0]
    failures = []
    if record["submitted_by"] != {"kind": "team", "id": team["id"], "name": "team3-renamed",
                                  "name_then": "t\u0435am3"}:
        failures.append(f"the record names {record['submitted_by']}")
    page = admin.call("GET", pool_page(challenge_id)).text
    if f'href="/admin/teams/{team["id"]}"' not in page:
        failures.append("the pool's page has no link to the team's page")
    assert failures == []


def test_exact_flags(event: Event) -> None:
    """A team's own flag in capitals is wrong, and no shared flag; with
    blanks around it, right (CTFd drops them from a submission, as for its own
    flags); two flags that differ in case alone are two flags."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "exact", 1)
    carl, own, _ = holding(kit, admin, challenge_id, variants, "capitals", "carl")
    verdicts = [carl.submit(challenge_id, own["flag"].upper()),
                carl.submit(challenge_id, f" {own['flag']}\t\n")]
    failures = []
    records = shared_records(admin, challenge_id)
    if verdicts != ["incorrect", "correct"] or records:
        failures.append(f"its own flag in capitals, then with blanks around: {verdicts}, "
                        f"records {records}")
    second = admin.api("POST", "/api/v1/challenges", json={
        "name": "case", "category": "misc", "description": "x", "value": 1,
        "state": "hidden", "type": names.TYPE})["id"]
    loaded = admin.call("POST", load_path(second), json={"variants": [
        made_up_variant(1, "flag{Aa}"), made_up_variant(2, "flag{aA}")]})
    if loaded.status_code != 200:
        failures.append(f"two flags that differ in case: {loaded.status_code} {loaded.text}")
    assert failures == []


def test_ctfd_flag_of_a_pool_is_ignored_and_named(event: Event) -> None:
    """A static flag and a file that an admin adds to a pool through CTFd:
    the flag is incorrect, and the pool's page says the pool ignores it and
    CTFd lists the file to every player."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "with a flag", 1)
    admin.api("POST", "/api/v1/flags", json={"challenge_id": challenge_id, "type": "static",
                                             "content": "flag{ctfd_static}"})
    page = admin.call("GET", pool_page(challenge_id)).text
    player, _, _ = holding(kit, admin, challenge_id, variants, "static", "stella")
    assert "puzzle-pool-extras" in page and "1 flag(s) and 0 file(s)" in page
    assert player.submit(challenge_id, "flag{ctfd_static}") == "incorrect"


RACE_ROUNDS = 8


def test_first_download_raced_by_its_own_flag(event: Event) -> None:
    """A team submits the flag of the variant its first download, in flight
    at that moment, is taking: the attempt is judged against what the team
    then holds, and never recorded as a shared flag of its own variant."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "raced", RACE_ROUNDS)
    flag_of = {entry["id"]: entry["flag"] for entry in variants.values()}
    verdicts, held = [], {}
    for round_number in range(1, RACE_ROUNDS + 1):
        admin.team_with_members(f"racers{round_number}", [f"racer{round_number}"])
        downloader, submitter = (Player(kit.url, f"racer{round_number}") for _ in range(2))
        start = threading.Barrier(2)
        got = {}

        def download():
            start.wait()
            got["variant"] = variant_of(downloader.download(challenge_id), variants)

        def submit():
            start.wait()
            # The free variant with the lowest number is the one taken next,
            # unless the attempt holds it at that moment (then the next).
            got["verdict"] = submitter.submit(challenge_id, flag_of[round_number])
        threads = [threading.Thread(target=download), threading.Thread(target=submit)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        held[f"racers{round_number}"] = got["variant"]["id"]
        # Correct only for the variant the team holds.
        expected = {"correct", "incorrect"} if got["variant"]["id"] == round_number \
            else {"incorrect"}
        verdicts.append((got["variant"]["id"] == round_number, got["verdict"]))
        assert got["verdict"] in expected
    own_records = [record for record in shared_records(admin, challenge_id)
                   if held.get(record[0]) == record[3]]
    print("raced submissions (the flag's variant taken by the team, verdict): "
          f"{collections.Counter(verdicts)}")
    assert own_records == []


def test_own_flag_submitted_before_the_first_download(event: Event) -> None:
    """The same, the attempt done before the download starts: incorrect,
    and its record goes when the download takes that very variant."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "early", 1)
    admin.team_with_members("early birds", ["early"])
    player = Player(kit.url, "early")
    assert player.submit(challenge_id, next(iter(variants.values()))["flag"]) == "incorrect"
    assert len(shared_records(admin, challenge_id)) == 1
    assert variant_of(player.download(challenge_id), variants)["id"] == 1
    assert shared_records(admin, challenge_id) == []


def test_hostile_names_in_the_csv(event: Event) -> None:
    """Names a spreadsheet would run as formulas, in the CSV."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "spreadsheet", 1)
    _, owned, _ = holding(kit, admin, challenge_id, variants, "=1+1", "+cmd")
    admin.team_with_members("-2+3", ["'@SUM(A1)"])
    Player(kit.url, "'@SUM(A1)").submit(challenge_id, owned["flag"])
    failures = []
    rows = csv_rows(admin, challenge_id)
    for row in rows:
        for field, value in row.items():
            if value.startswith(("=", "+", "-", "@", "\t", "\r")):
                failures.append(f"the CSV's {field} starts a formula: {value!r}")
    held = [(row["submitted_by_name_then"], row["user_name_then"], row["owner_name_then"])
            for row in rows]
    if held != [("'-2+3", "''@SUM(A1)", "'=1+1")]:
        failures.append(f"the CSV holds {held}")
    assert failures == []


def test_deleted_account(event: Event) -> None:
    """A deleted team keeps its variant and its records; a team made after it
    (with the same id, where the database reuses ids) gets another variant."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "deleting", 3)
    _, owned, _ = holding(kit, admin, challenge_id, variants, "owned", "otto")
    dan, held, doomed = holding(kit, admin, challenge_id, variants, "doomed", "dan")
    dan.submit(challenge_id, owned["flag"])
    admin.api("DELETE", f"/api/v1/teams/{doomed['id']}")
    heir = admin.team_with_members("heir", ["hank"])
    print(f"deleted team {doomed['id']}, then made team {heir['id']}")
    got = variant_of(Player(kit.url, "hank").download(challenge_id), variants)
    failures = []
    if got["id"] == held["id"]:
        failures.append(f"the new team got the deleted team's variant {held['id']}")
    rows = {row["variant"]: row for row in status_of(admin, challenge_id)["assignments"]}
    gone = {"kind": "team", "id": None, "name": None, "name_then": "doomed"}
    if rows[held["id"]]["account"] != gone:
        failures.append(f"the deleted team's variant is shown as {rows[held['id']]}")
    records = [r for r in admin.api("GET", names.SHARED_ROUTE)
               if r["challenge_id"] == challenge_id]
    if [(r["submitted_by"], r["user"]["name_then"], r["owner"]["name_then"]) for r in records] \
            != [(gone, "dan", "owned")]:
        failures.append(f"the deleted team's record reads {records}")
    assert failures == []


def test_bad_requests(event: Event) -> None:
    """Each refused in one line, and none leaves anything stored."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "refusing", 2)
    path = load_path(challenge_id)
    loaded = next(iter(variants.values()))
    good = made_up_variant(9000, "flag{fresh}")
    standard = new_standard(admin, "plain")
    _, others = new_pool(admin, "refusing elsewhere", 1)
    cases = [
        ("a_list", path, [good], 400),
        ("a_string", path, "variants", 400),
        ("not_json", path, b"\xff{", 400),
        ("no_variants", path, {}, 400),
        ("empty", path, {"variants": []}, 400),
        ("entry_not_object", path, {"variants": [good, 5]}, 400),
        ("id_missing", path, {"variants": [{k: v for k, v in good.items() if k != "id"}]}, 400),
        ("id_2_to_63", path, {"variants": [dict(good, id=2**63)]}, 400),
        ("id_true", path, {"variants": [dict(good, id=True)]}, 400),
        ("id_zero", path, {"variants": [dict(good, id=0)]}, 400),
        ("zip_not_ascii", path, {"variants": [dict(good, zip="é" * 8)]}, 400),
        ("zip_not_base64", path, {"variants": [dict(good, zip="@@@@")]}, 400),
        ("zip_other_sha256", path, {"variants": [dict(good, sha256="0" * 64)]}, 400),
        ("flag_trailing_blank", path, {"variants": [dict(good, flag="flag{x} ")]}, 400),
        ("flag_not_ascii", path, {"variants": [dict(good, flag="flag{é}")]}, 400),
        ("flag_129_long", path, {"variants": [dict(good, flag="f" * 129)]}, 400),
        ("file_crlf", path, {"variants": [dict(good, file="a\r\nb.zip")]}, 400),
        ("file_path", path, {"variants": [dict(good, file="../a.zip")]}, 400),
        ("file_empty", path, {"variants": [dict(good, file="")]}, 400),
        ("file_129_long", path, {"variants": [dict(good, file="f" * 129)]}, 400),
        ("flag_twice", path, {"variants": [good, dict(made_up_variant(9001, "flag{fresh}"))]}, 400),
        ("id_twice", path, {"variants": [good, made_up_variant(9000, "flag{other}")]}, 400),
        ("reload_differs", path, {"variants": [good, made_up_variant(loaded["id"], "flag{x}")]},
         409),
        ("flag_loaded_under_other_id", path, {"variants": [good, made_up_variant(
            9002, loaded["flag"])]}, 409),
        ("reload_under_other_file_name", path, {"variants": [dict(
            loaded, file="other.zip")]}, 409),
        ("flag_of_another_pool", path, {"variants": [good, made_up_variant(
            9003, next(iter(others.values()))["flag"])]}, 409),
        ("nested_100000_deep", path, b"[" * 100_000 + b"]" * 100_000, 400),
        ("into_a_standard_challenge", load_path(standard),
         {"variants": [good]}, 404),
        ("no_such_challenge", load_path(2**31 - 1), {"variants": [good]}, 404),
        ("challenge_id_2_to_63", load_path(2**63), {"variants": [good]}, 404),
    ]
    before = (status_of(admin, challenge_id)["variants"], uploads(kit))
    failures = []
    for case, target, body, expected in cases:
        if isinstance(body, bytes):
            answer = admin.call("POST", target, data=body)
        else:
            answer = admin.call("POST", target, json=body)
        errors = answer.json().get("errors", []) if answer.headers.get(
            "Content-Type", "").startswith("application/json") else None
        if answer.status_code != expected:
            failures.append(f"{case}: answered {answer.status_code}, expected {expected}")
        elif "2_to_63" in case:  # no route of the plugin's takes such an id
            continue
        elif errors is None or len(errors) != 1 or "\n" in errors[0]:
            failures.append(f"{case}: not one line of JSON: {errors}")
    for case, target in (("download_id_2_to_63", download_path(2**63)),
                         ("variant_2_to_63", variant_path(challenge_id, 2**63))):
        if admin.call("GET", target).status_code != 404:
            failures.append(f"{case}: not 404")
    after = (status_of(admin, challenge_id)["variants"], uploads(kit))
    if after != before:
        failures.append(f"variants and stored files went from {before} to {after}")
    assert failures == []


def test_submissions_not_text(event: Event) -> None:
    """Each is wrong, or already solved, never a server error."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "typing", 2)
    solver, own, _ = holding(kit, admin, challenge_id, variants, "solvers", "solver")
    solver.submit(challenge_id, own["flag"])
    admin.team_with_members("typists", ["typist"])
    players = {"solver": solver, "typist": Player(kit.url, "typist")}
    failures = []
    for case, fields, who in NOT_TEXT:
        fields = {key: value.replace("{id}", str(challenge_id)) if isinstance(value, str)
                  else value for key, value in fields.items()}
        answer = players[who].post("/api/v1/challenges/attempt",
                                   json=dict({"challenge_id": challenge_id}, **fields))
        verdict = answer.json()["data"]["status"] if answer.status_code == 200 else None
        # An id in another form may name no challenge (CTFd's 404), never a 5xx.
        fine = answer.status_code < 500 if "challenge_id" in fields else \
            verdict in ("incorrect", "already_solved")
        if not fine:
            failures.append(f"{case}: answered {answer.status_code} {answer.text[:80]!r}")
    assert failures == []


def plugin_targets(challenge_id: int) -> list:
    """Every route of the plugin's, with a pool's id and with ids past the
    tables', and the admin pages with odd query strings."""
    targets = []
    for number in (challenge_id, 2**31, 2**63):
        targets += [download_path(number), status_path(number), chart_path(number),
                    load_path(number), pool_page(number), variant_path(challenge_id, number),
                    variant_path(number, 1)]
    page = pool_page(challenge_id)
    targets += [names.ADMIN, names.SHARED_ROUTE, names.SHARED_CSV_ROUTE]
    targets += [f"{page}?{query}" for query in (
        "q=%C2%B2", "q=%C2%B3", "q=%E2%91%A0", "q=%00", "q=a%00b", "page=x", "page=-1",
        "shared=99999999999999999999", "challenge_id=7", "endpoint=x", "_method=POST",
        "_external=1", "_anchor=x", "_scheme=ftp", "q=" + "x" * 5000)]
    targets += [status_path(challenge_id) + f"?{query}" for query in ("q=%00", "q=%C2%B2",
                                                                      "page=%00")]
    return targets


def test_no_server_error_on_any_input(event: Event) -> None:
    """No input to the plugin's routes, by anyone, with any method, answers
    5xx: a pool with a second page of variants and of shared flags, its
    routes asked by a visitor, a player, a player's token and an admin."""
    kit, admin = event.kit, Admin(event.kit)
    challenge_id, variants = new_pool(admin, "any input", names.PER_PAGE + 2)
    player, owned, made = holding(kit, admin, challenge_id, variants, "inputs", "ivan")
    team_of = {n: made["id"] if n == owned["id"] else admin.api("POST", "/api/v1/teams", json={
        "name": f"input{n}", "password": "pw"})["id"] for n in range(1, names.PER_PAGE + 3)}
    kit.hand_out(challenge_id, {n: team for n, team in team_of.items() if n != owned["id"]})
    token = player.post("/api/v1/tokens", json={}).json()["data"]["value"]
    callers = {"visitor": new_session(), "player": player.session,
               "player_token": new_session(), "admin": admin.session}
    callers["player_token"].headers.update({"Authorization": f"Token {token}",
                                            "Content-Type": "application/json"})
    failures = []
    for target in plugin_targets(challenge_id):
        for who, session in callers.items():
            for method in ("GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"):
                headers = {"CSRF-Token": player.nonce} if who == "player" else {}
                answer = session.request(method, kit.url + target, headers=headers, json={},
                                         timeout=TIMEOUT_S, allow_redirects=False)
                if answer.status_code >= 500 and not (
                        answer.status_code == 503 and "cannot be served" in answer.text):
                    failures.append(f"{who} {method} {target[:80]}: {answer.status_code}")
    assert failures == []



"""The CTFd plugin's rules that need no server, held in milliseconds: which
submission is correct, the limit on teams left, what a load may hold, a CSV
cell, a search, a page, a setting's text and prerequisites. (The server
suites, ctfd_*_test.py, hold the plugin's routes around them.)"""

import base64
import csv
import hashlib
import io
import os

import pytest

from check import answer_data
from ctfd.puzzle_pool import ctfd_rules, export, names, rules, texts

OWN, OTHER = "flag{own_variant}", "flag{other_variant}"


@pytest.mark.parametrize("submitted, own, correct", [
    (OWN, OWN, True),
    (OTHER, OWN, False),  # another team's variant
    (OWN.upper(), OWN, False),  # exact, whatever a column's collation
    (OWN + "x", OWN, False),
    ("", OWN, False),
    (None, OWN, False),
    (OWN, None, False),  # the account holds no variant yet
], ids=["own", "another_variants", "other_case", "longer", "empty", "none", "holds_none"])
def test_only_the_accounts_own_flag_is_correct(submitted, own, correct):
    own_digest = rules.flag_digest(own) if own is not None else None
    assert rules.is_own_flag(submitted, own_digest) is correct


@pytest.mark.parametrize("body, submission", [
    ({"submission": f"  {OWN}\t\n"}, OWN),  # as CTFd's own flags drop them
    ({"submission": OWN}, OWN),
    ({"submission": 5}, None),
    ({"submission": None}, None),
    ({}, None),
    ([OWN], None),
], ids=["blanks_at_the_ends", "plain", "number", "null", "missing", "not_an_object"])
def test_submission_text(body, submission):
    assert rules.submission_text(body) == submission


def test_a_submission_with_blanks_at_its_ends_is_the_flag():
    submitted = rules.submission_text({"submission": f" {OWN} "})
    assert rules.is_own_flag(submitted, rules.flag_digest(OWN))


@pytest.mark.parametrize("left, refused", [
    (0, False),
    (names.LEFT_TEAMS_LIMIT - 1, False),
    (names.LEFT_TEAMS_LIMIT, True),
    (names.LEFT_TEAMS_LIMIT + 1, True),
], ids=["none", "one_below_the_limit", "at_the_limit", "past_the_limit"])
def test_left_teams_limit(left, refused):
    assert rules.left_too_many_teams(left) is refused


def test_left_teams_message_names_the_limit():
    assert f" {names.LEFT_TEAMS_LIMIT} teams " in texts.left_teams_message()
    assert f" {names.LEFT_TEAMS_LIMIT} teams " in texts.disband_refused_message(["p"])


def variant(number=1, flag="flag{a}", file="puzzle.zip", data=b"PK program", **changes):
    entry = {"id": number, "flag": flag, "file": file,
             "sha256": hashlib.sha256(data).hexdigest(),
             "zip": base64.b64encode(data).decode("ascii")}
    return dict(entry, **changes)


def test_a_good_load_is_read_whole():
    first, second = variant(1, "flag{a}", data=b"one"), variant(2, "flag{b}", data=b"two")
    assert rules.parse_load({"variants": [first, second]}) == [
        (1, "flag{a}", "puzzle.zip", first["sha256"], b"one"),
        (2, "flag{b}", "puzzle.zip", second["sha256"], b"two")]


def test_a_load_at_its_bounds_is_taken():
    longest = "f{" + "x" * (names.MAX_FLAG - 3) + "}"
    entries = [variant(names.MAX_ID, longest, file="a" * names.MAX_FILE_NAME)] + [
        variant(number, f"flag{{{number}}}") for number in range(1, names.BATCH_LIMIT)]
    assert len(rules.parse_load({"variants": entries})) == names.BATCH_LIMIT


LOAD_REFUSALS = [
    ("not_an_object", [], "expected a JSON object"),
    ("no_variants", {"variants": {}}, "expected a JSON object"),
    ("empty", {"variants": []}, "expected 1 to"),
    ("too_many", {"variants": [variant(n, f"flag{{{n}}}")
                               for n in range(1, names.BATCH_LIMIT + 2)]}, "expected 1 to"),
    ("entry_not_an_object", {"variants": ["x"]}, "each variant is an object"),
    ("lacks_zip", {"variants": [{"id": 1, "flag": "f", "file": "a", "sha256": "0"}]},
     "lacks zip"),
    ("id_zero", {"variants": [variant(0)]}, "not a whole number"),
    ("id_negative", {"variants": [variant(-1)]}, "not a whole number"),
    ("id_past_the_column", {"variants": [variant(names.MAX_ID + 1)]}, "not a whole number"),
    ("id_text", {"variants": [variant("1")]}, "not a whole number"),
    ("id_true", {"variants": [variant(True)]}, "not a whole number"),
    ("id_fraction", {"variants": [variant(1.0)]}, "not a whole number"),
    ("flag_blank_at_end", {"variants": [variant(flag="flag{a} ")]}, "no blank at either end"),
    ("flag_not_ascii", {"variants": [variant(flag="flag{é}")]}, "printable ASCII"),
    ("flag_too_long", {"variants": [variant(flag="f" * (names.MAX_FLAG + 1))]},
     "printable ASCII"),
    ("flag_empty", {"variants": [variant(flag="")]}, "printable ASCII"),
    ("file_a_path", {"variants": [variant(file="../a.zip")]}, "plain name"),
    ("file_ends_with_a_dot", {"variants": [variant(file="a.zip.")]}, "plain name"),
    ("file_ends_with_an_underscore", {"variants": [variant(file="a_")]}, "plain name"),
    ("file_too_long", {"variants": [variant(file="a" * (names.MAX_FILE_NAME + 1))]},
     "plain name"),
    ("sha256_upper_case", {"variants": [variant(sha256="A" * 64)]}, "64 lowercase hex"),
    ("zip_not_base64", {"variants": [variant(zip="not base64!")]}, "not base64"),
    ("zip_not_ascii", {"variants": [variant(zip="é")]}, "not base64"),
    ("zip_empty", {"variants": [variant(data=b"")]}, "is empty"),
    ("zip_not_its_sha256", {"variants": [variant(sha256=hashlib.sha256(b"x").hexdigest())]},
     "does not match"),
    ("id_twice", {"variants": [variant(1, "flag{a}"), variant(1, "flag{b}")]},
     "its id is given twice"),
    ("flag_twice", {"variants": [variant(1, "flag{a}"), variant(2, "flag{a}")]},
     "its flag is given twice"),
]


@pytest.mark.parametrize("body, message", [case[1:] for case in LOAD_REFUSALS],
                         ids=[case[0] for case in LOAD_REFUSALS])
def test_a_bad_load_is_refused_in_one_line(body, message):
    with pytest.raises(rules.BadInput) as refused:
        rules.parse_load(body)
    assert message in str(refused.value) and "\n" not in str(refused.value)


def test_a_zip_past_the_limit_is_refused_before_it_is_decoded():
    packed = "A" * ((names.MAX_ZIP_BYTES + 2) // 3 * 4 + 4)
    with pytest.raises(rules.BadInput, match="at most"):
        rules.parse_variant(variant(zip=packed))


FOLDER = "0123456789abcdef" * 2


@pytest.mark.parametrize("location, served", [
    (f"{FOLDER}/puzzle.zip", True),
    (f"{FOLDER.upper()}/puzzle.zip", True),
    (f"{FOLDER}/../puzzle.zip", False),
    (f"{FOLDER}/sub/puzzle.zip", False),
    (f"/{FOLDER}/puzzle.zip", False),
    (f"{FOLDER}/puzzle.zip\n", False),
    (f"{FOLDER[1:]}/puzzle.zip", False),
    (None, False),
], ids=["uploaders_form", "upper_case_folder", "dot_dot", "deeper", "absolute", "line_end",
        "short_folder", "none"])
def test_only_the_uploaders_form_is_served_or_deleted(location, served):
    assert rules.in_upload_form(location) is served


@pytest.mark.parametrize("location, stored", [
    (f"{FOLDER}/puzzle.zip", True),
    (f"{FOLDER.upper()}/puzzle.zip", True),
    (f"{FOLDER}/../x", False),
    (f"x{FOLDER}/puzzle.zip", False),
    (f"{FOLDER}/puzzle.zip\n", False),
    (f"{FOLDER}/a/b.zip", False),
    (f"{FOLDER[:-1]}/puzzle.zip", False),
    (f"/{FOLDER}/puzzle.zip", False),
    (f"{FOLDER}/.hidden", False),
], ids=["plain", "upper_case", "parent", "prefixed", "line_feed", "deeper", "short_folder",
        "absolute", "dot_name"])
def test_the_upload_form(location, stored):
    assert rules.in_upload_form(location) is stored


# Each start that a spreadsheet reads as a formula, and the quote that the
# escape itself adds.
FORMULAS = ["=1+1", "+1", "-1", "@SUM(A1)", "\tx", "\rx", "'x"]


@pytest.mark.parametrize("cell", FORMULAS, ids=["equals", "plus", "minus", "at", "tab",
                                                "carriage_return", "quote"])
def test_a_formula_cell_is_quoted(cell):
    assert export.csv_cell(cell) == "'" + cell


@pytest.mark.parametrize("cell", ["team a=b", "7", 7, None, ""])
def test_a_plain_cell_is_kept(cell):
    assert export.csv_cell(cell) == cell


def record(name):
    def account(kind):
        return {"kind": kind, "id": 3, "name": name, "name_then": name}
    return {"date": "2027-01-02 10:00:00", "challenge_id": 1, "variant": 2, "ip": "127.0.0.1",
            "submitted_by": account("team"), "user": account("user"), "owner": account("team")}


def test_the_csv_gives_back_each_name_exactly():
    names_of_accounts = FORMULAS + ['a "quoted", name', "line\nbreak", "plain"]
    rows = list(csv.DictReader(io.StringIO(export.csv_text([record(n) for n in
                                                           names_of_accounts]))))
    assert [row["owner_name"][1:] if row["owner_name"].startswith("'") else row["owner_name"]
            for row in rows] == names_of_accounts
    assert list(rows[0]) == export.CSV_FIELDS
    formulas = [cell for row in rows for cell in row.values()
                if cell.startswith(("=", "+", "-", "@", "\t", "\r"))]
    assert formulas == []


@pytest.mark.parametrize("asked, search, number", [
    ("  bob  ", "bob", None),
    ("12", "12", 12),
    (str(names.MAX_ID), str(names.MAX_ID), names.MAX_ID),
    (str(names.MAX_ID + 1), str(names.MAX_ID + 1), None),
    ("²", "²", None),
    ("٣", "٣", None),
    ("团队", "团队", None),
    ("x" * (names.MAX_SEARCH + 5), "x" * names.MAX_SEARCH, None),
    ("a\0b", "ab", None),
    ("\0", "", None),
], ids=["name", "number", "largest_number", "past_the_column", "superscript",
        "arabic_indic_digit", "chinese", "too_long", "zero_character", "zero_alone"])
def test_a_search_as_it_is_matched(asked, search, number):
    assert rules.search_text(asked) == search
    assert rules.searched_number(search) == number


@pytest.mark.parametrize("asked, page", [(1, 1), (7, 7), (0, 1), (-3, 1),
                                         (names.MAX_ID + 9, names.MAX_ID)])
def test_a_page_number_within_the_offsets_range(asked, page):
    assert rules.page_within(asked) == page


DEFAULT = object()


# As CTFd's get_config reads a setting's text (CTFd/utils/__init__.py,
# _get_config and get_config): none or empty gives the default.
@pytest.mark.parametrize("text, value", [
    (None, DEFAULT), ("", DEFAULT), ("0", 0), ("1", 1), ("42", 42), ("true", True),
    ("TRUE", True), ("False", False), ("teams", "teams"), ("users", "users"), (" 1", " 1"),
], ids=["none", "empty", "zero", "one", "number", "true", "true_upper", "false", "teams",
        "users", "blank_then_digit"])
def test_a_settings_text_read_as_ctfd_reads_it(text, value):
    assert ctfd_rules.config_value(text, DEFAULT) == value


@pytest.mark.parametrize("requirements, existing, solved, met", [
    (None, [1, 2], [], True),
    ({}, [1, 2], [], True),
    ({"prerequisites": []}, [1, 2], [], True),
    ({"prerequisites": [1]}, [1, 2], [1], True),
    ({"prerequisites": [1]}, [1, 2], [2], False),
    ({"prerequisites": [1, 2]}, [1, 2], [1], False),
    ({"prerequisites": [9]}, [1, 2], [], True),  # deleted since: CTFd ignores it
    ({"prerequisites": [1, 9]}, [1, 2], [1], True),
], ids=["none", "empty", "empty_list", "solved", "unsolved", "one_of_two", "deleted",
        "solved_and_deleted"])
def test_prerequisites_as_ctfd_rules_them(requirements, existing, solved, met):
    assert ctfd_rules.prerequisites_met(requirements, existing, solved) is met


NOW = 1_800_000_000


# CTFd's ctftime (CTFd/utils/dates/__init__.py) on get_config's values: an
# unset bound is none, zero or empty; a text or truth value is CTFd's to judge.
@pytest.mark.parametrize("start, end, running", [
    (None, None, True), (0, "", True), (False, None, True),
    (NOW - 1, None, True), (NOW + 1, None, False), (NOW, None, False),
    (None, NOW + 1, True), (None, NOW - 1, False), (None, NOW, False),
    (NOW - 1, NOW + 1, True), (NOW + 1, NOW + 2, False), (NOW - 2, NOW - 1, False),
    (NOW + 1, NOW - 1, False),
    ("soon", None, None), (None, True, None), (1.5, None, None),
], ids=["unset", "zero_and_empty", "false", "started", "not_started", "starts_now",
        "ends_later", "ended", "ends_now", "within", "before", "after", "end_before_start",
        "text", "truth_value", "fraction"])
def test_the_events_time_as_ctfd_rules_it(start, end, running):
    assert ctfd_rules.event_running(start, end, NOW) is running


@pytest.mark.parametrize("teams, holder", [(True, "your team's"), (False, "your account's")])
def test_the_used_up_message_names_the_account(teams, holder):
    assert holder in texts.exhausted_message(teams)


def test_the_changelog_begins_with_this_version():
    with open(os.path.join(answer_data.ROOT, "ctfd", "puzzle_pool", "CHANGELOG.md"),
              encoding="utf-8") as f:
        first = next(line for line in f if line.startswith("## "))
    assert first.split()[1] == names.VERSION


@pytest.mark.parametrize("given, challenge_id", [
    (7, 7), ("7", 7), (" 7 ", 7), ("+7", 7), ("7.0", 7), (7.0, 7), (True, 1),
    (False, None), (0, None), (-7, None), ("-7", None), (7.5, None), ("7.5", None),
    ("²", None), ("٣", None), ("", None), (None, None), ([7], None),
    (names.MAX_ID, names.MAX_ID), (names.MAX_ID + 1, None), (str(names.MAX_ID + 1), None),
], ids=["number", "text", "blanks", "sign", "decimal_text", "decimal", "true", "false", "zero",
        "negative", "negative_text", "fraction", "fraction_text", "superscript",
        "arabic_indic_digit", "empty", "null", "list", "largest", "past_the_column",
        "past_the_column_text"])
def test_an_attempts_challenge_id_as_the_databases_read_it(given, challenge_id):
    assert rules.challenge_id_of(given) == challenge_id

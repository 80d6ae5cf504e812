"""The answer's tools and their answers to bad input: reflag refuses every
unsound choice and leaves the tree as it was, and for a sound one writes an
answer file that the build's reader accepts, readable by its owner alone, the
puzzle's own choice byte for byte as the build's answer file; a new pool that
cannot be moved in leaves the old one; solve, the fuzz replay and load_pool
refuse bad input in one line; every tool's usage error is one line; and under a
python3 without Debian's modules, every tool runs or says in one line which
module it lacks.

    python3 -m pytest tests/answer_tools_test.py --answer ANSWER_JSON --fuzz-replay F
"""

import concurrent.futures
import hashlib
import json
import os
import stat
import sys

import pytest

from check import answer_data
from scripts import cli
from tests.refusals import A_FLAG, LIVE, SAFE, Refusal, refusals_failures, run, write
from tests.support import tool
from tools import challenge, make_pool, pool

FLAG_CHOICE = ["--solution", A_FLAG, "--key", "Sakura"]
# Each tool, and whether it needs a module outside the standard library.
TOOLS = (("make_handout", True), ("solve_handout", True), ("load_pool", True),
         ("make_pool", True), ("pool_template", False), ("reflag", False), ("solve", False),
         ("trace_flag", False))


def flag_of(length: int) -> str:
    """A flag of `length` characters in the usual wrapper."""
    return "ctf{" + "sister_story_"[:length - 5].ljust(length - 5, "x") + "}"


def reflag_refusals(shortest: int, longest: int) -> list:
    def choice(*arguments):
        return lambda folder: (list(arguments) + ["--root", folder], None)

    def solution(flag):
        return choice("--solution", flag, "--key", "Sakura", "--modulus", SAFE)

    def blocked(folder):
        # A folder where the file should go: nothing can be renamed over it.
        os.makedirs(os.path.join(folder, LIVE))
        return FLAG_CHOICE + ["--modulus", SAFE, "--root", folder], "answer.json"

    return [
        Refusal("solution_too_short", solution(flag_of(shortest - 1)), "printable ASCII"),
        Refusal("solution_too_long", solution(flag_of(longest + 1)), "printable ASCII"),
        Refusal("solution_with_blank", solution("flag{with a_blank}"), "printable ASCII"),
        Refusal("unprintable_solution", solution("flag{" + "\t" * 28 + "}"), "printable ASCII"),
        Refusal("non_ascii_solution", solution("flag{妹妹_is_family_not_a_bride}"),
                "printable ASCII"),
        Refusal("short_key", choice("--solution", A_FLAG, "--key", "Yosu", "--modulus", SAFE),
                "ASCII letters"),
        Refusal("key_with_digit", choice("--solution", A_FLAG, "--key", "Yosug4",
                                         "--modulus", SAFE), "ASCII letters"),
        Refusal("zero_modulus", choice(*FLAG_CHOICE, "--modulus", "0"), "from 1 to 255"),
        Refusal("negative_modulus", choice(*FLAG_CHOICE, "--modulus", "-5"), "from 1 to 255"),
        Refusal("modulus_256", choice(*FLAG_CHOICE, "--modulus", "256"), "reduces no byte"),
        # 'x' = 120: 120 mod 10 = 0, + 'A' = 65, XOR 'A' = 0.
        Refusal("zero_cipher_byte", choice("--solution", "xA" + "a" * 32, "--key", "AAAAAA",
                                           "--modulus", "10"), "zero byte"),
        Refusal("printable_twins", choice(*FLAG_CHOICE, "--modulus", "64"), "other word"),
        # Only bytes outside ASCII reduce like the flag's: 'c' = 99 and 196.
        Refusal("twins_outside_ascii", choice(*FLAG_CHOICE, "--modulus", "97"), "other word"),
        Refusal("root_is_a_file", lambda folder: (
            FLAG_CHOICE + ["--modulus", SAFE, "--root", write(folder + "/file", b"")],
            "file"), "cannot be written"),
        Refusal("answer_blocked", blocked, "cannot be written"),
    ]


def untouched_failures(work: str) -> list:
    """After each refusal, no answer was written and nothing left beside it."""
    failures = []
    for name in os.listdir(work):
        secret = os.path.join(work, name, "secret")
        left = [entry for entry in os.listdir(secret) if entry != "answer.json"] \
            if os.path.isdir(secret) else []
        if os.path.isfile(os.path.join(secret, "answer.json")) or left:
            failures.append(f"{name}: secret/ holds {os.listdir(secret)}")
    return failures


def solve_refusals() -> list:
    return [Refusal("solve_answer_missing", lambda folder: (
        ["--answer", folder + "/absent.json"], "absent.json"), "no such file")]


def pool_template_refusals(answer_path: str) -> list:
    """The build's step for the pool's template: a form it cannot use, and a
    place it cannot write, each in one line."""
    def refusal(name, form, out, message):
        return Refusal(name, lambda folder: (["--answer", answer_path, "--form", form,
                                              "--out", os.path.join(folder, out)], None), message)
    return [refusal("pool_template_form_without_tag", "flag{no_tag}", "template.json",
                    "exactly once"),
            refusal("pool_template_form_too_long", "flag{{tag}" + "x" * 200 + "}",
                    "template.json", "printable ASCII"),
            refusal("pool_template_out_is_a_folder", "", ".", "cannot be written")]


def replay_refusals() -> list:
    return [Refusal("replay_missing_input",
                    lambda folder: ([os.path.join(folder, "absent")], "absent"), "no such file")]


def usage_refusals() -> list:
    """One usage error a tool: argparse's own messages are argparse's."""
    return [(tool(name), [Refusal(f"{name}_unknown_option", lambda folder: (
        ["--no-such-option"], None), "(see --help)")]) for name, _ in TOOLS]


def load_pool_refusals(work: str) -> list:
    """load_pool refuses before it sends anything where the token, the pool or
    the challenge will not do, and says so where the server does not answer."""
    folder = os.path.join(work, "a_pool")
    data = b"PK\5\6" + bytes(18)  # an empty zip
    write(os.path.join(folder, "variant-0001.zip"), data)
    entry = {"id": 1, "flag": A_FLAG, "file": "variant-0001.zip",
             "sha256": hashlib.sha256(data).hexdigest()}
    manifest = write(os.path.join(folder, pool.MANIFEST),
                     json.dumps({"variants": [entry]}).encode())
    fields = pool.challenge_fields(challenge.read(challenge.FILE))
    pool_challenge = write(os.path.join(folder, pool.CHALLENGE), challenge.dump(fields))

    token = write(os.path.join(work, "token"), b"a-token\n")
    server = ["--url", "http://127.0.0.1:9", "--token-file", token, "--challenge", pool_challenge]

    def with_manifest(content: dict, named: str = pool.MANIFEST):
        return lambda case: ([write(os.path.join(case, pool.MANIFEST), json.dumps(
            content).encode())] + server, named)

    def zip_changed(case: str) -> tuple:
        write(os.path.join(case, "variant-0001.zip"), b"changed")
        return with_manifest({"variants": [entry]})(case)[0], "variant-0001.zip"

    return [
        Refusal("load_pool_no_token", lambda case: (
            [manifest, "--url", "http://127.0.0.1:9", "--token-file",
             write(os.path.join(case, "empty"), b"")], None), "no admin token"),
        Refusal("load_pool_token_file_missing", lambda case: (
            [manifest, "--url", "http://127.0.0.1:9", "--token-file", case + "/absent"],
            "absent"), "no such file"),
        Refusal("load_pool_manifest_missing", lambda case: (
            [case + "/absent.json"] + server, "absent.json"), "no such file"),
        Refusal("load_pool_manifest_not_json", lambda case: (
            [write(case + "/variants.json", b"{")] + server, "variants.json"),
            "not a manifest"),
        Refusal("load_pool_no_variant", with_manifest({"variants": []}), "holds no variant"),
        Refusal("load_pool_zip_missing", with_manifest({"variants": [
            dict(entry, file="absent.zip")]}, "absent.zip"), "no such file"),
        Refusal("load_pool_zip_changed", zip_changed, "does not match its sha256"),
        Refusal("load_pool_challenge_not_yaml", lambda case: (
            [manifest] + server + ["--challenge", write(case + "/challenge.yml", b"name: [")],
            "challenge.yml"), "not valid YAML"),
        Refusal("load_pool_challenge_not_a_pool", lambda case: (
            [manifest] + server + ["--challenge", write(case + "/challenge.yml", challenge.dump(
                dict(fields, type="standard")))], "challenge.yml"), "not a pool's"),
        Refusal("load_pool_no_challenge_beside_the_manifest", lambda case: (
            [write(os.path.join(case, pool.MANIFEST), json.dumps({"variants": [entry]})
                   .encode()), "--url", "http://127.0.0.1:9", "--token-file", token],
            os.path.join(case, pool.CHALLENGE)), "no such file"),
        Refusal("load_pool_no_server", lambda case: ([manifest] + server, "127.0.0.1:9"),
                "no answer"),
    ]


def without_modules_failures() -> list:
    """Under a python3 without Debian's modules (-S leaves site-packages out,
    as a pyenv or venv python3 has none of them), a tool that needs one says
    which in one line and how to install it, with status 2; a tool that needs
    none runs."""
    failures = []
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as executor:
        results = executor.map(
            lambda name: run([sys.executable, "-S"] + tool(name)[1:] + ["--help"]),
            [name for name, _ in TOOLS])
    for (name, needs_modules), result in zip(TOOLS, results):
        lines = result.stderr.decode("utf-8", "replace").splitlines()
        if needs_modules and (result.returncode != 2 or len(lines) != 1
                              or "needs the Python module" not in lines[0]
                              or "apt-get install python3-" not in lines[0]):
            failures.append(f"{name} without modules: status {result.returncode}, {lines}")
        if not needs_modules and result.returncode != 0:
            failures.append(f"{name} needs no module, but: status {result.returncode}, {lines}")
    return failures


def written_failures(answer_path: str, work: str) -> list:
    """The build's own choice, written again, gives the build's answer file
    byte for byte; the shortest and the longest flag allowed give files that
    the build's reader accepts; each is its owner's alone to read."""
    failures = []
    with open(answer_path, "rb") as f:
        own = f.read()
    answer = answer_data.load(answer_path)
    shortest, longest = answer_data.SHORTEST_FLAG, answer_data.LONGEST_FLAG
    for name, flag, key, modulus, expected in (
            ("own_choice", answer.flag, answer.key.decode("ascii"), answer.modulus, own),
            ("shortest", flag_of(shortest), "Sakura", int(SAFE), None),
            ("longest", flag_of(longest), "Sakura", int(SAFE), None)):
        folder = os.path.join(work, name)
        result = run(tool("reflag") + ["--solution", flag, "--key", key,
                                       "--modulus", str(modulus), "--root", folder])
        path = os.path.join(folder, LIVE)
        if result.returncode != 0:
            failures.append(f"{name}: refused: {result.stderr.decode()!r}")
            continue
        with open(path, "rb") as f:
            written = f.read()
        if stat.S_IMODE(os.stat(path).st_mode) != 0o600:
            failures.append(f"{name}: written {oct(stat.S_IMODE(os.stat(path).st_mode))}")
        if expected is not None and written != expected:
            failures.append(f"{name}: written differently from {answer_path}")
        try:
            if answer_data.load(path).flag != flag:
                failures.append(f"{name}: holds another flag")
        except cli.Refused as error:
            failures.append(f"{name}: the build would refuse it: {error}")
    return failures


def pool_swap_failures(work: str) -> list:
    """A new pool that cannot be moved in (here: gone before the move) leaves
    the old pool where it was."""
    out = os.path.join(work, "pool")
    os.makedirs(out)
    with open(os.path.join(out, pool.MANIFEST), "w", encoding="utf-8") as f:
        f.write("the old pool")
    try:
        make_pool.replace_folder(os.path.join(work, "vanished"), out)
        return ["replace_folder: a missing new pool was moved in"]
    except OSError:
        pass
    left = sorted(os.listdir(work))
    return [] if left == ["pool"] and os.listdir(out) == [pool.MANIFEST] else \
        [f"replace_folder: after its failure the folder holds {left}"]


def test_refusals(answer, fuzz_replay, tmp_path):
    work = str(tmp_path)
    refused = os.path.join(work, "refused")
    os.makedirs(refused)
    tables = [(tool("reflag"), reflag_refusals(answer_data.SHORTEST_FLAG,
                                                answer_data.LONGEST_FLAG)),
              (tool("solve"), solve_refusals()),
              (tool("pool_template"), pool_template_refusals(answer)),
              ([fuzz_replay], replay_refusals()),
              (tool("load_pool"), load_pool_refusals(work))] + usage_refusals()
    assert refusals_failures(tables, refused) == []
    assert untouched_failures(refused) == []


def test_answers_written(answer, tmp_path):
    assert written_failures(answer, str(tmp_path)) == []


def test_tools_without_modules():
    assert without_modules_failures() == []


def test_pool_swap(tmp_path):
    assert pool_swap_failures(str(tmp_path)) == []


@pytest.mark.parametrize("release, dropped", [("3.8", set()), ("3.7", {"logic"}),
                                              ("3.6", {"logic"})])
def test_the_challenge_file_fits_each_ctfd(release, dropped):
    """CTFd before 3.8 answers 500 to ctfcli's challenge with a `logic`
    field; the file written for it has none, and every other field."""
    fields = challenge.read(challenge.FILE)
    assert "logic" in fields
    assert set(fields) - set(challenge.for_ctfd(fields, release)) == dropped


@pytest.mark.parametrize("description, shown", [
    ("The answer has the form `flag{...}`.", "The answer has the form `winterctf{...}`."),
    ("Not flag{...} but ctf{...}", "Not winterctf{...} but winterctf{...}"),
    ("No form named.", "No form named."),
])
def test_the_description_tells_the_flags_own_form(description, shown):
    fields = challenge.with_flag_form({"description": description}, "winterctf{...}")
    assert fields["description"] == shown

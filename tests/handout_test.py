"""Checks the hand-out as organisers publish it. Made twice, in folders of
different names and at least two seconds apart, the archive must be the same
bytes; it holds exactly the player's note and the very program that the
tests ran, both unpacking readable by all (0644); the note tells how to run
the program under Wine and gives the flag's form; challenge.yml loads as YAML
with every field of the organiser's challenge file as written, and the flag
and the archive filled in; and the flag solved from the archive alone (and
confirmed under Wine) is the flag in the answer file. (What make_handout.py
refuses to zip is tests/handout_tools_test.py's.)

    python3 -m pytest tests/handout_test.py --answer ANSWER_JSON --challenge tools/challenge.yml
        --program PUZZLE.EXE --handout-command WORD...
"""

import os
import shutil
import subprocess
import time
import zipfile

from check import answer_data
from scripts.modules import need
from tests.support import tool
from tools.challenge import REQUIRED_FIELDS, with_flag_form
from tools.handout import ARCHIVE, CHALLENGE, NOTE, PROGRAM, WINE_COMMAND, flag_form

yaml = need("yaml")

CLOCK_GAP_S = 2  # a link time or zip time that leaked in would differ
READABLE_BY_ALL = 0o644
SOLVE_TIMEOUT_S = 180


def make(command: list, out: str) -> bytes:
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run(command + ["--out", out], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(out, ARCHIVE), "rb") as f:
        return f.read()


def check_archive(path: str, program: bytes, flag: str) -> list:
    failures = []
    with zipfile.ZipFile(path) as archive:
        names = sorted(archive.namelist())
        if names != sorted([NOTE, PROGRAM]):
            return [f"archive holds {names}"]
        shipped = archive.read(PROGRAM)
        note = archive.read(NOTE).decode("utf-8")
        for entry in archive.infolist():
            mode = entry.external_attr >> 16 & 0o777
            if mode != READABLE_BY_ALL:
                failures.append(f"{entry.filename} unpacks with mode {mode:o}")
    if shipped != program:
        failures.append(f"the zipped {PROGRAM} is not the program that the tests ran")
    # The form players are told, written out here: a flag like name{...}
    # shows its wrapper with the inside hidden, any other flag its length.
    opening = flag.find("{")
    if opening > 0 and flag.endswith("}"):
        form, hidden = flag[:opening + 1] + "...}", flag[opening + 1:-1]
    else:
        form, hidden = f"a word of {len(flag)} characters", flag
    for needed in (WINE_COMMAND, f"form {form}"):
        if needed not in note:
            failures.append(f"the player's note does not say {needed!r}")
    if hidden in note:
        failures.append("the player's note gives the flag away")
    return failures


def check_challenge(path: str, template_path: str, flag: str) -> list:
    with open(path, encoding="utf-8") as f:
        challenge = yaml.safe_load(f)
    with open(template_path, encoding="utf-8") as f:
        template = yaml.safe_load(f)
    failures = [f"challenge.yml lacks {field}" for field in REQUIRED_FIELDS
                if challenge.get(field) in (None, "")]
    if challenge.get("type") != "standard" or not isinstance(challenge.get("value"), int):
        failures.append(f"challenge.yml: type {challenge.get('type')!r}, value "
                        f"{challenge.get('value')!r}")
    if challenge.get("flags") != [flag]:
        failures.append("challenge.yml does not hold the flag as its one flag")
    if challenge.get("files") != [ARCHIVE]:
        failures.append(f"challenge.yml files {challenge.get('files')!r}")
    # As the organiser wrote it, but for the flag's form, which is the flag's own.
    template = with_flag_form(template, flag_form(flag))
    for field, value in template.items():
        if field not in ("flags", "files") and challenge.get(field) != value:
            failures.append(f"challenge.yml {field} is not as the organiser wrote it")
    return failures


def solved_flag(archive: str) -> str:
    """The last line solve_handout prints, run from another folder."""
    result = subprocess.run(tool("solve_handout") + ["--confirm", os.path.abspath(archive)],
                            stdout=subprocess.PIPE,
                            cwd=os.path.dirname(os.path.abspath(archive)),
                            timeout=SOLVE_TIMEOUT_S, check=False)
    output = result.stdout.decode("utf-8", "replace")
    print(output, end="")
    return output.splitlines()[-1] if result.returncode == 0 and output else ""


def test_handout(request, answer, challenge, program, tmp_path):
    command = request.config.getoption("handout_command")
    flag = answer_data.load(answer).flag
    with open(program, "rb") as f:
        built = f.read()

    first = os.path.join(tmp_path, "first")
    started = time.monotonic()
    archives = [make(command, first)]
    time.sleep(max(0.0, CLOCK_GAP_S - (time.monotonic() - started)))
    archives.append(make(command, os.path.join(tmp_path, "another", "folder")))
    assert archives[0] == archives[1], f"two hand-outs made {CLOCK_GAP_S} s apart differ"
    archive = os.path.join(first, ARCHIVE)
    assert check_archive(archive, built, flag) == []
    assert check_challenge(os.path.join(first, CHALLENGE), challenge, flag) == []
    assert solved_flag(archive) == flag, "the flag solved from the archive"

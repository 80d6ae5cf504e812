#!/usr/bin/env python3
"""Checks the hand-out as organisers publish it. Made twice, in folders of
different names and at least two seconds apart, the archive must be the same
bytes; it holds exactly the player's note and the very program that the
tests ran, both unpacking readable by all (0644); the note tells how to run
the program under Wine and gives the flag's form; challenge.yml loads as YAML
with every field of the organiser's challenge file as written, and the flag
and the archive filled in; and the flag solved from the archive alone (and
confirmed under Wine) is the flag in the answer file. (What make_handout.py
refuses to zip is tests/handout_tools_test.py's.)

    python3 -m tests.handout_test --work DIR --answer ANSWER_JSON --challenge tools/challenge.yml
        --program PUZZLE.EXE -- MAKE_HANDOUT_COMMAND...
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
import zipfile

from check import answer_data
from scripts.modules import need
from tests.support import tool
from tools.challenge import REQUIRED_FIELDS
from tools.handout import ARCHIVE, CHALLENGE, NOTE, PROGRAM, WINE_COMMAND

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


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", required=True)
    parser.add_argument("--answer", required=True)
    parser.add_argument("--challenge", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    flag = answer_data.load(args.answer).flag
    with open(args.program, "rb") as f:
        program = f.read()

    first = os.path.join(args.work, "first")
    started = time.monotonic()
    archives = [make(args.command, first)]
    time.sleep(max(0.0, CLOCK_GAP_S - (time.monotonic() - started)))
    archives.append(make(args.command, os.path.join(args.work, "another", "folder")))

    failures = []
    if archives[0] != archives[1]:
        failures.append(f"two hand-outs made {CLOCK_GAP_S} s apart in two folders differ")
    archive = os.path.join(first, ARCHIVE)
    failures += check_archive(archive, program, flag)
    failures += check_challenge(os.path.join(first, CHALLENGE), args.challenge, flag)
    solved = solved_flag(archive)
    if solved != flag:
        failures.append(f"solved from the archive: {solved!r}, expected the secret flag")
    shutil.rmtree(args.work, ignore_errors=True)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks the hand-out as organisers publish it. Made twice, in folders of
different names and at least two seconds apart, the archive must be the same
bytes; it holds exactly the player's note and the very puzzle.exe that the
tests ran, with no link time; challenge.yml loads as YAML with every field
ctfcli requires and the flag; and the flag solved from the archive alone (and
confirmed under Wine) is the flag in the secret file.

    handout_check.py --work DIR --flag-file F --program PUZZLE.EXE --solver SOLVE_HANDOUT.PY
        -- MAKE_HANDOUT_COMMAND...
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
import zipfile

import yaml

from pe_check import parse

ARCHIVE = "puzzle-handout.zip"
CLOCK_GAP_S = 2  # a link time or zip time that leaked in would differ
REQUIRED_FIELDS = ("name", "author", "category", "description", "attribution", "value", "type")
SOLVE_TIMEOUT_S = 180


def make(command: list, out: str) -> bytes:
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run(command + ["--out", out], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(out, ARCHIVE), "rb") as f:
        return f.read()


def check_archive(path: str, program: bytes) -> list:
    failures = []
    with zipfile.ZipFile(path) as archive:
        names = sorted(archive.namelist())
        if names != ["README.txt", "puzzle.exe"]:
            return [f"archive holds {names}"]
        shipped = archive.read("puzzle.exe")
    if shipped != program:
        failures.append("the zipped puzzle.exe is not the puzzle.exe that the tests ran")
    timestamp = parse(shipped)[1]
    if timestamp != 0:
        failures.append(f"the zipped puzzle.exe carries link time {timestamp}")
    return failures


def check_challenge(path: str, flag: str) -> list:
    with open(path, encoding="utf-8") as f:
        challenge = yaml.safe_load(f)
    failures = [f"challenge.yml lacks {field}" for field in REQUIRED_FIELDS
                if challenge.get(field) in (None, "")]
    if challenge.get("type") != "standard" or not isinstance(challenge.get("value"), int):
        failures.append(f"challenge.yml: type {challenge.get('type')!r}, value "
                        f"{challenge.get('value')!r}")
    if challenge.get("flags") != [flag]:
        failures.append(f"challenge.yml flags {challenge.get('flags')!r}")
    if challenge.get("files") != [ARCHIVE]:
        failures.append(f"challenge.yml files {challenge.get('files')!r}")
    return failures


def solved_flag(solver: str, archive: str) -> str:
    """The last line solve_handout.py prints, run from another folder."""
    result = subprocess.run([sys.executable, os.path.abspath(solver), "--confirm",
                             os.path.abspath(archive)], stdout=subprocess.PIPE,
                            cwd=os.path.dirname(os.path.abspath(archive)),
                            timeout=SOLVE_TIMEOUT_S, check=False)
    output = result.stdout.decode("utf-8", "replace")
    print(output, end="")
    return output.splitlines()[-1] if result.returncode == 0 and output else ""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", required=True)
    parser.add_argument("--flag-file", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--solver", required=True)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    with open(args.flag_file, encoding="ascii") as f:
        flag = f.read().strip()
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
    failures += check_archive(archive, program)
    failures += check_challenge(os.path.join(first, "challenge.yml"), flag)
    solved = solved_flag(args.solver, archive)
    if solved != flag:
        failures.append(f"solved from the archive: {solved!r}, expected the secret flag")
    shutil.rmtree(args.work, ignore_errors=True)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

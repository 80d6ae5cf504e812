#!/usr/bin/env python3
"""Makes the hand-out twice, in two folders, and checks that the archives are
identical, hold exactly the program and the player's note, and that
challenge.yml names the archive and the flag.

    handout_check.py --work DIR --flag-file F -- MAKE_HANDOUT_COMMAND...
"""

import argparse
import os
import shutil
import subprocess
import sys
import zipfile


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", required=True)
    parser.add_argument("--flag-file", required=True)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    with open(args.flag_file, encoding="ascii") as f:
        flag = f.read().strip()

    archives = []
    for name in ("first", "second"):
        out = os.path.join(args.work, name)
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run(args.command + ["--out", out], check=True)
        with open(os.path.join(out, "puzzle-handout.zip"), "rb") as f:
            archives.append(f.read())

    failures = []
    if archives[0] != archives[1]:
        failures.append("two hand-outs of the same program differ")
    with zipfile.ZipFile(os.path.join(args.work, "first", "puzzle-handout.zip")) as archive:
        names = sorted(archive.namelist())
        if names != ["README.txt", "puzzle.exe"]:
            failures.append(f"archive holds {names}")
        elif b"chcp 936" not in archive.read("README.txt"):
            failures.append("the player's note does not say chcp 936")
    with open(os.path.join(args.work, "first", "challenge.yml"), encoding="utf-8") as f:
        challenge = f.read()
    for needed in (f'  - "{flag}"', "  - puzzle-handout.zip", "type: standard"):
        if needed not in challenge:
            failures.append(f"challenge.yml lacks {needed!r}")
    shutil.rmtree(args.work, ignore_errors=True)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

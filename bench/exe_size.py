#!/usr/bin/env python3
"""Prints the stripped sizes of the puzzle and of a minimal C "hello" built by
the same toolchain with the same flags; fails when the puzzle adds more than
the budget to what the C runtime costs.

    exe_size.py --strip STRIP --puzzle PUZZLE --hello HELLO [--budget BYTES]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def stripped_size(strip: str, program: str, folder: str) -> int:
    copy = os.path.join(folder, os.path.basename(program))
    shutil.copyfile(program, copy)
    subprocess.run([strip, "--strip-all", copy], check=True)
    return os.path.getsize(copy)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--strip", required=True)
    parser.add_argument("--puzzle", required=True)
    parser.add_argument("--hello", required=True)
    parser.add_argument("--budget", type=int, default=8 * 1024)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        puzzle = stripped_size(args.strip, args.puzzle, folder)
        hello = stripped_size(args.strip, args.hello, folder)
    added = puzzle - hello
    print(f"stripped {os.path.basename(args.puzzle)}: {puzzle} bytes")
    print(f"stripped {os.path.basename(args.hello)}: {hello} bytes")
    print(f"added by the puzzle: {added} bytes (budget {args.budget})")
    return 0 if added <= args.budget else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Prints the sizes of the puzzle and of a minimal C "hello" as linked by the
same toolchain with the same flags (both stripped by the linker, so the
figures are those of the files handed out), and what the puzzle adds to what
the C runtime costs, beside its goal. (That the program is stripped is
tests/pe_test.py's.)

    python3 -m bench.exe_size --puzzle PUZZLE --hello HELLO
"""

import argparse
import os
import sys

GOAL_BYTES = 8 * 1024


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--puzzle", required=True)
    parser.add_argument("--hello", required=True)
    args = parser.parse_args()
    sizes = []
    for path in (args.puzzle, args.hello):
        sizes.append(os.path.getsize(path))
        print(f"{os.path.basename(path)}: {sizes[-1]} bytes")
    print(f"added by the puzzle: {sizes[0] - sizes[1]} bytes (goal: at most {GOAL_BYTES})")
    return 0


if __name__ == "__main__":
    sys.exit(main())

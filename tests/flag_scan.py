#!/usr/bin/env python3
"""Fails when a built file holds the solution in plain: whole, as ASCII or as
UTF-16LE, or any run of 8 or more of its consecutive characters.

    flag_scan.py --answer ANSWER_JSON FILE...
"""

import argparse
import sys

from check import answer_data

RUN = 8


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--answer", required=True)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    flag = answer_data.load(args.answer).flag
    runs = {flag[i:i + RUN] for i in range(max(1, len(flag) - RUN + 1))}
    hits = []
    for path in args.files:
        with open(path, "rb") as f:
            data = f.read()
        for encoding in ("ascii", "utf-16-le"):
            hits += [f"{path}: {run!r}, {encoding}" for run in sorted(runs)
                     if run.encode(encoding) in data]
    for hit in hits:
        print(hit, file=sys.stderr)
    if not hits:
        print(f"no run of {RUN} characters of the flag in {len(args.files)} file(s)")
    return 1 if hits else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Finds the solution in plain in a built file: whole, as ASCII or as
UTF-16LE, or any run of 8 or more of its consecutive characters.

A library of the build may hold 8 characters that happen to be the flag's
too (`e_unlock` of a lock's error text, say). So the scan compares with the
same build of a contrast answer, one that shares no run with the flag: a run
that the contrast program holds as well comes from the libraries, not from
the answer, and is no leak.

    python3 -m tests.flag_scan --write-contrast OUT --answer ANSWER_JSON
"""

import sys
from typing import NamedTuple

from check import answer_data
from scripts import cli

RUN = 8
ENCODINGS = ("ascii", "utf-16-le")
CONTEXT = 16  # bytes shown on each side of a hit


class Hit(NamedTuple):
    path: str
    offset: int
    run: str
    encoding: str
    around: bytes

    def __str__(self) -> str:
        return (f"{self.path}: offset {self.offset:#x}: {self.run!r} ({self.encoding}) in "
                f"{self.around!r}")


def runs_of(flag: str) -> set:
    return {flag[i:i + RUN] for i in range(max(1, len(flag) - RUN + 1))}


def hits_in(path: str, data: bytes, flag: str, contrast: bytes) -> list:
    """Every place where the file holds a run of the flag that the contrast
    build does not hold: the answer's, not a library's."""
    hits = []
    for encoding in ENCODINGS:
        for run in sorted(runs_of(flag)):
            needle = run.encode(encoding)
            if needle in contrast:
                continue
            at = data.find(needle)
            while at >= 0:
                hits.append(Hit(path, at, run, encoding,
                                data[max(0, at - CONTEXT):at + len(needle) + CONTEXT]))
                at = data.find(needle, at + 1)
    return hits


def shares_a_run(flag: str, other: str) -> bool:
    return any(run in other for run in runs_of(flag))


def contrast_answer(answer: answer_data.Answer) -> answer_data.Answer:
    """An answer of the flag's length, key and modulus whose flag shares no
    run with it: each character moved along the printable ones by the first
    step that also leaves no zero in the cipher."""
    low, count = answer_data.FLAG_BYTES[0], len(answer_data.FLAG_BYTES)
    for step in range(1, count):
        flag = "".join(chr(low + (ord(c) - low + step) % count) for c in answer.flag)
        contrast = answer_data.make(flag, answer.key.decode("ascii"), answer.modulus)
        if len(contrast.cipher) == len(flag) and not shares_a_run(answer.flag, flag):
            return contrast
    raise cli.Refused(f"no contrast answer for {answer.flag!r}")


def main() -> int:
    parser = cli.Parser(__doc__)
    parser.add_argument("--answer", required=True)
    parser.add_argument("--write-contrast", required=True, metavar="OUT")
    args = parser.parse_args()
    try:
        contrast = contrast_answer(answer_data.load(args.answer))
        cli.write_if_changed(args.write_contrast, answer_data.dump(contrast))
    except cli.Refused as refusal:
        cli.refuse(parser.prog, str(refusal))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Chooses a live flag: checks a flag, key and modulus, then writes the answer
file (the flag, the key, the modulus and the enciphered flag) to
ROOT/secret/answer.json, which git ignores. The build uses it wherever it
exists, instead of the public check/answer.json; remove secret/ to go back.
Rebuild afterwards.

The choice is refused when its cipher holds a zero byte (change a key
letter) or when any other word, printable or not, would be accepted too. The
file is written whole or not at all.

    python3 -m tools.reflag --solution FLAG --key LETTERS --modulus N [--root DIR]
"""

import os
import sys

from check import answer_data, preimages
from scripts import cli


def main() -> int:
    parser = cli.Parser(__doc__, epilog=(
        f"Flags: {answer_data.flag_rule()}. Keys: {answer_data.KEY_LENGTH} ASCII letters. "
        f"Moduli: {answer_data.MODULI[0]} to {answer_data.MODULI[-1]}; any from "
        f"{answer_data.SMALLEST_SAFE_MODULUS} up is above every flag character, so no other "
        "word can be accepted beside any flag."))
    parser.add_argument("--solution", required=True, metavar="FLAG")
    parser.add_argument("--key", required=True, metavar="LETTERS")
    parser.add_argument("--modulus", required=True, type=int, metavar="N")
    parser.add_argument("--root", default=answer_data.ROOT,
                        help="the source tree to write into (default: this one)")
    args = parser.parse_args()

    if not answer_data.is_flag_text(args.solution):
        cli.refuse(parser.prog, f"the solution must be {answer_data.flag_rule()}")
    if not answer_data.is_key(args.key):
        cli.refuse(parser.prog, f"the key must be exactly {answer_data.KEY_LENGTH} ASCII letters")
    if args.modulus not in answer_data.MODULI:
        cli.refuse(parser.prog, f"the modulus must be from {answer_data.MODULI[0]} to "
                   f"{answer_data.MODULI[-1]} (from 256 up it reduces no byte: no modulus at all)")
    answer = answer_data.make(args.solution, args.key, args.modulus)
    why = preimages.unsound(answer)
    if why:
        cli.refuse(parser.prog, why)
    path = os.path.join(args.root, answer_data.LIVE_FILE)
    try:
        # The live flag: readable by its owner alone, as the pool's secret is.
        cli.write_whole(path, answer_data.dump(answer), mode=0o600)
    except OSError as error:
        cli.refuse(parser.prog, f"{path}: cannot be written ({error.strerror})")
    print(f"wrote {path} (a live flag: git ignores it; remove the secret folder to go back); "
          "rebuild the puzzle and run the tests")
    return 0


if __name__ == "__main__":
    sys.exit(main())

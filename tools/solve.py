#!/usr/bin/env python3
"""Proves the chosen answer sound: works the chained transform backwards from
its cipher and prints every printable word that the check accepts, one a line
(at most --limit), then on stderr how many there are, printable and of any
bytes a word can hold. The puzzle is sound when both are 1.

    python3 -m tools.solve [--answer FILE] [--limit N]

Exit status 0 when exactly one word is accepted, 1 otherwise.
"""

import sys

from check import answer_data, preimages
from scripts import cli


def main() -> int:
    parser = cli.Parser(__doc__)
    parser.add_argument("--answer", help="an answer file (default: the one the tree has chosen)")
    parser.add_argument("--limit", type=int, default=1000)
    args = parser.parse_args()
    path = args.answer or answer_data.chosen_file()
    try:
        answer = answer_data.load(path)
    except cli.Refused as error:
        cli.refuse(parser.prog, str(error))
    print(answer_data.describe(path), file=sys.stderr)
    for word in preimages.words(answer.cipher, answer.key, answer.modulus,
                                answer_data.FLAG_BYTES, max(args.limit, 0)):
        print(word.decode("ascii"))
    printable = preimages.count(answer.cipher, answer.key, answer.modulus, answer_data.FLAG_BYTES)
    typable = preimages.count(answer.cipher, answer.key, answer.modulus, answer_data.WORD_BYTES)
    print(f"{printable} printable answer(s); {typable} answer(s) of any bytes a word can hold",
          file=sys.stderr)
    return 0 if printable == typable == 1 else 1


if __name__ == "__main__":
    sys.exit(main())

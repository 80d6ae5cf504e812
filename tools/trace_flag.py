#!/usr/bin/env python3
"""Tells which variant of the pool a flag belongs to: a leaked flag found
elsewhere leads to the team it was handed to. Prints the variant's id, or
says in one line that the flag belongs to no variant (a typo, or the public
flag) and exits 1.

From the manifest that make_pool wrote:

    python3 -m tools.trace_flag --manifest DIR/variants.json FLAG

Or from the pool's secret alone (secret/pool_secret and the answer the tree
has chosen), for a pool of at most N variants made with the same form:

    python3 -m tools.trace_flag --count N [--form FORM] [--root DIR] FLAG
"""

import itertools
import os
import sys

from check import answer_data
from scripts import cli
from tools import pool


def from_manifest(path: str, flag: str) -> int:
    found = [entry["id"] for entry in pool.read_manifest(path)["variants"]
             if entry["flag"] == flag]
    return found[0] if found else 0


def from_secret(root: str, count: int, form: str, flag: str) -> int:
    base = answer_data.load(answer_data.chosen_file(root))
    secret = pool.read_secret(root)
    if secret is None:
        raise cli.Refused(f"{os.path.join(root, pool.SECRET_FILE)}: no such file; the pool's "
                          "secret is made with the first pool")
    sequence = pool.variants(base, secret, pool.form_of(base.flag, form))
    for variant in itertools.islice(sequence, count):
        if variant.answer.flag == flag:
            return variant.id
    return 0


def main() -> int:
    parser = cli.Parser(__doc__)
    parser.add_argument("flag")
    parser.add_argument("--manifest")
    parser.add_argument("--count", type=int)
    parser.add_argument("--form", default="")
    parser.add_argument("--root", default=pool.ROOT)
    args = parser.parse_args()
    if bool(args.manifest) == bool(args.count):
        parser.error("give either --manifest or --count")
    try:
        found = from_manifest(args.manifest, args.flag) if args.manifest else \
            from_secret(args.root, args.count, args.form, args.flag)
    except cli.Refused as error:
        cli.refuse(parser.prog, str(error))
    if not found:
        cli.refuse(parser.prog, f"{args.flag!r} belongs to no variant of this pool (a typo, "
                   "the public flag, or a flag of another pool)")
    print(found)
    return 0


if __name__ == "__main__":
    sys.exit(main())

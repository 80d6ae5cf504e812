#!/usr/bin/env python3
"""Tells which variant of the pool a flag belongs to: a leaked flag found
elsewhere leads to the team it was handed to. Prints the variant's id, its
file and its pool, or says in one line that the flag belongs to no variant
(a typo, or the public flag) and exits 1.

From the manifest that make_pool wrote:

    python3 -m tools.trace_flag --manifest DIR/variants.json FLAG

With the CTFd that serves the pool and an admin's token (CTFD_TOKEN, or
--token-file), also the account that holds the variant:

    python3 -m tools.trace_flag --manifest DIR/variants.json --url URL FLAG

Or without the manifest, from the pool's secret (secret/pool_secret, the
list of pools made from it, secret/pools.json, and the answer the tree has
chosen), trying the first N variants of every pool made from it, and of the
pool made before pools had ids (with --form, where it was made with one):

    python3 -m tools.trace_flag --count N [--form FORM] [--root DIR] FLAG
"""

import itertools
import os
import sys

from check import answer_data
from ctfd.puzzle_pool.names import STATUS_ROUTE
from scripts import cli
from tools import pool


def pool_named(pool_id, challenge_name: str = "") -> str:
    return pool.pool_name(pool_id) + (f" (challenge {challenge_name!r})"
                                      if pool_id and challenge_name else "")


def from_manifest(path: str, flag: str) -> tuple:
    """The variant's id and file, and its pool; or (0, "", "")."""
    manifest = pool.read_manifest(path)
    found = [(entry["id"], entry["file"]) for entry in manifest["variants"]
             if entry["flag"] == flag]
    return found[0] + (pool_named(manifest.get("pool")),) if found else (0, "", "")


def from_secret(root: str, count: int, form: str, flag: str) -> tuple:
    base = answer_data.load(answer_data.chosen_file(root))
    secret = pool.read_secret(root)
    if secret is None:
        raise cli.Refused(f"{os.path.join(root, pool.SECRET_FILE)}: no such file; the pool's "
                          "secret is made with the first pool")
    made = pool.read_pools(root)
    if not any(entry.id is None for entry in made):
        made.append(pool.Made(None, "", pool.form_of(base.flag, form), count))
    for entry in made:
        for variant in itertools.islice(pool.variants(base, secret, entry.id, entry.form),
                                        count):
            if variant.answer.flag == flag:
                return variant.id, variant.file, pool_named(entry.id, entry.challenge)
    return 0, "", ""


def holder(url: str, token_file: str, challenge_file: str, number: int) -> str:
    """Who holds the variant in the CTFd at url, as its pool's status names it."""
    # Asking CTFd needs Debian's requests and yaml; tracing alone needs none.
    from tools import challenge, load_pool

    server = load_pool.Server(url, load_pool.read_token(token_file))
    fields = challenge.read(challenge_file)
    challenge_id = load_pool.find_challenge(server, fields["name"], challenge_file)
    rows = server.call("GET", STATUS_ROUTE.format(challenge_id=challenge_id) +
                       f"?q={number}")["assignments"]
    for row in rows:
        if row["variant"] == number:
            account = row["account"]
            name = account["name"] if account["id"] is not None else "(deleted)"
            then = f", {account['name_then']!r} then" if account["name_then"] != name else ""
            return (f"held by {account['kind']} {name!r} (id {account['id']}{then}) since "
                    f"{row['assigned']} UTC, taken by {row['taken_by']['name_then']!r}")
    return f"not handed out in {url}"


def main() -> int:
    parser = cli.Parser(__doc__)
    parser.add_argument("flag")
    parser.add_argument("--manifest")
    parser.add_argument("--count", type=int)
    parser.add_argument("--form", default="")
    parser.add_argument("--root", default=pool.ROOT)
    parser.add_argument("--url", default="", help="the CTFd that serves the pool")
    parser.add_argument("--token-file", default="")
    parser.add_argument("--challenge", default="",
                        help=f"the pool's challenge file (default: {pool.CHALLENGE} beside the "
                        "manifest)")
    args = parser.parse_args()
    if bool(args.manifest) == bool(args.count):
        parser.error("give either --manifest or --count")
    if args.url and not (args.manifest or args.challenge):
        parser.error("--url needs --manifest, or --challenge for the pool's challenge file")
    try:
        number, file, of_pool = from_manifest(args.manifest, args.flag) if args.manifest else \
            from_secret(args.root, args.count, args.form, args.flag)
        if not number:
            raise cli.Refused(f"{args.flag!r} belongs to no variant of this pool (a typo, "
                              "the public flag, or a flag of another pool)")
        held = holder(args.url, args.token_file, args.challenge or os.path.join(
            os.path.dirname(os.path.abspath(args.manifest)), pool.CHALLENGE),
            number) if args.url else ""
    except cli.Refused as error:
        cli.refuse(parser.prog, str(error))
    print(f"variant {number} ({file}) of {of_pool}" + (f": {held}" if held else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())

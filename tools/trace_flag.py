#!/usr/bin/env python3
"""Tells which variant of a pool a flag belongs to: a leaked flag found
elsewhere leads to the team it was handed to. Prints the variant's id, its
file and its pool, or says in one line that the flag belongs to no variant
of the pools searched (a typo, the public flag, a pool of another secret)
and exits 1.

From the manifest that make_pool wrote:

    python3 -m tools.trace_flag --manifest DIR/variants.json FLAG

With the CTFd that serves the pool and an admin's token (CTFD_TOKEN, or
--token-file), also the account that holds the variant:

    python3 -m tools.trace_flag --manifest DIR/variants.json --url URL FLAG

Or without the manifest, from the pool's secret (secret/pool_secret, the
list of pools made from it, secret/pools.json, and the answer the tree has
chosen), trying every variant of every pool made from it, as many as the
list records for each (a pool made larger: its count then), and with
--url the challenge the list names:

    python3 -m tools.trace_flag [--url URL] [--root DIR] FLAG

--count N tries at least N of each, and of the pool made before pools had
ids, which the list does not hold (with --form, where it was made with one).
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


def searched(root: str, count: int, form: str) -> list:
    """The pools to search from the secret, each with as many variants as
    the list of pools records, or `count` if more; the pool made before
    pools had ids where `count` asks for it."""
    base = answer_data.load(answer_data.chosen_file(root))
    made = [entry._replace(count=max(entry.count, count)) for entry in pool.read_pools(root)]
    if count and not any(entry.id is None for entry in made):
        made.append(pool.Made(None, "", pool.form_of(base.flag, form), count))
    return made


def from_secret(root: str, made: list, flag: str) -> tuple:
    """The variant's id and file, and its pool's entry; or (0, "", None)."""
    base = answer_data.load(answer_data.chosen_file(root))
    secret = pool.read_secret(root)
    if secret is None:
        raise cli.Refused(f"{os.path.join(root, pool.SECRET_FILE)}: no such file; the pool's "
                          "secret is made with the first pool")
    for entry in made:
        for variant in itertools.islice(pool.variants(base, secret, entry.id, entry.form),
                                        entry.count):
            if variant.answer.flag == flag:
                return variant.id, variant.file, entry
    return 0, "", None


def names_of(made: list) -> str:
    return ", ".join(f"{pool_named(entry.id, entry.challenge)} ({entry.count} variants)"
                     for entry in made) or "none (secret/pools.json lists no pool)"


def challenge_named(challenge_file: str) -> str:
    # Reading it needs Debian's yaml; tracing alone needs none.
    from tools import challenge
    return challenge.read(challenge_file)["name"]


def holder(url: str, token_file: str, challenge_name: str, challenge_file: str,
           number: int) -> str:
    """Who holds the variant in the CTFd at url, as its pool's status names it."""
    # Asking CTFd needs Debian's requests; tracing alone needs none.
    from tools import load_pool

    server = load_pool.Server(url, load_pool.read_token(token_file))
    challenge_id = load_pool.find_challenge(server, challenge_name, challenge_file)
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
    if args.manifest and args.count:
        parser.error("give --manifest, or --count to search from the secret, not both")
    try:
        if args.manifest:
            number, file, of_pool = from_manifest(args.manifest, args.flag)
            challenge_file = args.challenge or os.path.join(
                os.path.dirname(os.path.abspath(args.manifest)), pool.CHALLENGE)
            where = f"the pool of {args.manifest}"
        else:
            made = searched(args.root, args.count or 0, args.form)
            number, file, entry = from_secret(args.root, made, args.flag)
            of_pool = pool_named(entry.id, entry.challenge) if entry else ""
            # (Named in refusals alone: the list of pools names the challenge.)
            challenge_file = args.challenge or f"the pool's {pool.CHALLENGE}"
            where = f"the pools of {os.path.join(args.root, pool.SECRET_FILE)}: {names_of(made)}"
        if not number:
            raise cli.Refused(f"{args.flag!r} belongs to no variant of {where} (a typo, the "
                              "public flag, or a flag of a pool of another secret)")
        held = ""
        if args.url:
            if args.challenge or args.manifest:
                name = challenge_named(challenge_file)
            elif entry.challenge:
                name = entry.challenge
            else:
                raise cli.Refused(f"{of_pool} was made before pools had ids, and names no "
                                  "challenge: give --challenge, its pool's challenge.yml")
            held = holder(args.url, args.token_file, name, challenge_file, number)
    except cli.Refused as error:
        cli.refuse(parser.prog, str(error))
    print(f"variant {number} ({file}) of {of_pool}" + (f": {held}" if held else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Loads a pool of variants (tools.make_pool) into its challenge in a CTFd
server that runs the puzzle_pool plugin:

    ctf challenge install DIR/challenge.yml       # ctfcli makes the challenge
    CTFD_TOKEN=... python3 -m tools.load_pool --url https://ctf.example.org DIR/variants.json

ctfcli owns the challenge (its fields, tags, hints, later edits with `ctf
challenge sync`); this tool only loads the variants into the challenge that
DIR/challenge.yml (or --challenge) names, which must be of the pool's type.
The admin's API token comes from the environment (CTFD_TOKEN) or a file
(--token-file), never from the command line, where other users of the
machine could read it. Variants already loaded are kept with their
assignments, so the pool made larger later (make_pool --extend) adds only
the new ones. Every variant is served under the hand-out's file name, so that no
download tells which variant it is.
"""

import base64
import hashlib
import os
import sys

from ctfd.puzzle_pool.names import LOAD_ROUTE, TYPE
from scripts import cli
from scripts.modules import need
from tools import challenge, handout, pool

requests = need("requests")

TOKEN_VARIABLE = "CTFD_TOKEN"
BATCH = 50
TIMEOUT_S = 60


def read_token(path: str) -> str:
    if path:
        token = cli.read_text(path, "a token file").strip()
    else:
        token = os.environ.get(TOKEN_VARIABLE, "").strip()
    if not token:
        raise cli.Refused(f"no admin token: set {TOKEN_VARIABLE} or give --token-file")
    return token


def read_pool(manifest_path: str, name: str) -> list:
    """The manifest's variants, each zip read and checked against its sha256,
    to be served under the given file name."""
    folder = os.path.dirname(os.path.abspath(manifest_path))
    variants = []
    for entry in pool.read_manifest(manifest_path)["variants"]:
        data = cli.read_bytes(os.path.join(folder, entry["file"]), "a variant's zip")
        if hashlib.sha256(data).hexdigest() != entry["sha256"]:
            raise cli.Refused(f"{entry['file']}: does not match its sha256 in {manifest_path}")
        variants.append(dict(entry, file=name, zip=base64.b64encode(data).decode("ascii")))
    if not variants:
        raise cli.Refused(f"{manifest_path}: holds no variant")
    return variants


class Server:
    def __init__(self, url: str, token: str):
        self.url = url.rstrip("/")
        self.session = requests.Session()
        # CTFd takes a token only with a JSON body type, GET requests too.
        self.session.headers.update({"Authorization": f"Token {token}",
                                     "Content-Type": "application/json"})

    def call(self, method: str, path: str, body=None):
        try:
            response = self.session.request(method, self.url + path, json=body,
                                            timeout=TIMEOUT_S)
        except requests.RequestException as error:
            raise cli.Refused(f"{self.url}: no answer ({type(error).__name__})") from None
        if response.status_code in (401, 403):
            raise cli.Refused(f"{self.url}: the token was refused (an admin's API token is needed)")
        if response.status_code == 404 and path.startswith(f"/admin/{TYPE}/"):
            raise cli.Refused(f"{self.url}: the {TYPE} plugin is not installed in this CTFd")
        try:
            answer = response.json()
        except ValueError:
            raise cli.Refused(f"{self.url}{path}: answered {response.status_code}, not JSON") \
                from None
        if not response.ok or not answer.get("success"):
            why = answer.get("errors") or answer.get("message") or response.status_code
            raise cli.Refused(f"{self.url}{path}: refused: {why}")
        return answer["data"]


def find_challenge(server: Server, name: str, path: str) -> int:
    """The id of the pool's challenge, which ctfcli has made."""
    for found in server.call("GET", "/api/v1/challenges?view=admin"):
        if found["name"] == name:
            # The list names the type for people; the challenge itself has its id.
            if server.call("GET", f"/api/v1/challenges/{found['id']}")["type"] != TYPE:
                raise cli.Refused(f"a challenge named {name!r} exists with another type than "
                                  f"{TYPE}; install {path} under another name")
            return found["id"]
    raise cli.Refused(f"{server.url}: no challenge named {name!r}; make it first: "
                      f"ctf challenge install {path}")


def main() -> int:
    parser = cli.Parser(__doc__)
    parser.add_argument("manifest")
    parser.add_argument("--url", required=True)
    parser.add_argument("--token-file", default="")
    parser.add_argument("--challenge", default="",
                        help=f"the pool's challenge file (default: {pool.CHALLENGE} beside the "
                        "manifest)")
    args = parser.parse_args()
    path = args.challenge or os.path.join(os.path.dirname(os.path.abspath(args.manifest)),
                                          pool.CHALLENGE)
    try:
        token = read_token(args.token_file)
        fields = challenge.read(path)
        if fields["type"] != TYPE:
            raise cli.Refused(f"{path}: of type {fields['type']!r}, not a pool's ({TYPE}); "
                              "use the challenge.yml that make_pool wrote")
        variants = read_pool(args.manifest, handout.ARCHIVE)
        server = Server(args.url, token)
        challenge_id = find_challenge(server, fields["name"], path)
        added = kept = total = 0
        for start in range(0, len(variants), BATCH):
            batch = variants[start:start + BATCH]
            try:
                loaded = server.call("POST", LOAD_ROUTE.format(challenge_id=challenge_id),
                                     {"variants": batch})
            except cli.Refused as refusal:
                # Each batch is whole or nothing; those before it stay loaded.
                done = f"; the {start} before them are loaded" if start else ""
                raise cli.Refused(f"{refusal} (variants {start + 1} to {start + len(batch)} "
                                  f"of the manifest's {len(variants)}{done})") from None
            added, kept, total = added + loaded["added"], kept + loaded["kept"], loaded["total"]
    except cli.Refused as refusal:
        cli.refuse(parser.prog, str(refusal))
    print(f"challenge {challenge_id} ({fields['name']!r}): {added} variant(s) added, "
          f"{kept} already there, {total} in the pool")
    return 0


if __name__ == "__main__":
    sys.exit(main())

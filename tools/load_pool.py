#!/usr/bin/env python3
"""Loads a pool of variants (tools.make_pool) into a CTFd server that runs the
puzzle_pool plugin, in one command:

    CTFD_TOKEN=... python3 -m tools.load_pool --url https://ctf.example.org DIR/variants.json

The admin's API token comes from the environment (CTFD_TOKEN) or a file
(--token-file), never from the command line, where other users of the machine
could read it. The challenge is the one in tools/challenge.yml (or
--challenge), of the pool's type: it is made the first time, hidden as the
file says, and found again by its name afterwards. Variants already loaded
are kept with their assignments, so a larger pool made later with the same
secret adds only the new ones. Every variant is served under one file name
(the hand-out's, or the first of the challenge's `files`), so that no
download tells which variant it is.
"""

import base64
import hashlib
import os
import sys

from scripts import cli
from scripts.modules import need
from tools import challenge, handout, pool

requests = need("requests")

TYPE = "puzzle_pool"
TOKEN_VARIABLE = "CTFD_TOKEN"
BATCH = 50
TIMEOUT_S = 60
# The challenge's own fields that CTFd takes from the file.
FIELDS = ("name", "category", "description", "attribution", "value", "state",
          "connection_info", "max_attempts")


Refused = cli.Refused


def read_token(path: str) -> str:
    if path:
        try:
            with open(path, encoding="utf-8") as f:
                token = f.read().strip()
        except OSError as error:
            raise Refused(f"{path}: cannot be read ({error.strerror})") from None
    else:
        token = os.environ.get(TOKEN_VARIABLE, "").strip()
    if not token:
        raise Refused(f"no admin token: set {TOKEN_VARIABLE} or give --token-file")
    return token


def download_name(fields: dict) -> str:
    """The one name every team's download has: the first file the challenge
    names, or the hand-out's. A name of its own would tell variants apart."""
    files = fields.get("files")
    if isinstance(files, list) and files and isinstance(files[0], str):
        return os.path.basename(files[0])
    return handout.ARCHIVE


def read_pool(manifest_path: str, name: str) -> list:
    """The manifest's variants, each zip read and checked against its sha256,
    to be served under the given file name."""
    folder = os.path.dirname(os.path.abspath(manifest_path))
    variants = []
    for entry in pool.read_manifest(manifest_path)["variants"]:
        path = os.path.join(folder, entry["file"])
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            raise Refused(f"{path}: no such file") from None
        except OSError as error:
            raise Refused(f"{path}: cannot be read ({error.strerror})") from None
        if hashlib.sha256(data).hexdigest() != entry["sha256"]:
            raise Refused(f"{entry['file']}: does not match its sha256 in {manifest_path}")
        variants.append(dict(entry, file=name, zip=base64.b64encode(data).decode("ascii")))
    if not variants:
        raise Refused(f"{manifest_path}: holds no variant")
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
            raise Refused(f"{self.url}: no answer ({type(error).__name__})") from None
        if response.status_code in (401, 403):
            raise Refused(f"{self.url}: the token was refused (an admin's API token is needed)")
        if response.status_code == 404 and path.startswith("/plugins/"):
            raise Refused(f"{self.url}: the {TYPE} plugin is not installed in this CTFd")
        try:
            answer = response.json()
        except ValueError:
            raise Refused(f"{self.url}{path}: answered {response.status_code}, not JSON") \
                from None
        if not response.ok or not answer.get("success"):
            why = answer.get("errors") or answer.get("message") or response.status_code
            raise Refused(f"{self.url}{path}: refused: {why}")
        return answer["data"]


def find_or_make_challenge(server: Server, wanted: dict) -> tuple:
    for found in server.call("GET", "/api/v1/challenges?view=admin"):
        if found["name"] == wanted["name"]:
            # The list names the type for people; the challenge itself has its id.
            if server.call("GET", f"/api/v1/challenges/{found['id']}")["type"] != TYPE:
                raise Refused(f"a challenge named {wanted['name']!r} exists with another "
                              f"type than {TYPE}; rename one of them")
            return found["id"], False
    fields = {field: wanted[field] for field in FIELDS if wanted.get(field) is not None}
    made = server.call("POST", "/api/v1/challenges", dict(fields, type=TYPE))
    for tag in wanted.get("tags") or []:
        server.call("POST", "/api/v1/tags", {"challenge": made["id"], "value": str(tag)})
    return made["id"], True


def main() -> int:
    parser = cli.Parser(__doc__)
    parser.add_argument("manifest")
    parser.add_argument("--url", required=True)
    parser.add_argument("--token-file", default="")
    parser.add_argument("--challenge", default=challenge.FILE)
    args = parser.parse_args()
    try:
        token = read_token(args.token_file)
        fields = challenge.read(args.challenge)
        variants = read_pool(args.manifest, download_name(fields))
        server = Server(args.url, token)
        challenge_id, made = find_or_make_challenge(server, fields)
        added = kept = 0
        total = 0
        for start in range(0, len(variants), BATCH):
            loaded = server.call("POST", f"/plugins/{TYPE}/admin/api/{challenge_id}/variants",
                                 {"variants": variants[start:start + BATCH]})
            added, kept, total = added + loaded["added"], kept + loaded["kept"], loaded["total"]
    except Refused as refusal:
        cli.refuse(parser.prog, str(refusal))
    print(f"challenge {challenge_id} ({fields['name']!r}, "
          f"{'made now' if made else 'found by its name'}): {added} variant(s) added, "
          f"{kept} already there, {total} in the pool")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The pool of variants: one program per team, each with a flag of its own.

A variant's flag is the organiser's flag with a tag in it. The tags come
from a secret made once and kept in the git-ignored secret/ folder, and from
the pool's id, drawn at random when the pool is first made: tag i of pool P
is HMAC-SHA256(secret, P and i), written in an alphabet without look-alike
letters, so that holding any number of flags tells nothing of another, and
two pools (two challenges, two events) never share a flag, whatever secret
they keep. Candidates are taken in order, and one whose cipher holds a zero
byte, that would let a second word in, or whose flag another variant has
already, is passed over: the same secret, pool and count always give the
same variants, and a larger count the same and more. Every variant keeps the
organiser's key and modulus, and all flags have one length, so the programs
differ only in the cipher table.

A pool made before pools had ids has none in its manifest; its tags are
HMAC-SHA256(secret, i), and stay so when it is made larger.

Standard library only, with the check's answer rules and search, so that
make_pool and trace_flag run under any python3: the one thing of the PE
format it needs, the header's checksum, is a few lines here.

The pool's manifest (variants.json) and the list of the pools made from the
secret (secret/pools.json, which traces a flag without its manifest) are
read and written here alone.
"""

import array
import hashlib
import hmac
import itertools
import json
import os
import re
import secrets
import struct
import sys
from typing import Iterator, NamedTuple, Optional

from check import answer_data, preimages
from ctfd.puzzle_pool import names
from scripts import cli

ROOT = answer_data.ROOT

SECRET_FILE = os.path.join(answer_data.SECRET_FOLDER, "pool_secret")
# Every pool made from the secret: its id, challenge, form and count.
POOLS_FILE = os.path.join(answer_data.SECRET_FOLDER, "pools.json")
MANIFEST = "variants.json"
# The pool's challenge for ctfcli, beside the manifest.
CHALLENGE = "challenge.yml"
TAG_PLACE = "{tag}"
TAG_ALPHABET = "abcdefghijkmnpqrstuvwxyz23456789"  # no l, o, 0 or 1
TAG_LENGTH = 6  # 30 bits: a guess hits one of 1,000 tags once in a million
SECRET_BYTES = 32
POOL_ID_BYTES = 16
POOL_ID_PATTERN = re.compile(f"[0-9a-f]{{{2 * POOL_ID_BYTES}}}")


# The fields of a variant in the manifest, and their types.
ENTRY_FIELDS = {"id": int, "flag": str, "file": str, "sha256": str}


class Variant(NamedTuple):
    id: int
    answer: answer_data.Answer

    @property
    def file(self) -> str:
        return f"variant-{self.id:04d}.zip"


def challenge_fields(fields: dict) -> dict:
    """The organiser's challenge as a pool: of the plugin's type, with no
    flag and no file of its own (each variant brings its flag and its
    program)."""
    return dict({name: value for name, value in fields.items()
                 if name not in ("flags", "files", "type")}, type=names.TYPE)


def form_of(flag: str, form: str = "") -> str:
    """Where the tag goes: the organiser's form, with {tag} once in it, or by
    default the flag with _{tag} before its closing brace (or at its end)."""
    if form:
        if form.count(TAG_PLACE) != 1:
            raise cli.Refused(f"the form {form!r} must hold {TAG_PLACE} exactly once")
        return form
    if flag.endswith("}"):
        return flag[:-1] + "_" + TAG_PLACE + "}"
    return flag + "_" + TAG_PLACE


def read_secret(root: str):
    """The pool's secret, or None where none was made yet."""
    path = os.path.join(root, SECRET_FILE)
    if not os.path.lexists(path):
        return None
    try:
        secret = bytes.fromhex(cli.read_bytes(path, "the pool's secret").decode("ascii"))
    except (ValueError, UnicodeDecodeError):
        raise cli.Refused(f"{path}: not a secret in hex; remove it only if no pool was handed "
                          "out from it") from None
    if len(secret) < SECRET_BYTES // 2:
        raise cli.Refused(f"{path}: too short to be the pool's secret")
    return secret


def new_secret() -> bytes:
    return secrets.token_bytes(SECRET_BYTES)


def secret_bytes(secret: bytes) -> bytes:
    return (secret.hex() + "\n").encode("ascii")


def new_pool_id() -> str:
    return secrets.token_hex(POOL_ID_BYTES)


class Made(NamedTuple):
    """A pool made from the secret, as secret/pools.json lists it. `id` is
    None for the pool made before pools had ids."""
    id: Optional[str]
    challenge: str
    form: str
    count: int


def pool_name(pool_id: Optional[str]) -> str:
    """How the tools name a pool to the organiser."""
    return "the pool made before pools had ids" if pool_id is None else f"pool {pool_id}"


def is_pool_id(value) -> bool:
    return value is None or (isinstance(value, str) and bool(POOL_ID_PATTERN.fullmatch(value)))


def read_pools(root: str) -> list:
    """The pools made from the secret, oldest first ([] before the first)."""
    path = os.path.join(root, POOLS_FILE)
    if not os.path.lexists(path):
        return []
    try:
        made = [Made(**entry) for entry in json.loads(cli.read_bytes(path, "a list of pools"))]
        if not all(is_pool_id(entry.id) and isinstance(entry.challenge, str)
                   and isinstance(entry.form, str) and type(entry.count) is int
                   for entry in made):
            raise TypeError
    except (ValueError, TypeError):
        raise cli.Refused(f"{path}: not a list of pools") from None
    return made


def pools_bytes(made: list) -> bytes:
    return (json.dumps([entry._asdict() for entry in made], indent=1, ensure_ascii=False)
            + "\n").encode("utf-8")


def with_pool(made: list, entry: Made) -> list:
    """The list with `entry` in place of the same pool's, or added last."""
    return [known for known in made if known.id != entry.id] + [entry]


def write_secret_files(root: str, files: dict) -> None:
    """Writes the secret folder's files ({POOLS_FILE: bytes, ...}, None for
    one to remove), readable by their owner alone, on the disk before this
    returns: once a pool is handed out they must never be lost. Raises
    OSError."""
    folder = os.path.join(root, answer_data.SECRET_FOLDER)
    cli.write_all(folder, {os.path.relpath(name, answer_data.SECRET_FOLDER): data
                           for name, data in files.items() if data is not None},
                  mode=0o600, durable=True)
    for name, data in files.items():
        if data is None and os.path.lexists(os.path.join(root, name)):
            os.remove(os.path.join(root, name))


def manifest_bytes(form: str, base: answer_data.Answer, pool_id: Optional[str],
                   entries: list) -> bytes:
    """The manifest: the pool's id (none for a pool made before pools had
    ids), the form, the organiser's key and modulus, and each variant's id,
    flag, file and sha256."""
    manifest = {"form": form, "key": base.key.decode("ascii"), "modulus": base.modulus,
                "variants": entries}
    if pool_id is not None:
        manifest = dict(pool=pool_id, **manifest)
    return (json.dumps(manifest, indent=1) + "\n").encode("ascii")


def read_manifest(path: str) -> dict:
    """The manifest at `path`, its variants checked to have every field."""
    text = cli.read_bytes(path, "a manifest")
    try:
        manifest = json.loads(text)
        variants = manifest["variants"]
        if not is_pool_id(manifest.get("pool")) or not isinstance(variants, list) or not all(
                isinstance(entry, dict) and all(type(entry.get(name)) is kind
                                                for name, kind in ENTRY_FIELDS.items())
                for entry in variants):
            raise TypeError
    except (ValueError, KeyError, TypeError):
        raise cli.Refused(f"{path}: not a manifest of variants") from None
    return manifest


def tag(secret: bytes, pool_id: Optional[str], number: int) -> str:
    message = f"variant {number}" if pool_id is None else f"pool {pool_id} variant {number}"
    digest = hmac.new(secret, message.encode("ascii"), hashlib.sha256).digest()
    value = int.from_bytes(digest[:8], "big")
    letters = []
    for _ in range(TAG_LENGTH):
        value, index = divmod(value, len(TAG_ALPHABET))
        letters.append(TAG_ALPHABET[index])
    return "".join(letters)


def check_form(form: str) -> None:
    flag = form.replace(TAG_PLACE, "a" * TAG_LENGTH)
    if not answer_data.is_flag_text(flag):
        raise cli.Refused(f"a variant's flag such as {flag!r} is not {answer_data.flag_rule()}")


def template_answer(base: answer_data.Answer, form: str) -> answer_data.Answer:
    """An answer of the variants' length and rules whose flag is no team's:
    its tag starts with an l, which no tag holds. The pool's one build is
    made from it, so the build folder holds no variant's flag."""
    for rest in itertools.product(TAG_ALPHABET, repeat=TAG_LENGTH - 1):
        flag = form.replace(TAG_PLACE, "l" + "".join(rest))
        answer = answer_data.make(flag, base.key.decode("ascii"), base.modulus)
        if not preimages.unsound(answer):
            return answer
    raise cli.Refused(f"no sound answer of the form {form}")


def variants(base: answer_data.Answer, secret: bytes, pool_id: Optional[str],
             form: str) -> Iterator[Variant]:
    """The pool's variants in order, without end."""
    check_form(form)
    seen = set()
    number = 0
    made = 0
    while True:
        flag = form.replace(TAG_PLACE, tag(secret, pool_id, number))
        number += 1
        if flag in seen or flag == base.flag:
            continue
        answer = answer_data.make(flag, base.key.decode("ascii"), base.modulus)
        if preimages.unsound(answer):
            continue
        seen.add(flag)
        made += 1
        yield Variant(made, answer)


def _checksum_offset(program: bytes) -> int:
    """Where a PE file's optional header keeps its checksum."""
    (header,) = struct.unpack_from("<I", program, 0x3C)
    return header + 4 + 20 + 64  # the signature, the file header, then the field


def pe_checksum(program: bytes) -> int:
    """The PE checksum as linkers compute it: the file's 16-bit words summed
    with end-around carry, the field itself left out, plus the file's length."""
    offset = _checksum_offset(program)
    data = program[:offset] + b"\0\0\0\0" + program[offset + 4:]
    words = array.array("H", data + b"\0" * (len(data) % 2))
    if sys.byteorder != "little":
        words.byteswap()
    total = sum(words)
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(program)) & 0xFFFFFFFF


def with_table(template: bytes, offset: int, table: bytes) -> bytes:
    """The template with `table` at `offset`, and its checksum made anew where
    the linker wrote one (a zero stays zero, as the linker leaves it)."""
    program = bytearray(template[:offset] + table + template[offset + len(table):])
    field = _checksum_offset(template)
    (stored,) = struct.unpack_from("<I", template, field)
    if stored != 0:
        struct.pack_into("<I", program, field, pe_checksum(bytes(program)))
    return bytes(program)


def checksum_is_reproduced(template: bytes) -> bool:
    """The linker's checksum (or none) is the one with_table writes."""
    (stored,) = struct.unpack_from("<I", template, _checksum_offset(template))
    return stored in (0, pe_checksum(template))

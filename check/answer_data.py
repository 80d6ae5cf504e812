"""The puzzle's answer, as the build, the tools and the tests read it.

An answer file is a JSON object: the plain flag, the key letters, the modulus
and the flag's encipherment (hex). The tracked check/answer.json holds the
puzzle's public flag; tools/reflag writes a live flag to secret/answer.json,
which git ignores and which wins wherever it exists. Removing the secret/
folder goes back to the public flag.

This module is also the one Python form of the chained transform.
"""

import json
import os
from typing import NamedTuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_FILE = os.path.join("check", "answer.json")
LIVE_FILE = os.path.join("secret", "answer.json")
FIELDS = ("flag", "key", "modulus", "cipher")


class BadAnswer(Exception):
    """An answer file that cannot be used; the message names the file."""


class Answer(NamedTuple):
    flag: str
    key: bytes
    modulus: int
    cipher: bytes


def encipher(word: bytes, key: bytes, modulus: int) -> bytes:
    """The chained transform: each byte but the last becomes the low 8 bits of
    (byte mod modulus) + the typed byte after it, XOR the key byte of its
    position. A stored zero ends the word there."""
    out = bytearray(word)
    for i in range(len(out) - 1):
        out[i] = ((out[i] % modulus + out[i + 1]) & 0xFF) ^ key[i % len(key)]
        if out[i] == 0:
            return bytes(out[:i])
    return bytes(out)


def chosen_file(root: str = ROOT) -> str:
    """The live answer where there is one, the public default otherwise."""
    live = os.path.join(root, LIVE_FILE)
    return live if os.path.exists(live) else os.path.join(root, DEFAULT_FILE)


def describe(path: str) -> str:
    """One line that says which answer a step used."""
    if os.path.basename(os.path.dirname(os.path.abspath(path))) == "secret":
        return f"answer data: {path} (a live flag: keep it and the build folder private)"
    return f"answer data: {path} (the puzzle's public flag)"


def is_typable_flag(flag: str) -> bool:
    """Printable ASCII with no blank, which would end the typed word."""
    return flag != "" and all(0x21 <= ord(c) <= 0x7E for c in flag)


def parse(text: str, path: str) -> Answer:
    try:
        data = json.loads(text)
    except ValueError as error:
        raise BadAnswer(f"{path}: not valid JSON ({error})") from None
    if not isinstance(data, dict) or sorted(data) != sorted(FIELDS):
        raise BadAnswer(f"{path}: expected exactly the fields {', '.join(FIELDS)}")
    flag, key, modulus, cipher = (data[field] for field in FIELDS)
    if not isinstance(flag, str) or not is_typable_flag(flag):
        raise BadAnswer(f"{path}: the flag is not printable ASCII without blanks")
    if not isinstance(key, str) or not key.isascii() or not key.isalpha():
        raise BadAnswer(f"{path}: the key is not ASCII letters")
    if not isinstance(modulus, int) or isinstance(modulus, bool) or not 1 <= modulus <= 255:
        raise BadAnswer(f"{path}: the modulus is not a whole number from 1 to 255")
    try:
        cipher_bytes = bytes.fromhex(cipher) if isinstance(cipher, str) else None
    except ValueError:
        cipher_bytes = None
    if not cipher_bytes or 0 in cipher_bytes:
        raise BadAnswer(f"{path}: the cipher is not hex bytes without a zero")
    answer = Answer(flag, key.encode("ascii"), modulus, cipher_bytes)
    if encipher(flag.encode("ascii"), answer.key, modulus) != cipher_bytes:
        raise BadAnswer(f"{path}: the cipher is not the flag's encipherment; "
                        "write answers with tools/reflag")
    return answer


def load(path: str) -> Answer:
    try:
        with open(path, encoding="utf-8") as f:
            return parse(f.read(), path)
    except FileNotFoundError:
        raise BadAnswer(f"{path}: no such file") from None
    except UnicodeDecodeError:
        raise BadAnswer(f"{path}: not UTF-8") from None
    except OSError as error:
        raise BadAnswer(f"{path}: cannot be read ({error.strerror})") from None

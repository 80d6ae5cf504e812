"""The puzzle's answer, as the build, the tools and the tests read it.

An answer file is a JSON object: the plain flag, the key letters, the modulus
and the flag's encipherment (hex). The tracked check/answer.json holds the
puzzle's public flag; tools/reflag.py (python3 -m tools.reflag) writes a live flag to secret/answer.json,
which git ignores and which wins wherever it exists. Removing the secret/
folder goes back to the public flag.

This module is also the one Python form of the chained transform.
"""

import json
import os
from typing import NamedTuple

from scripts.cli import Refused, read_text  # Refused: an answer file that cannot be used

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_FILE = os.path.join("check", "answer.json")
# Git ignores the secret folder: whatever an organiser keeps there stays out
# of every commit.
SECRET_FOLDER = "secret"
LIVE_FILE = os.path.join(SECRET_FOLDER, "answer.json")
FIELDS = ("flag", "key", "modulus", "cipher")

# The rules of an answer. The check's key is six letters. A flag is what a
# player can type as one word: printable ASCII without a blank, which would
# end the word. It is at least two characters longer than the key, so that
# every key letter takes part and nobody finds it by trying short words at
# the prompt; the program's answer buffer holds the longest and a zero.
KEY_LENGTH = 6
FLAG_BYTES = range(0x21, 0x7F)
SHORTEST_FLAG = KEY_LENGTH + 2
LONGEST_FLAG = 63
ANSWER_CAPACITY = LONGEST_FLAG + 1
# The white space that ends a typed word (the program's reader takes it from
# here, through the generated header), and every byte that can stand in a
# word: not a zero, not white space.
WHITE_SPACE = b" \t\n\v\f\r"
WORD_BYTES = [byte for byte in range(1, 256) if byte not in WHITE_SPACE]
# Above every flag byte's own value, no other byte reduces like one, so no
# second word can be accepted: from here up a modulus suits any flag.
SMALLEST_SAFE_MODULUS = 256 - FLAG_BYTES[0]
MODULI = range(1, 256)  # from 256 up, nothing is reduced: no modulus at all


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


def is_key(key: str) -> bool:
    return len(key) == KEY_LENGTH and key.isascii() and key.isalpha()


def chosen_file(root: str = ROOT) -> str:
    """The live answer where there is one, the public default otherwise."""
    live = os.path.join(root, LIVE_FILE)
    return live if os.path.exists(live) else os.path.join(root, DEFAULT_FILE)


def describe(path: str) -> str:
    """One line that says which answer a step used."""
    if os.path.abspath(path).endswith(os.sep + DEFAULT_FILE):
        return f"answer data: {path} (the puzzle's public flag)"
    return f"answer data: {path} (a live flag: keep it and the build folder private)"


def is_flag_text(flag: str) -> bool:
    """Printable ASCII with no blank, of a length the program takes."""
    return (SHORTEST_FLAG <= len(flag) <= LONGEST_FLAG
            and all(ord(c) in FLAG_BYTES for c in flag))


def flag_rule() -> str:
    return (f"{SHORTEST_FLAG} to {LONGEST_FLAG} printable ASCII characters with no blank "
            "(a blank would end the typed word)")


def make(flag: str, key: str, modulus: int) -> Answer:
    """The answer for this choice, its cipher computed; not yet checked for
    soundness (see preimages.py)."""
    return Answer(flag, key.encode("ascii"), modulus,
                  encipher(flag.encode("ascii"), key.encode("ascii"), modulus))


def dump(answer: Answer) -> bytes:
    """The one form an answer file is written in."""
    return (json.dumps({"flag": answer.flag, "key": answer.key.decode("ascii"),
                        "modulus": answer.modulus, "cipher": answer.cipher.hex()},
                       indent=2) + "\n").encode("ascii")


def parse(text: str, path: str) -> Answer:
    try:
        data = json.loads(text)
    except ValueError as error:
        raise Refused(f"{path}: not valid JSON ({error})") from None
    if not isinstance(data, dict) or sorted(data) != sorted(FIELDS):
        raise Refused(f"{path}: expected exactly the fields {', '.join(FIELDS)}")
    flag, key, modulus, cipher = (data[field] for field in FIELDS)
    if not isinstance(flag, str) or not is_flag_text(flag):
        raise Refused(f"{path}: the flag is not {flag_rule()}")
    if not isinstance(key, str) or not is_key(key):
        raise Refused(f"{path}: the key is not {KEY_LENGTH} ASCII letters")
    if not isinstance(modulus, int) or isinstance(modulus, bool) or modulus not in MODULI:
        raise Refused(f"{path}: the modulus is not a whole number from {MODULI[0]} to "
                        f"{MODULI[-1]}")
    try:
        cipher_bytes = bytes.fromhex(cipher) if isinstance(cipher, str) else None
    except ValueError:
        cipher_bytes = None
    if not cipher_bytes or 0 in cipher_bytes:
        raise Refused(f"{path}: the cipher is not hex bytes without a zero")
    answer = Answer(flag, key.encode("ascii"), modulus, cipher_bytes)
    if encipher(flag.encode("ascii"), answer.key, modulus) != cipher_bytes:
        raise Refused(f"{path}: the cipher is not the flag's encipherment; "
                        "write answers with python3 -m tools.reflag")
    return answer


def load(path: str, missing: str = "no such file") -> Answer:
    return parse(read_text(path, "an answer file", missing), path)

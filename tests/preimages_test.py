"""The one search that proves an answer sound (check/preimages.py, behind
reflag, solve, the pool and the hand-out solver) finds exactly the words
that brute force finds, over short words with many twins; and solve.py proves
the built-in answer sound: its flag is the one word accepted.

    python3 -m pytest tests/preimages_test.py --answer ANSWER_JSON
"""

import itertools
import subprocess

from check import answer_data, preimages
from tests.support import tool

# A small modulus gives many twins: bytes 5 apart reduce alike.
MODULUS = 5
KEY = b"Nagisa"
BYTES = range(0x40, 0x58)
TYPED = [b"DURO", b"AAAA", b"WQ@V"]
TIMEOUT_S = 60


def search_failures() -> list:
    failures = []
    for typed in TYPED:
        cipher = answer_data.encipher(typed, KEY, MODULUS)
        brute = sorted(bytes(word) for word in itertools.product(BYTES, repeat=len(typed))
                       if answer_data.encipher(bytes(word), KEY, MODULUS) == cipher)
        found = sorted(preimages.words(cipher, KEY, MODULUS, BYTES, limit=10 ** 6))
        counted = preimages.count(cipher, KEY, MODULUS, BYTES)
        if len(brute) < 2 or found != brute or counted != len(brute):
            failures.append(f"{typed!r}: brute force {len(brute)} words, search {len(found)}, "
                            f"count {counted}")
    return failures


def solve_failures(answer_path: str) -> list:
    flag = answer_data.load(answer_path).flag
    result = subprocess.run(tool("solve") + ["--answer", answer_path],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT_S,
                            check=False)
    if result.returncode != 0 or result.stdout.decode() != flag + "\n":
        return [f"status {result.returncode}, printed {result.stdout!r}, {result.stderr!r}"]
    return []


def test_search_agrees_with_brute_force():
    assert search_failures() == []


def test_built_in_answer_is_sound(answer):
    assert solve_failures(answer) == []

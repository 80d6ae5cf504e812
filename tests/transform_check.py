#!/usr/bin/env python3
"""The Python transform (check/answer_data.py, which the tools and the build's
data check use) agrees with the C++ one on every word of a table: edge cases
and random words of every byte, under several keys and moduli.

    transform_check.py -- [EMULATOR...] ENCIPHER_WORDS
"""

import random
import subprocess
import sys

from support import answer_data

CHOICES = [("ABCDEF", 10), ("Sakura", 97), ("Nagisa", 1), ("Tomoyo", 255), ("Kotomi", 173)]
EDGE_WORDS = [b"x", b"ab", b"(ABC", b"xy(CD", b"\xff" * 7, b"\xc3\xc3\x80\xfe", b"q" * 40]


def main() -> int:
    command = sys.argv[sys.argv.index("--") + 1:]
    rng = random.Random(20261214)
    words = EDGE_WORDS + [bytes(rng.randrange(1, 256) for _ in range(rng.randrange(1, 64)))
                          for _ in range(100)]
    failures = []
    for key, modulus in CHOICES:
        result = subprocess.run(command + [key, str(modulus)] + [word.hex() for word in words],
                                stdout=subprocess.PIPE, check=True, timeout=120)
        for word, line in zip(words, result.stdout.decode("ascii").splitlines()):
            expected = answer_data.encipher(word, key.encode("ascii"), modulus)
            if bytes.fromhex(line) != expected:
                failures.append(f"{key} {modulus} {word.hex()}: C++ {line}, "
                                f"Python {expected.hex()}")
    for failure in failures[:10]:
        print(failure, file=sys.stderr)
    if not failures:
        print(f"{len(words) * len(CHOICES)} words enciphered alike")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

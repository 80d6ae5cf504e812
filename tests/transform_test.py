#!/usr/bin/env python3
"""The Python transform (check/answer_data.py, which the tools and the build's
data check use) agrees with the C++ one on random words of every byte and
length, under several keys and moduli: high bytes, key positions past the
key's end, sums past 255 and zeros stored midway all come up among them (the
test says how often a zero was stored). The transform's own rules are the
unit tests'.

    python3 -m tests.transform_test -- [EMULATOR...] ENCIPHER_WORDS
"""

import random
import subprocess
import sys

from check import answer_data

CHOICES = [("ABCDEF", 10), ("Sakura", 97), ("Nagisa", 1), ("Tomoyo", 255), ("Kotomi", 173)]
WORDS = 200


def main() -> int:
    command = sys.argv[sys.argv.index("--") + 1:]
    rng = random.Random(20261214)
    words = [bytes(rng.randrange(1, 256) for _ in range(rng.randrange(1, 64)))
             for _ in range(WORDS)]
    failures = []
    stopped = 0
    for key, modulus in CHOICES:
        result = subprocess.run(command + [key, str(modulus)] + [word.hex() for word in words],
                                stdout=subprocess.PIPE, check=True, timeout=120)
        for word, line in zip(words, result.stdout.decode("ascii").splitlines()):
            expected = answer_data.encipher(word, key.encode("ascii"), modulus)
            stopped += len(expected) < len(word)
            if bytes.fromhex(line) != expected:
                failures.append(f"{key} {modulus} {word.hex()}: C++ {line}, "
                                f"Python {expected.hex()}")
    if not stopped:
        failures.append("no word stored a zero: the table misses that case")
    for failure in failures[:10]:
        print(failure, file=sys.stderr)
    if not failures:
        print(f"{len(words) * len(CHOICES)} words enciphered alike, {stopped} of them stopped "
              "by a stored zero")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

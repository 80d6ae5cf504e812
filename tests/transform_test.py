"""The Python transform (check/answer_data.py, which the tools and the build's
data check use) agrees with the C++ one on random words of every byte and
length, under several keys and moduli: high bytes, key positions past the
key's end, sums past 255 and zeros stored midway all come up among them (the
test says how often a zero was stored). The transform's own rules are the
unit tests'.

    python3 -m pytest tests/transform_test.py --encipher-words PROGRAM [--run-with EMULATOR]...
"""

import random
import subprocess

from check import answer_data

CHOICES = [("ABCDEF", 10), ("Sakura", 97), ("Nagisa", 1), ("Tomoyo", 255), ("Kotomi", 173)]
WORDS = 200


def test_python_transform_agrees_with_cpp(encipher_words, run_with):
    rng = random.Random(20261214)
    words = [bytes(rng.randrange(1, 256) for _ in range(rng.randrange(1, 64)))
             for _ in range(WORDS)]
    compared = stopped = 0
    for key, modulus in CHOICES:
        result = subprocess.run(run_with + [encipher_words, key, str(modulus)]
                                + [word.hex() for word in words],
                                stdout=subprocess.PIPE, check=True, timeout=120)
        lines = result.stdout.decode("ascii").splitlines()
        assert len(lines) == len(words), f"{key} {modulus}: the C++ side answered short"
        for word, line in zip(words, lines):
            expected = answer_data.encipher(word, key.encode("ascii"), modulus)
            stopped += len(expected) < len(word)
            assert (key, modulus, word.hex(), line) == (key, modulus, word.hex(),
                                                        expected.hex())
            compared += 1
    assert compared == WORDS * len(CHOICES)
    assert stopped, "no word stored a zero: the table misses that case"
    print(f"{compared} words enciphered alike, {stopped} of them stopped by a stored zero")

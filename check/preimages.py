"""The proof that the check accepts one word: works the chained transform
backwards and finds the words, of bytes from a given set, whose
encipherment is a given cipher. The last byte of a word is stored as typed,
so the search starts there; towards the front, each position's typed byte
must reduce to (cipher byte XOR key byte) minus the byte after it, so the
bytes are grouped by what they reduce to and only those are tried.

reflag.py proves a new answer sound with it, solve.py lists what the built-in
answer accepts, the pool proves every variant, and the hand-out solver works
a program's tables back to its flag."""

from check.answer_data import WORD_BYTES, Answer, encipher


def _by_reduction(byte_set, modulus: int) -> list:
    """The bytes of the set, by the low 8 bits of their remainder (only
    those survive in the sum)."""
    groups = [[] for _ in range(256)]
    for byte in byte_set:
        groups[(byte % modulus) & 0xFF].append(byte)
    return groups


def count(cipher: bytes, key: bytes, modulus: int, byte_set) -> int:
    """How many words of bytes from the set encipher to the cipher (which
    holds no zero, so no word stops enciphering early)."""
    if not cipher or cipher[-1] not in byte_set:
        return 0
    groups = _by_reduction(byte_set, modulus)
    ways = {cipher[-1]: 1}  # typed byte at the position -> ways to end the word from there
    for position in range(len(cipher) - 2, -1, -1):
        wanted = cipher[position] ^ key[position % len(key)]
        earlier = {}
        for following, number in ways.items():
            for byte in groups[(wanted - following) & 0xFF]:
                earlier[byte] = earlier.get(byte, 0) + number
        ways = earlier
    return sum(ways.values())


def words(cipher: bytes, key: bytes, modulus: int, byte_set, limit: int) -> list:
    """Up to `limit` of those words, each confirmed by enciphering it."""
    if not cipher or cipher[-1] not in byte_set:
        return []
    groups = _by_reduction(byte_set, modulus)
    tails = {cipher[-1]: [bytes([cipher[-1]])]}
    for position in range(len(cipher) - 2, -1, -1):
        wanted = cipher[position] ^ key[position % len(key)]
        earlier = {}
        for following, found in tails.items():
            for byte in groups[(wanted - following) & 0xFF]:
                kept = earlier.setdefault(byte, [])
                kept += [bytes([byte]) + word for word in found[:limit - len(kept)]]
        tails = earlier
    found = [word for group in tails.values() for word in group]
    return [word for word in found if encipher(word, key, modulus) == cipher][:limit]


def unsound(answer: Answer) -> str:
    """Why the check would not accept exactly this answer's flag, or nothing:
    a zero in the cipher ends the comparison early, and any other word that
    can be typed, printable or not (a GBK character's bytes, say), and
    enciphers alike would be accepted too."""
    if len(answer.cipher) != len(answer.flag):  # the transform stopped at a stored zero
        return (f"this choice enciphers position {len(answer.cipher)} to a zero byte; "
                "pick another key or modulus")
    others = count(answer.cipher, answer.key, answer.modulus, WORD_BYTES) - 1
    if others:
        return (f"this choice also accepts {others} other word(s); pick a modulus from "
                f"{256 - min(answer.flag.encode('ascii'))} up")
    return ""

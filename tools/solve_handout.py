#!/usr/bin/env python3
"""Solves the puzzle from its hand-out alone, as a player would: unpacks
puzzle.exe, reads its PE sections, finds the check's key, its enciphered flag
and its modulus from what the code references (no symbols, no sources), works
the chained transform back from the last byte and prints the flag as the last
line. Only Python's standard library is used, and nothing else is read.

    python3 solve_handout.py [--confirm] ZIP

With --confirm the program is also run under Wine with the flag typed in, and
the success line must come back. Exit status 0 when one flag was found (and
confirmed), 1 otherwise, with one line that names the file and the fault.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib
from typing import NamedTuple

KEY_LENGTH = 6
CIPHER_LENGTH = 34
SUCCESS_LINE = b"Right,but where is my Imouto?"
WINE_TIMEOUT_S = 120

# A typed word holds no zero byte and no white space: the read ends there.
TYPED_BYTES = [b for b in range(1, 256) if b not in b" \t\n\v\f\r"]
# A modulus above 255 leaves every byte as it is: 256 stands for them all.
NO_REDUCTION = 256

IMAGE_SCN_MEM_EXECUTE = 0x20000000
PE32_PLUS = 0x20B


class BadInput(Exception):
    """A file that is not what it should be; the message names the fault."""


def unpack(layout: str, data: bytes, offset: int) -> tuple:
    """struct.unpack_from that fails as BadInput past the end of the data."""
    if offset < 0 or offset + struct.calcsize(layout) > len(data):
        raise BadInput("truncated: a header lies past the end of the file")
    return struct.unpack_from(layout, data, offset)


class Section(NamedTuple):
    name: str
    rva: int
    size: int
    raw: bytes
    executable: bool


class Candidates(NamedTuple):
    keys: list
    ciphers: list
    immediates: list  # multipliers in the code that uses the key


def read_program(zip_path: str) -> bytes:
    """The one .exe in the archive."""
    try:
        with zipfile.ZipFile(zip_path) as archive:
            programs = [entry for entry in archive.infolist()
                        if entry.filename.lower().endswith(".exe")]
            if len(programs) != 1:
                found = ", ".join(entry.filename for entry in programs) or "none"
                raise BadInput(f"expected one .exe in the archive, found {found}")
            return archive.read(programs[0])
    except FileNotFoundError:
        raise BadInput("no such file") from None
    except IsADirectoryError:
        raise BadInput("a folder, not a zip archive") from None
    except zipfile.BadZipFile as error:
        raise BadInput(f"not a readable zip archive ({error})") from None
    except (OSError, EOFError, zlib.error) as error:
        raise BadInput(f"cannot be read ({error})") from None


def read_sections(image: bytes) -> list:
    if image[:2] != b"MZ":
        raise BadInput("not a Windows program: no MZ header")
    pe = unpack("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise BadInput("not a Windows program: no PE signature")
    count, = unpack("<H", image, pe + 6)
    optional_size, = unpack("<H", image, pe + 20)
    if unpack("<H", image, pe + 24)[0] != PE32_PLUS:
        raise BadInput("not a 64-bit Windows program")
    table = pe + 24 + optional_size
    sections = []
    for i in range(count):
        entry = table + 40 * i
        unpack("40s", image, entry)  # the whole entry lies inside the file
        name = image[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        virtual_size, rva, raw_size, raw_pointer = unpack("<IIII", image, entry + 8)
        flags, = unpack("<I", image, entry + 36)
        raw = image[raw_pointer:raw_pointer + min(raw_size, virtual_size or raw_size)]
        sections.append(Section(name, rva, len(raw), raw, bool(flags & IMAGE_SCN_MEM_EXECUTE)))
    return sections


def bytes_at(sections: list, rva: int, length: int) -> bytes:
    for section in sections:
        if section.rva <= rva and rva + length <= section.rva + section.size:
            return section.raw[rva - section.rva:rva - section.rva + length]
    return b""


def functions(image: bytes, sections: list) -> list:
    """(start, end) of every function the exception table lists."""
    pe = unpack("<I", image, 0x3C)[0]
    # PE32+ data directory 3, the exception table: 12-byte RUNTIME_FUNCTIONs.
    rva, size = unpack("<II", image, pe + 24 + 112 + 3 * 8)
    table = bytes_at(sections, rva, size)
    return [struct.unpack_from("<II", table, offset) for offset in range(0, len(table) - 11, 12)]


def address_loads(code: Section):
    """(where, target) of every `lea reg, [rip + disp32]` in the code."""
    raw = code.raw
    for i in range(len(raw) - 6):
        if raw[i] in (0x48, 0x4C) and raw[i + 1] == 0x8D and raw[i + 2] & 0xC7 == 0x05:
            displacement = struct.unpack_from("<i", raw, i + 3)[0]
            yield code.rva + i, code.rva + i + 7 + displacement


def multipliers(code: bytes) -> set:
    """The immediates of `imul r, r, imm`: where `x % m` multiplies the
    quotient back by m, m stands in the code as such an immediate."""
    found = set()
    for i in range(len(code) - 5):
        if code[i] == 0x69 and code[i + 1] >> 6 == 3:
            found.add(struct.unpack_from("<i", code, i + 2)[0])
        elif code[i] == 0x6B and code[i + 1] >> 6 == 3:
            found.add(struct.unpack_from("<b", code, i + 2)[0])
    return found


def find_candidates(image: bytes) -> Candidates:
    sections = read_sections(image)
    spans = functions(image, sections)
    keys, ciphers, key_users = [], [], set()
    for code in (s for s in sections if s.executable):
        for where, target in address_loads(code):
            if any(s.executable for s in sections if s.rva <= target < s.rva + s.size):
                continue
            key = bytes_at(sections, target, KEY_LENGTH + 1)
            if len(key) == KEY_LENGTH + 1 and key[-1] == 0 and key[:-1].isalpha() \
                    and key[:-1].isascii():
                if key[:-1] not in keys:
                    keys.append(key[:-1])
                key_users.update(span for span in spans if span[0] <= where < span[1])
            cipher = bytes_at(sections, target, CIPHER_LENGTH + 1)
            if len(cipher) == CIPHER_LENGTH + 1 and cipher[-1] == 0 and 0 not in cipher[:-1] \
                    and cipher[:-1] not in ciphers:
                ciphers.append(cipher[:-1])
    immediates = set()
    for start, end in key_users:
        immediates |= multipliers(bytes_at(sections, start, end - start))
    return Candidates(keys, ciphers, sorted(immediates))


def encipher(word: bytes, key: bytes, modulus: int) -> bytes:
    """The puzzle's chained transform: each byte but the last becomes
    ((byte mod m) + next byte) XOR key byte, low 8 bits; a stored zero ends it."""
    out = bytearray(word)
    for i in range(len(out) - 1):
        out[i] = ((out[i] % modulus + out[i + 1]) & 0xFF) ^ key[i % KEY_LENGTH]
        if out[i] == 0:
            return bytes(out[:i])
    return bytes(out)


def invert(cipher: bytes, key: bytes, modulus: int, limit: int = 2) -> list:
    """Up to `limit` typed words whose encipherment is the cipher, worked back
    from the last byte, which the transform leaves as typed."""
    # Bytes by the low 8 bits of their remainder: the sum keeps only those.
    by_remainder = [[] for _ in range(256)]
    for byte in TYPED_BYTES:
        by_remainder[(byte % modulus) & 0xFF].append(byte)
    last = cipher[-1]
    tails = {last: [bytes([last])]} if last in TYPED_BYTES else {}
    for i in range(len(cipher) - 2, -1, -1):
        wanted = cipher[i] ^ key[i % KEY_LENGTH]
        earlier = {}
        for following, words in tails.items():
            for byte in by_remainder[(wanted - following) & 0xFF]:
                found = earlier.setdefault(byte, [])
                found += [bytes([byte]) + word for word in words][:limit - len(found)]
        tails = earlier
    words = [word for found in tails.values() for word in found]
    return [word for word in words if encipher(word, key, modulus) == cipher][:limit]


def solve(candidates: Candidates) -> dict:
    """Each flag that is the one answer for some key table, 34-byte table and
    modulus, with the choices that give it. Every modulus from 1 to 256 is
    tried: above 255 the reduction changes no byte."""
    flags = {}
    for key in candidates.keys:
        for cipher in candidates.ciphers:
            for modulus in range(1, NO_REDUCTION + 1):
                words = invert(cipher, key, modulus)
                if len(words) == 1 and all(0x21 <= b <= 0x7E for b in words[0]):
                    flags.setdefault(words[0].decode("ascii"), []).append((key, cipher, modulus))
    return flags


def describe_moduli(moduli: list, immediates: list) -> str:
    """The modulus read from the code where it stands there, and the moduli
    that give the same single answer."""
    runs = []
    for modulus in moduli:
        if runs and runs[-1][1] == modulus - 1:
            runs[-1][1] = modulus
        else:
            runs.append([modulus, modulus])
    spans = ", ".join(f"{a} and above" if b == NO_REDUCTION else f"{a}" if a == b else f"{a}..{b}"
                      for a, b in runs)
    read = [m for m in moduli if m in immediates and m != NO_REDUCTION]
    if len(read) == 1:
        return f"{read[0]} (multiplier in the check's code; {spans} give the same one answer)"
    return f"not legible in the code; {spans} give the same one answer"


class Solution(NamedTuple):
    flag: str
    key: bytes
    cipher: bytes
    modulus: str  # as read from the code, and the moduli that work as well
    candidates: Candidates


def solve_program(image: bytes) -> Solution:
    """The one flag that the program accepts, from its bytes alone."""
    candidates = find_candidates(image)
    if not candidates.keys or not candidates.ciphers:
        raise BadInput("no key table and 34-byte cipher table: not this puzzle's program")
    flags = solve(candidates)
    if len(flags) != 1:
        raise BadInput(f"expected one flag, found {len(flags)}: {sorted(flags)}")
    flag, choices = next(iter(flags.items()))
    key, cipher, _ = choices[0]
    moduli = [modulus for _, _, modulus in choices]
    return Solution(flag, key, cipher, describe_moduli(moduli, candidates.immediates), candidates)


def confirm(image: bytes, flag: str) -> bool:
    """Runs the program under Wine with the flag typed in."""
    wine = shutil.which("wine")
    if wine is None:
        raise BadInput("--confirm needs Wine (wine) on the PATH")
    environment = dict(os.environ)
    environment.setdefault("WINEDEBUG", "-all")
    with tempfile.TemporaryDirectory() as folder:
        program = os.path.join(folder, "puzzle.exe")
        with open(program, "wb") as f:
            f.write(image)
        try:
            result = subprocess.run([wine, program], input=flag.encode("ascii") + b"\n",
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    env=environment, timeout=WINE_TIMEOUT_S, check=False)
        except subprocess.TimeoutExpired:
            print(f"the program gave no verdict within {WINE_TIMEOUT_S} s")
            return False
    verdict = result.stdout.rstrip(b"\r\n").rsplit(b"\n", 1)[-1]
    print(f"run under Wine: exit status {result.returncode}, verdict {verdict.decode('latin-1')!r}")
    return result.returncode == 0 and verdict == SUCCESS_LINE


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("zip", help="the hand-out archive")
    parser.add_argument("--confirm", action="store_true",
                        help="run the program under Wine with the flag found")
    args = parser.parse_args()

    try:
        image = read_program(args.zip)
        solution = solve_program(image)
        print(f"key tables: {[key.decode('ascii') for key in solution.candidates.keys]}")
        print(f"34-byte tables: {len(solution.candidates.ciphers)}")
        print(f"key: {solution.key.decode('ascii')}")
        print(f"cipher: {solution.cipher.hex()}")
        print(f"modulus: {solution.modulus}")
        if args.confirm and not confirm(image, solution.flag):
            raise BadInput("the program did not accept the flag found in it")
    except BadInput as error:
        print(f"{args.zip}: {error}", file=sys.stderr)
        return 1
    print(solution.flag)
    return 0


if __name__ == "__main__":
    sys.exit(main())

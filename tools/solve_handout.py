#!/usr/bin/env python3
"""Solves the puzzle from its hand-out alone, as a player would: unpacks
puzzle.exe and follows its code (no symbols, no sources). The comparison
leads to the cipher table, the enciphering loop to the key table and to the
modulus; the chained transform is then worked back from the last byte, and
the flag is printed as the last line.

    python3 -m tools.solve_handout [--confirm] ZIP

With --confirm the program is also run under Wine with the flag typed in, and
the success line must come back. Exit status 0 when one flag was found (and
confirmed), 1 otherwise, with one line that names the file and the fault.
"""

import sys
import zipfile
import zlib
from typing import NamedTuple

from check import answer_data, preimages
from scripts import cli
from scripts.modules import need
from tools import handout

pefile, capstone = need("pefile", "capstone")
x86 = capstone.x86

LONGEST_TABLE = 256
# A modulus above 255 leaves every byte as it is: 256 stands for them all.
NO_REDUCTION = 256


class Tables(NamedTuple):
    keys: list  # letter tables that the enciphering loop reads bytes from
    ciphers: list  # tables that a byte comparison reads
    moduli: dict  # modulus -> the instruction of the loop it was read from


def read_program(zip_path: str) -> bytes:
    """The one .exe in the archive."""
    try:
        with zipfile.ZipFile(zip_path) as archive:
            programs = [entry for entry in archive.infolist()
                        if entry.filename.lower().endswith(".exe")]
            if len(programs) != 1:
                found = ", ".join(entry.filename for entry in programs) or "none"
                raise cli.Refused(f"expected one .exe in the archive, found {found}")
            return archive.read(programs[0])
    except FileNotFoundError:
        raise cli.Refused("no such file") from None
    except IsADirectoryError:
        raise cli.Refused("a folder, not a zip archive") from None
    except zipfile.BadZipFile as error:
        raise cli.Refused(f"not a readable zip archive ({error})") from None
    except (OSError, EOFError, zlib.error) as error:
        raise cli.Refused(f"cannot be read ({error})") from None


def open_program(image: bytes) -> pefile.PE:
    if image[:2] != b"MZ":
        raise cli.Refused("not a Windows program: no MZ header")
    try:
        pe = pefile.PE(data=image)
    except pefile.PEFormatError as error:
        raise cli.Refused(f"truncated or damaged: {error}") from None
    if pe.OPTIONAL_HEADER.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS:
        raise cli.Refused("not a 64-bit Windows program")
    if any(s.PointerToRawData + s.SizeOfRawData > len(image) for s in pe.sections):
        raise cli.Refused("truncated: a section lies past the end of the file")
    return pe


def is_code(pe: pefile.PE, rva: int) -> bool:
    section = pe.get_section_by_rva(rva)
    return section is None or bool(
        section.Characteristics & pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"])


def table_at(pe: pefile.PE, rva: int) -> bytes:
    """The bytes at `rva` up to the zero that ends them; empty for none."""
    try:
        data = pe.get_data(rva, LONGEST_TABLE)
    except pefile.PEFormatError:
        return b""
    end = data.find(b"\0")
    return data[:end] if end > 0 else b""


def full_register(insn: capstone.CsInsn, register: int) -> str:
    """The 64-bit register a register is part of: eax and al are rax."""
    name = insn.reg_name(register)
    if name.startswith("r") and name[1:2].isdigit():
        return name.rstrip("dwb")
    return "r" + name[1:] if name.startswith("e") else name


def follow_tables(pe: pefile.PE, code: bytes, start: int):
    """Walks one function: a `lea reg, [rip + table]` names a table, and a
    later byte read through that register reads it. Gives (table rva, the
    reading instruction) for each such read."""
    disassembler = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64)
    disassembler.detail = True
    tables = {}
    for insn in disassembler.disasm(code, start):
        for operand in insn.operands:
            if operand.type != x86.X86_OP_MEM or operand.size != 1:
                continue
            for register in (operand.mem.base, operand.mem.index):
                if register and full_register(insn, register) in tables:
                    yield tables[full_register(insn, register)], insn
        written = {full_register(insn, r) for r in insn.regs_access()[1]}
        source = insn.operands[1] if insn.mnemonic == "lea" else None
        if source is not None and source.mem.base == x86.X86_REG_RIP:
            target = insn.address + insn.size + source.mem.disp - pe.OPTIONAL_HEADER.ImageBase
            if not is_code(pe, target):
                tables[full_register(insn, insn.operands[0].reg)] = target
                continue
        for register in written:
            tables.pop(register, None)


def moduli_in(code: bytes, start: int) -> dict:
    """The immediates of a loop's arithmetic that a reduction by m leaves: a
    multiplication of the quotient back by m, or a subtraction of m (and a
    comparison with m - 1)."""
    disassembler = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64)
    disassembler.detail = True
    found = {}
    for insn in disassembler.disasm(code, start):
        if insn.mnemonic not in ("imul", "sub", "add", "cmp"):
            continue
        for operand in insn.operands:
            if operand.type == x86.X86_OP_IMM:
                value = operand.imm
                value = -value if insn.mnemonic == "add" else value
                value = value & 0xFF if insn.mnemonic == "sub" and operand.size == 1 else value
                for modulus in (value, value + 1) if insn.mnemonic == "cmp" else (value,):
                    if 1 <= modulus <= 255:
                        found.setdefault(modulus, f"{insn.mnemonic} {insn.op_str}")
    return found


def find_tables(pe: pefile.PE) -> Tables:
    keys, ciphers, moduli = [], [], {}
    base = pe.OPTIONAL_HEADER.ImageBase
    for entry in getattr(pe, "DIRECTORY_ENTRY_EXCEPTION", []):
        start, end = entry.struct.BeginAddress, entry.struct.EndAddress
        code = pe.get_data(start, end - start)
        reads_key = False
        for rva, insn in follow_tables(pe, code, base + start):
            table = table_at(pe, rva)
            if not table:
                continue
            if insn.mnemonic == "cmp":
                if table not in ciphers:
                    ciphers.append(table)
            elif table.isascii() and table.isalpha():
                reads_key = True
                if table not in keys:
                    keys.append(table)
        if reads_key:
            for modulus, where in moduli_in(code, base + start).items():
                moduli.setdefault(modulus, where)
    return Tables(keys, ciphers, moduli)


def single_answers(tables: Tables, moduli) -> dict:
    """Each flag that is the one printable answer for some key table, cipher
    table and modulus, with the choices that give it."""
    flags = {}
    for key in tables.keys:
        for cipher in tables.ciphers:
            for modulus in moduli:
                words = preimages.words(cipher, key, modulus, answer_data.WORD_BYTES, limit=2)
                if len(words) == 1 and answer_data.is_flag_text(words[0].decode("latin-1")):
                    flags.setdefault(words[0].decode("ascii"), []).append((key, cipher, modulus))
    return flags


class Solution(NamedTuple):
    flag: str
    key: bytes
    cipher: bytes
    modulus: str  # the modulus and where it was read
    tables: Tables


def solve_program(image: bytes) -> Solution:
    """The one flag that the program accepts, from its bytes alone."""
    tables = find_tables(open_program(image))
    if not tables.keys or not tables.ciphers:
        raise cli.Refused("no key table read by a loop and no table read by a comparison: "
                          "not this puzzle's program")
    flags = single_answers(tables, sorted(tables.moduli))
    if len(flags) == 1:
        flag, choices = next(iter(flags.items()))
        key, cipher, modulus = choices[0]
        return Solution(flag, key, cipher,
                        f"{modulus} (read from the loop: {tables.moduli[modulus]})", tables)
    # Not legible in the code: every modulus; above 255 the reduction changes no byte.
    flags = single_answers(tables, range(1, NO_REDUCTION + 1))
    if len(flags) != 1:
        raise cli.Refused(f"expected one flag, found {len(flags)}: {sorted(flags)}")
    flag, choices = next(iter(flags.items()))
    key, cipher, _ = choices[0]
    moduli = ", ".join(str(modulus) for _, _, modulus in choices)
    return Solution(flag, key, cipher, f"not legible in the code; {moduli} give the same answer",
                    tables)


def main() -> int:
    parser = cli.Parser(__doc__)
    parser.add_argument("zip", help="the hand-out archive")
    parser.add_argument("--confirm", action="store_true",
                        help="run the program under Wine with the flag found")
    args = parser.parse_args()

    try:
        image = read_program(args.zip)
        solution = solve_program(image)
        print(f"key tables: {[key.decode('ascii') for key in solution.tables.keys]}")
        print(f"cipher tables: {len(solution.tables.ciphers)}")
        print(f"key: {solution.key.decode('ascii')}")
        print(f"cipher ({len(solution.cipher)} bytes): {solution.cipher.hex()}")
        print(f"modulus: {solution.modulus}")
        if args.confirm:
            if not handout.wine_available():
                raise cli.Refused("--confirm needs Wine (wine) on the PATH")
            verdict = handout.verdict_under_wine(image, solution.flag)
            print(f"run under Wine: {verdict}")
            if verdict != "right":
                raise cli.Refused("the program did not accept the flag found in it")
    except cli.Refused as error:
        print(f"{args.zip}: {error}", file=sys.stderr)
        return 1
    print(solution.flag)
    return 0


if __name__ == "__main__":
    sys.exit(main())

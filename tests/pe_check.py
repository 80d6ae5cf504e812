#!/usr/bin/env python3
"""Checks a built Windows executable: 64-bit, stand-alone (it imports only
DLLs that every Windows has), ASLR with high-entropy addresses, DEP, and no
link timestamp (so that two builds of one commit are identical).

    pe_check.py PROGRAM.exe
"""

import struct
import sys

# KERNEL32 and the C runtime that ships with Windows; no libstdc++, libgcc
# or winpthread DLL, which a bare machine does not have.
ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll"}
IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
REQUIRED_CHARACTERISTICS = {
    "HIGH_ENTROPY_VA": 0x0020,
    "DYNAMIC_BASE": 0x0040,
    "NX_COMPAT": 0x0100,
}


def c_string(data: bytes, offset: int) -> str:
    return data[offset:data.index(b"\0", offset)].decode("ascii")


def parse(data: bytes):
    """Gives (machine, timestamp, magic, dll characteristics, imported DLL names)."""
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, section_count, timestamp = struct.unpack_from("<HHI", data, pe + 4)
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
    # PE32+: the data directories start at 112; entry 1 is the import table.
    import_rva = struct.unpack_from("<I", data, optional + 112 + 8)[0]

    sections = []
    table = optional + optional_size
    for i in range(section_count):
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
            "<IIII", data, table + 40 * i + 8)
        sections.append((virtual_address, max(virtual_size, raw_size), raw_pointer))

    def file_offset(rva: int) -> int:
        for address, size, pointer in sections:
            if address <= rva < address + size:
                return rva - address + pointer
        raise ValueError(f"RVA {rva:#x} lies in no section")

    dlls = []
    descriptor = file_offset(import_rva) if import_rva else None
    while descriptor is not None:
        name_rva = struct.unpack_from("<I", data, descriptor + 12)[0]
        if name_rva == 0:
            break
        dlls.append(c_string(data, file_offset(name_rva)))
        descriptor += 20
    return machine, timestamp, magic, dll_characteristics, dlls


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        machine, timestamp, magic, characteristics, dlls = parse(f.read())
    failures = []
    if machine != IMAGE_FILE_MACHINE_AMD64 or magic != PE32_PLUS:
        failures.append(f"not a 64-bit x86 image (machine {machine:#x}, magic {magic:#x})")
    if timestamp != 0:
        failures.append(f"link timestamp {timestamp} is set")
    for name, bit in REQUIRED_CHARACTERISTICS.items():
        if not characteristics & bit:
            failures.append(f"{name} is not set (DllCharacteristics {characteristics:#06x})")
    extra = [dll for dll in dlls if dll.lower() not in ALLOWED_IMPORTS]
    if extra:
        failures.append(f"imports DLLs a bare Windows lacks: {', '.join(extra)}")
    print(f"imports: {', '.join(dlls)}; DllCharacteristics {characteristics:#06x}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks a built Windows executable: 64-bit, stand-alone (it imports only
DLLs that every Windows has), ASLR with high-entropy addresses, DEP, no link
timestamp (so that two builds of one commit are identical), and stripped (no
symbol table to hand out).

    python3 -m tests.pe_test PROGRAM.exe
"""

import sys

from scripts.modules import need

pefile = need("pefile")

# KERNEL32, the C runtime that ships with Windows, and ADVAPI32, where the
# stack protector's runtime takes its random canary; no libstdc++, libgcc,
# libssp or winpthread DLL, which a bare machine does not have.
ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll"}
REQUIRED_CHARACTERISTICS = ("IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA",
                            "IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE",
                            "IMAGE_DLLCHARACTERISTICS_NX_COMPAT")


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        pe = pefile.PE(sys.argv[1])
    except (OSError, pefile.PEFormatError) as error:
        print(f"{sys.argv[1]}: {error}", file=sys.stderr)
        return 1
    dlls = [entry.dll.decode("ascii") for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    failures = []
    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"] or \
            pe.OPTIONAL_HEADER.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS:
        failures.append("not a 64-bit x86 image")
    if pe.FILE_HEADER.TimeDateStamp != 0:
        failures.append(f"link timestamp {pe.FILE_HEADER.TimeDateStamp} is set")
    if pe.FILE_HEADER.PointerToSymbolTable and pe.FILE_HEADER.NumberOfSymbols:
        failures.append(f"holds {pe.FILE_HEADER.NumberOfSymbols} symbols: not stripped")
    characteristics = pe.OPTIONAL_HEADER.DllCharacteristics
    for name in REQUIRED_CHARACTERISTICS:
        if not characteristics & pefile.DLL_CHARACTERISTICS[name]:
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

"""Checks a built Windows executable: 64-bit, stand-alone (it imports only
DLLs that every Windows has), ASLR with high-entropy addresses, DEP, no link
timestamp (so that two builds of one commit are identical), and stripped (no
symbol table to hand out).

    python3 -m pytest tests/pe_test.py --program PROGRAM.exe
"""

from scripts.modules import need

pefile = need("pefile")

# KERNEL32, the C runtime that ships with Windows, and ADVAPI32, where the
# stack protector's runtime takes its random canary; no libstdc++, libgcc,
# libssp or winpthread DLL, which a bare machine does not have.
ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll"}
REQUIRED_CHARACTERISTICS = ("IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA",
                            "IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE",
                            "IMAGE_DLLCHARACTERISTICS_NX_COMPAT")


def test_pe_headers(program):
    pe = pefile.PE(program)
    dlls = [entry.dll.decode("ascii") for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    print(f"imports: {', '.join(dlls)}")
    assert pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
    assert pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS, "not 64-bit"
    assert pe.FILE_HEADER.TimeDateStamp == 0, "the link timestamp is set"
    assert not (pe.FILE_HEADER.PointerToSymbolTable and pe.FILE_HEADER.NumberOfSymbols), \
        "not stripped"
    characteristics = pe.OPTIONAL_HEADER.DllCharacteristics
    unset = [name for name in REQUIRED_CHARACTERISTICS
             if not characteristics & pefile.DLL_CHARACTERISTICS[name]]
    assert unset == [], f"DllCharacteristics {characteristics:#06x}"
    extra = [dll for dll in dlls if dll.lower() not in ALLOWED_IMPORTS]
    assert extra == [], "imports DLLs a bare Windows lacks"

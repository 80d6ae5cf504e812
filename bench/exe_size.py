#!/usr/bin/env python3
"""Prints the sizes of the puzzle and of a minimal C "hello" as linked by the
same toolchain with the same flags (both stripped by the linker, so the
figures are those of the files handed out); fails when either still carries
a symbol table, or when the puzzle adds more than the budget to what the C
runtime costs.

    python3 -m bench.exe_size --puzzle PUZZLE --hello HELLO [--budget BYTES]
"""

import argparse
import os
import sys

import pefile


def size_and_symbols(path: str):
    """The file's size and the number of COFF symbols it still holds."""
    header = pefile.PE(path, fast_load=True).FILE_HEADER
    return os.path.getsize(path), header.NumberOfSymbols if header.PointerToSymbolTable else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--puzzle", required=True)
    parser.add_argument("--hello", required=True)
    parser.add_argument("--budget", type=int, default=8 * 1024)
    args = parser.parse_args()
    failures = []
    sizes = []
    for path in (args.puzzle, args.hello):
        size, symbols = size_and_symbols(path)
        print(f"{os.path.basename(path)}: {size} bytes")
        if symbols:
            failures.append(f"{path} still holds {symbols} symbols: not stripped")
        sizes.append(size)
    added = sizes[0] - sizes[1]
    print(f"added by the puzzle: {added} bytes (budget {args.budget})")
    if added > args.budget:
        failures.append(f"the puzzle adds {added} bytes, over the budget of {args.budget}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

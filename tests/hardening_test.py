#!/usr/bin/env python3
"""Checks the program's hardening: that the compile flags every compiler the
project ships with takes (the stack protector, and on Linux stack clash and
control-flow protection; fortified calls in an optimised build there) are on
the compile lines of the program's sources in compile_commands.json, and that
no source is fortified without optimisation; on Linux also what the linked
file shows (PIE, full RELRO with BIND_NOW, a non-executable stack) through
readelf. The Windows file's own flags are tests/pe_test.py's. The list is this
test's own, not the build's: a flag the build lost fails here.

    python3 -m tests.hardening_test --platform posix|windows --build-type TYPE --binary PUZZLE
        --compile-commands FILE --sources DIR...
"""

import argparse
import json
import os
import re
import subprocess
import sys

# GCC and Clang, native and for MinGW-w64, all take these.
EXPECTED_FLAGS = {
    "posix": ["-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection"],
    "windows": ["-fstack-protector-strong"],
}
FORTIFIED = "-D_FORTIFY_SOURCE=3"
OPTIMISED_BUILD_TYPES = ("Release", "RelWithDebInfo", "MinSizeRel")


def readelf(option: str, binary: str) -> str:
    return subprocess.run(["readelf", "-W", option, binary], check=True, text=True,
                          stdout=subprocess.PIPE).stdout


def binary_failures(binary: str) -> list:
    failures = []
    header = readelf("-h", binary)
    dynamic = readelf("-d", binary)
    segments = readelf("-l", binary)
    if not re.search(r"Type:\s+DYN", header) or not re.search(r"FLAGS_1\).*\bPIE\b", dynamic):
        failures.append("not a position-independent executable")
    if "GNU_RELRO" not in segments:
        failures.append("no RELRO segment")
    if not re.search(r"\(FLAGS\).*\bBIND_NOW\b", dynamic) and not re.search(r"FLAGS_1\).*\bNOW\b",
                                                                           dynamic):
        failures.append("symbols are not bound at load time (no BIND_NOW): RELRO is partial")
    stack = re.search(r"GNU_STACK(?:\s+\S+){5}\s+(\S+)", segments)
    if not stack or "E" in stack.group(1):
        failures.append("the stack is executable or unmarked")
    return failures


def compile_failures(commands_file: str, sources: list, needed: list) -> list:
    try:
        with open(commands_file) as f:
            commands = json.load(f)
    except (OSError, ValueError) as error:
        return [f"{commands_file}: cannot be read ({error}); configure with "
                "CMAKE_EXPORT_COMPILE_COMMANDS=ON, as the project's CMakeLists does"]
    roots = [os.path.realpath(s) + os.sep for s in sources]
    checked = 0
    failures = []
    for entry in commands:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if not any(path.startswith(root) for root in roots):
            continue
        checked += 1
        line = entry.get("command") or " ".join(entry["arguments"])
        words = line.split()
        for flag in needed:
            # The last -D_FORTIFY_SOURCE wins; the build undefines any default first.
            if flag not in words:
                failures.append(f"{os.path.relpath(path)} is compiled without {flag}")
        # Fortification works only with the optimiser; without it, it is a claim.
        optimised = [word for word in words if word.startswith("-O")][-1:] not in ([], ["-O0"])
        if any(word.startswith("-D_FORTIFY_SOURCE=") for word in words) and not optimised:
            failures.append(f"{os.path.relpath(path)} is fortified without optimisation")
    if checked == 0:
        failures.append("no compile line found for the program's sources")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--platform", choices=("posix", "windows"), default="posix")
    parser.add_argument("--binary", required=True)
    parser.add_argument("--compile-commands", required=True)
    parser.add_argument("--sources", nargs="+", required=True)
    parser.add_argument("--build-type", default="")
    args = parser.parse_args()
    needed = list(EXPECTED_FLAGS[args.platform])
    if args.platform == "posix" and args.build_type in OPTIMISED_BUILD_TYPES:
        needed.append(FORTIFIED)
    failures = compile_failures(args.compile_commands, args.sources, needed)
    if args.platform == "posix":
        failures += binary_failures(args.binary)
    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        shown = "PIE, full RELRO, BIND_NOW, non-executable stack; " if args.platform == "posix" \
            else ""
        print(f"hardened: {shown}compiled with {' '.join(needed)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

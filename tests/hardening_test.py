"""Checks the hardening that the linked Linux program shows through readelf:
a position-independent executable, full RELRO with BIND_NOW, and a
non-executable stack. (The Windows program's own flags are tests/pe_test.py's.)

    python3 -m pytest tests/hardening_test.py --program PUZZLE
"""

import re
import subprocess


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


def test_hardened(program):
    assert binary_failures(program) == []

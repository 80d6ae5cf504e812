#!/usr/bin/env python3
"""Checks the narrative and prompt as the program writes them (through
print_texts): strict GBK, and the same text as texts.json, decoded twice, by
Python's codec and by the C library's iconv, which catches a build step that
maps a character to other GBK bytes than the standard table.

    python3 -m tests.narrative_test --texts-json console/texts.json [--platform windows] [--save FILE]
        -- [EMULATOR...] PRINT_TEXTS

--save keeps the bytes as written, for the end-to-end cases to expect.
"""

import argparse
import subprocess
import sys

from console import texts_data
from tests.support import first_difference


def iconv_decoded(data: bytes) -> str:
    result = subprocess.run(["iconv", "-f", "GBK", "-t", "UTF-8"], input=data,
                            stdout=subprocess.PIPE, check=False)
    return result.stdout.decode("utf-8") if result.returncode == 0 else "(iconv refused it)"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--texts-json", required=True)
    parser.add_argument("--platform", choices=("posix", "windows"), default="posix")
    parser.add_argument("--save")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    written = subprocess.run(args.command, stdout=subprocess.PIPE, check=True,
                             timeout=120).stdout
    if args.save:
        with open(args.save, "wb") as f:
            f.write(written)
    if args.platform == "windows":
        if written.count(b"\r") != written.count(b"\r\n"):
            print("a carriage return stands without a line feed", file=sys.stderr)
            return 1
        written = written.replace(b"\r\n", b"\n")
    failures = []
    try:
        text = written.decode("gbk", errors="strict")
    except UnicodeDecodeError as error:
        failures.append(f"not GBK: {error}")
        text = None
    if text is not None:
        expected = texts_data.load(args.texts_json).story()
        for decoder, decoded in (("Python's codec", text), ("iconv", iconv_decoded(written))):
            if decoded != expected:
                failures.append(f"decoded by {decoder}, the texts' "
                                + first_difference(decoded, expected))
    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print(f"narrative ok: {len(written)} bytes of GBK")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

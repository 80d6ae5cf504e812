#!/usr/bin/env python3
"""Checks the narrative and prompt as the program writes them (through
print_texts): strict GBK, no per-cent sign, no carriage return of its own,
and the same text as texts.json, decoded twice, by Python's codec and by the
C library's iconv, which catches a build step that maps a character to other
GBK bytes than the standard table.

    narrative_check.py --texts-json console/texts.json [--platform windows] [--save FILE]
        -- [EMULATOR...] PRINT_TEXTS

--save keeps the bytes as written, for the end-to-end cases to expect.
"""

import argparse
import json
import subprocess
import sys

PROMPT = "\n好了你已经懂骨科了，那么来从中你得出的flag是什么呢\n"
NARRATIVE_BYTES = 2832


def source_text(path: str) -> str:
    """The six texts and the prompt, joined, as texts.json spells them."""
    with open(path, encoding="utf-8") as f:
        texts = json.load(f)
    return "".join("".join(text) for text in texts["opening_texts"] + [texts["prompt_text"]])


def iconv_decoded(data: bytes) -> str:
    result = subprocess.run(["iconv", "-f", "GBK", "-t", "UTF-8"], input=data,
                            stdout=subprocess.PIPE, check=False)
    return result.stdout.decode("utf-8") if result.returncode == 0 else "(iconv refused it)"


def first_difference(text: str, expected: str) -> str:
    at = next(i for i, (a, b) in enumerate(zip(text + "\0", expected + "\0")) if a != b)
    return f"character {at}: {text[at:at + 10]!r} != {expected[at:at + 10]!r}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--texts-json", required=True)
    parser.add_argument("--platform", choices=("posix", "windows"), default="posix")
    parser.add_argument("--save")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    written = subprocess.run(args.command, stdout=subprocess.PIPE, check=True).stdout
    if args.save:
        with open(args.save, "wb") as f:
            f.write(written)
    if args.platform == "windows":
        if written.count(b"\r") != written.count(b"\r\n"):
            print("a carriage return stands without a line feed", file=sys.stderr)
            return 1
        written = written.replace(b"\r\n", b"\n")
    failures = []
    if b"\r" in written:
        failures.append("the texts hold a carriage return")
    if b"%" in written:
        failures.append("the texts hold a per-cent sign")
    if len(written) != NARRATIVE_BYTES + len(PROMPT.encode("gbk")):
        failures.append(f"{len(written)} bytes, expected {NARRATIVE_BYTES} and the prompt")
    try:
        text = written.decode("gbk", errors="strict")
    except UnicodeDecodeError as error:
        failures.append(f"not GBK: {error}")
        text = None
    if text is not None:
        if not text.endswith(PROMPT):
            failures.append("the prompt is not the last thing written")
        expected = source_text(args.texts_json)
        for decoder, decoded in (("Python's codec", text), ("iconv", iconv_decoded(written))):
            if decoded != expected:
                failures.append(f"decoded by {decoder}, differs from the source at "
                                + first_difference(decoded, expected))
    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print(f"narrative ok: {len(written)} bytes of GBK")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

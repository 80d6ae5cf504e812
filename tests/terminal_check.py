#!/usr/bin/env python3
"""Runs the POSIX program on a pseudo-terminal, as a player meets it, and
checks what reaches the terminal: under a UTF-8 locale the story and the
prompt arrive as the characters of texts.json, in UTF-8; under a locale whose
character set has no Chinese (C), the conversion fails and the GBK bytes
arrive as they are. The typed answer is echoed and the verdict follows.

    terminal_check.py --texts-json console/texts.json --flag-file F --program PUZZLE
"""

import argparse
import sys
from typing import NamedTuple

from console_check import Terminal, VERDICTS, difference, report, screen_text
from narrative_check import source_text

WRONG_ANSWER = "flag{not_the_answer}"


class Case(NamedTuple):
    locale: str
    encoding: str  # what the terminal receives the story in
    verdict: str


CASES = {
    "utf8_locale_right": Case("C.UTF-8", "utf-8", "right"),
    "utf8_locale_wrong": Case("C.UTF-8", "utf-8", "wrong"),
    "c_locale_gets_gbk": Case("C", "gbk", "wrong"),
}


def received(raw: bytes, encoding: str) -> str:
    """The terminal's bytes decoded as they were sent, line ends as \\n."""
    if encoding == "utf-8":
        return screen_text(raw)
    return raw.replace(b"\r\n", b"\n").decode(encoding, errors="replace")


def run_case(case: Case, program: str, story: str, flag: str) -> list:
    answer = flag if case.verdict == "right" else WRONG_ANSWER
    expected = story + answer + "\n" + VERDICTS[case.verdict]
    terminal = Terminal([program], locale=case.locale)
    try:
        terminal.read_until(lambda _: received(terminal.raw, case.encoding).endswith(story),
                            "prompt")
        terminal.type(answer.encode("ascii") + b"\r")
        status = terminal.finish()
    except TimeoutError as error:
        return [str(error)]
    finally:
        terminal.stop()
    failures = []
    if status != 0:
        failures.append(f"exit status {status}")
    shown = received(terminal.raw, case.encoding)
    if shown != expected:
        failures.append(difference(shown, expected))
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--texts-json", required=True)
    parser.add_argument("--flag-file", required=True)
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    with open(args.flag_file, encoding="ascii") as f:
        flag = f.read().strip()
    story = source_text(args.texts_json)

    return report((name, run_case(case, args.program, story, flag))
                  for name, case in CASES.items())


if __name__ == "__main__":
    sys.exit(main())

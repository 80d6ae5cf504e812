#!/usr/bin/env python3
"""Runs the POSIX program on a pseudo-terminal, as a player meets it, and
checks the screen as pyte renders it: under a UTF-8 locale the story and the
prompt show as the characters of texts.json; under a locale whose character
set has no Chinese (C), the conversion fails and the GBK bytes arrive as they
are (read here as GBK). The typed answer is echoed and the verdict follows.

    python3 -m tests.terminal_test --texts-json console/texts.json --answer ANSWER_JSON --program PUZZLE
"""

import argparse
import sys
from typing import NamedTuple

from check import answer_data
from console import texts_data
from tests.support import first_difference, report
from tests.terminal import Terminal, as_screen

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


def run_case(case: Case, program: str, story: str, flag: str, verdicts: dict) -> list:
    answer = flag if case.verdict == "right" else WRONG_ANSWER
    expected = as_screen(story + answer + "\n" + verdicts[case.verdict])
    terminal = Terminal([program], locale=case.locale, encoding=case.encoding)
    try:
        terminal.read_until(lambda shown: shown == as_screen(story), "prompt")
        terminal.type(answer.encode("ascii") + b"\r")
        status = terminal.finish()
    except TimeoutError as error:
        return [str(error)]
    finally:
        terminal.stop()
    failures = []
    if status != 0:
        failures.append(f"exit status {status}")
    shown = terminal.shown()
    if shown != expected:
        failures.append("the screen " + first_difference(shown, expected))
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--texts-json", required=True)
    parser.add_argument("--answer", required=True)
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    flag = answer_data.load(args.answer).flag
    texts = texts_data.load(args.texts_json)
    return report((name, run_case(case, args.program, texts.story(), flag, texts.verdicts))
                  for name, case in CASES.items())


if __name__ == "__main__":
    sys.exit(main())

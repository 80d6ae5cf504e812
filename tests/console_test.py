#!/usr/bin/env python3
"""Runs puzzle.exe under Wine on a pseudo-terminal, as a player meets it in a
console window, and checks the screen as pyte renders it: under a UTF-8
locale (so the console's code page is not 936) the story and the prompt must
show as the characters of the source; the verdict follows the typed word.
Alone on its console the program then asks for Enter and waits for it;
started from cmd, or with its input redirected, it ends at once.

    python3 -m tests.console_test --list
    python3 -m tests.console_test --texts-json console/texts.json --answer ANSWER_JSON --program PUZZLE.EXE
        [--case NAME]...

Wine and its prefix come from the environment (WINEPREFIX, WINEDEBUG).
"""

import argparse
import dataclasses
import os
import sys
import time

from check import answer_data
from console import texts_data
from tests.support import first_difference, report
from tests.terminal import Terminal, as_screen

WAIT_PROOF_S = 1.0  # how long a waiting program must stay waiting


@dataclasses.dataclass
class Case:
    verdict: str
    from_cmd: bool = False  # started by cmd, which shares the console
    input_piped: bool = False  # standard input is a pipe, not the console

    @property
    def waits(self) -> bool:
        return not self.from_cmd and not self.input_piped


CASES = {
    "solution_alone": Case("right"),
    "wrong_alone": Case("wrong"),
    "wrong_from_cmd": Case("wrong", from_cmd=True),
    "solution_input_piped": Case("right", input_piped=True),
}


def run_case(case: Case, program: str, story: str, answer: str, verdict: str,
             enter_to_close: str) -> list:
    # What the request for Enter shows, on its own line.
    press_enter = enter_to_close.strip()
    command = ["wine", program]
    if case.from_cmd:
        command = ["wine", "cmd", "/c", "Z:" + os.path.abspath(program).replace("/", "\\")]
    terminal = Terminal(command, case.input_piped)
    story_shown = as_screen(story)
    failures = []
    try:
        shown = terminal.read_until(lambda shown: shown.endswith(story_shown), "prompt")
        if not shown.endswith(story_shown):
            return ["the story " + first_difference(shown, story_shown)]
        if case.input_piped:
            terminal.stdin.write(answer.encode("ascii") + b"\n")
            terminal.close_input()
            expected = as_screen(story + verdict)
        else:
            terminal.type(answer.encode("ascii") + b"\r")
            expected = as_screen(story + answer + "\n" + verdict)
        if case.waits:
            terminal.read_until(lambda shown: press_enter in shown, "request for Enter")
            time.sleep(WAIT_PROOF_S)
            if not terminal.running():
                failures.append("ended without Enter")
            terminal.type(b"\r")
        status = terminal.finish()
        shown = terminal.shown()
    except TimeoutError as error:
        return [str(error), f"the screen ends with {terminal.shown()[-200:]!r}"]
    finally:
        terminal.stop()

    if status != 0:
        failures.append(f"exit status {status}")
    if not shown.startswith(expected):
        failures.append("the screen " + first_difference(shown, expected))
    rest = shown[len(expected):]
    if case.waits and press_enter not in rest:
        failures.append(f"no request for Enter after the verdict: {rest!r}")
    if not case.waits and rest.strip():
        failures.append(f"more after the verdict: {rest!r}")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--texts-json")
    parser.add_argument("--answer")
    parser.add_argument("--program")
    parser.add_argument("--case", choices=sorted(CASES), action="append")
    args = parser.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    flag = answer_data.load(args.answer).flag
    texts = texts_data.load(args.texts_json)

    def results():
        for name in args.case or CASES:
            case = CASES[name]
            answer = flag if case.verdict == "right" else "flag{not_the_answer}"
            yield name, run_case(case, args.program, texts.story(), answer,
                                 texts.verdicts[case.verdict], texts.enter_to_close)
    return report(results())


if __name__ == "__main__":
    sys.exit(main())

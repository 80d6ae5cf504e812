"""Runs puzzle.exe under Wine on a pseudo-terminal, as a player meets it in a
console window, and checks the screen as pyte renders it: under a UTF-8
locale (so the console's code page is not 936) the story and the prompt must
show as the characters of the source; the verdict follows the typed word.
Alone on its console the program then asks for Enter and waits for it;
started from cmd, or with its input redirected, it ends at once.

    python3 -m pytest tests/console_test.py --texts-json console/texts.json --answer ANSWER_JSON
        --program PUZZLE.EXE

Wine and its prefix come from the environment (WINEPREFIX, WINEDEBUG).
"""

import dataclasses
import os
import time

import pytest

from console import texts_data
from tests.support import first_difference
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


@pytest.mark.parametrize("name", CASES)
def test_console(name, program, texts_json, flag):
    case = CASES[name]
    texts = texts_data.load(texts_json)
    story = texts.story()
    answer = flag if case.verdict == "right" else "flag{not_the_answer}"
    verdict = texts.verdicts[case.verdict]
    # What the request for Enter shows, on its own line.
    press_enter = texts.enter_to_close.strip()
    command = ["wine", program]
    if case.from_cmd:
        command = ["wine", "cmd", "/c", "Z:" + os.path.abspath(program).replace("/", "\\")]
    terminal = Terminal(command, case.input_piped)
    story_shown = as_screen(story)
    try:
        shown = terminal.read_until(lambda shown: shown.endswith(story_shown), "prompt")
        assert shown.endswith(story_shown), "the story " + \
            first_difference(shown, story_shown) + " " + terminal.state()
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
            assert terminal.running(), "ended without Enter"
            terminal.type(b"\r")
        status = terminal.finish()
        shown = terminal.shown()
    except TimeoutError as error:
        pytest.fail(f"{error}; the screen ends with {terminal.shown()[-200:]!r}")
    finally:
        terminal.stop()

    assert status == 0
    assert shown.startswith(expected), "the screen " + first_difference(shown, expected)
    rest = shown[len(expected):]
    if case.waits:
        assert press_enter in rest, "no request for Enter after the verdict"
    else:
        assert not rest.strip(), "more after the verdict"

"""Runs the POSIX program on a pseudo-terminal, as a player meets it, and
checks the screen as pyte renders it: under a UTF-8 locale the story and the
prompt show as the characters of texts.json; under a locale whose character
set has no Chinese (C), the conversion fails and the GBK bytes arrive as they
are (read here as GBK). The typed answer is echoed and the verdict follows.

    python3 -m pytest tests/terminal_test.py --texts-json console/texts.json --answer ANSWER_JSON
        --program PUZZLE
"""

from typing import NamedTuple

import pytest

from console import texts_data
from tests.support import first_difference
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


@pytest.mark.parametrize("name", CASES)
def test_screen(name, program, texts_json, flag):
    case = CASES[name]
    texts = texts_data.load(texts_json)
    story = texts.story()
    answer = flag if case.verdict == "right" else WRONG_ANSWER
    expected = as_screen(story + answer + "\n" + texts.verdicts[case.verdict])
    terminal = Terminal([program], locale=case.locale, encoding=case.encoding)
    try:
        terminal.read_until(lambda shown: shown == as_screen(story), "prompt")
        terminal.type(answer.encode("ascii") + b"\r")
        status = terminal.finish()
    finally:
        terminal.stop()
    assert status == 0
    shown = terminal.shown()
    assert shown == expected, "the screen " + first_difference(shown, expected)

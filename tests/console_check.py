#!/usr/bin/env python3
"""Runs puzzle.exe under Wine on a pseudo-terminal, as a player meets it in a
console window, and checks the screen: under a UTF-8 locale (so the console's
code page is not 936) the story and the prompt must show as the characters of
the source; the verdict follows the typed word. Alone on its console the
program then asks for Enter and waits for it; started from cmd, or with its
input redirected, it ends at once.

    console_check.py --list
    console_check.py --texts-json console/texts.json --flag-file F --program PUZZLE.EXE [--case NAME]...

Wine and its prefix come from the environment (WINEPREFIX, WINEDEBUG).
"""

import argparse
import dataclasses
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import sys
import termios
import time

from narrative_check import source_text

STEP_TIMEOUT_S = 60
QUIET_S = 0.5  # Wine's console takes the terminal's input only once the program reads
WAIT_PROOF_S = 1.0  # how long a waiting program must stay waiting
SETTLED_S = 5.0  # output quiet this long will not change any more
# Wide enough that the console never wraps a paragraph.
ROWS, COLUMNS = 50, 1000
ESCAPE = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07]*\x07|\x1b[()][0-9A-Za-z]|\x1b[=>]")
PRESS_ENTER = "Press Enter"
VERDICTS = {"right": "Right,but where is my Imouto?\n", "wrong": "Wrong"}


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


def screen_text(raw: bytes) -> str:
    """What the terminal shows, as text: escape sequences gone, line ends as \\n."""
    text = ESCAPE.sub("", raw.decode("utf-8", errors="replace"))
    return text.replace("\r\r\n", "\n").replace("\r\n", "\n").replace("\r", "")


class Terminal:
    def __init__(self, command: list, input_piped: bool = False, locale: str = "C.UTF-8"):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        environment = dict(os.environ, LANG=locale, LC_ALL=locale)
        self.process = subprocess.Popen(
            command, stdin=subprocess.PIPE if input_piped else slave, stdout=slave, stderr=slave,
            env=environment, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(1, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.raw = b""
        self.closed = False

    def read_until(self, ready, what: str) -> str:
        """Reads until ready(screen) holds and output has been quiet a moment,
        output has settled without it, or the terminal closes; a step that
        takes too long fails the case."""
        deadline = time.monotonic() + STEP_TIMEOUT_S
        quiet_since = time.monotonic()
        while not self.closed:
            now = time.monotonic()
            if ready(screen_text(self.raw)) and now - quiet_since >= QUIET_S:
                break
            if self.raw and now - quiet_since >= SETTLED_S:
                break
            if now > deadline:
                raise TimeoutError(f"no {what} within {STEP_TIMEOUT_S} s")
            if select.select([self.master], [], [], 0.1)[0]:
                try:
                    data = os.read(self.master, 65536)
                except OSError:  # every writer is gone
                    data = b""
                self.closed = not data
                self.raw += data
                quiet_since = time.monotonic()
        return screen_text(self.raw)

    def type(self, keys: bytes) -> None:
        os.write(self.master, keys)

    def finish(self) -> int:
        """Reads until the terminal closes (Wine's console may still be
        writing after the program ended) and gives the exit status."""
        self.read_until(lambda _: False, "end of output")
        return self.process.wait(timeout=STEP_TIMEOUT_S)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        os.close(self.master)


def difference(screen: str, expected: str) -> str:
    at = next(i for i, (a, b) in enumerate(zip(screen + "\0", expected + "\0")) if a != b)
    return f"screen differs at character {at}: {screen[at:at + 40]!r}, expected " \
           f"{expected[at:at + 40]!r}"


def run_case(case: Case, program: str, story: str, answer: str) -> list:
    command = ["wine", program]
    if case.from_cmd:
        command = ["wine", "cmd", "/c", "Z:" + os.path.abspath(program).replace("/", "\\")]
    terminal = Terminal(command, case.input_piped)
    failures = []
    try:
        screen = terminal.read_until(lambda screen: screen.endswith(story), "prompt")
        if not screen.endswith(story):
            return [difference(screen, story)]
        if case.input_piped:
            terminal.process.stdin.write(answer.encode("ascii") + b"\n")
            terminal.process.stdin.close()
            expected = story + VERDICTS[case.verdict]
        else:
            terminal.type(answer.encode("ascii") + b"\r")
            expected = story + answer + "\n" + VERDICTS[case.verdict]
        if case.waits:
            screen = terminal.read_until(lambda s: PRESS_ENTER in s, "request for Enter")
            time.sleep(WAIT_PROOF_S)
            if terminal.process.poll() is not None:
                failures.append(f"ended (status {terminal.process.returncode}) without Enter")
            terminal.type(b"\r")
        status = terminal.finish()
        screen = screen_text(terminal.raw)
    except TimeoutError as error:
        return [str(error), f"screen ends with {screen_text(terminal.raw)[-200:]!r}"]
    finally:
        terminal.stop()

    if status != 0:
        failures.append(f"exit status {status}")
    if not screen.startswith(expected):
        failures.append(difference(screen, expected))
    rest = screen[len(expected):]
    if case.waits and PRESS_ENTER not in rest:
        failures.append(f"no request for Enter after the verdict: {rest!r}")
    if not case.waits and rest.strip():
        failures.append(f"more after the verdict: {rest!r}")
    return failures


def report(results) -> int:
    """Prints each case's failures, or that it passed; gives the exit status."""
    failed = 0
    for name, failures in results:
        for failure in failures:
            print(f"{name}: {failure}", file=sys.stderr)
        if not failures:
            print(f"{name}: ok")
        failed += bool(failures)
    return 1 if failed else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--texts-json")
    parser.add_argument("--flag-file")
    parser.add_argument("--program")
    parser.add_argument("--case", choices=sorted(CASES), action="append")
    args = parser.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    with open(args.flag_file, encoding="ascii") as f:
        flag = f.read().strip()
    story = source_text(args.texts_json)

    def results():
        for name in args.case or CASES:
            case = CASES[name]
            answer = flag if case.verdict == "right" else "flag{not_the_answer}"
            yield name, run_case(case, args.program, story, answer)
    return report(results())


if __name__ == "__main__":
    sys.exit(main())

"""What the Python tests share: the puzzle's data as the build and the
tools read it, a pseudo-terminal whose screen is rendered as a person sees
it, and reporting results."""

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

import pyte

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "check"), os.path.join(ROOT, "console"),
                os.path.join(ROOT, "tools")]

import answer_data  # noqa: E402  (found through the path above)
import texts_data  # noqa: E402

load_answer = answer_data.load
load_texts = texts_data.load

STEP_TIMEOUT_S = 60
QUIET_S = 0.5  # Wine's console takes the terminal's input only once the program reads
SETTLED_S = 5.0  # output quiet this long will not change any more
# Wide enough that no paragraph wraps; tall enough to keep the whole story.
ROWS, COLUMNS = 200, 1000


def length_limits(reflag: list) -> tuple:
    """The shortest and the longest solution that reflag allows, as its help
    says (the longest follows from the program's answer buffer)."""
    text = subprocess.run(reflag + ["--help"], stdout=subprocess.PIPE, check=True,
                          timeout=STEP_TIMEOUT_S).stdout.decode("ascii")
    found = re.search(r"Solutions from (\d+) to (\d+) characters", text)
    return int(found.group(1)), int(found.group(2))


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


def first_difference(text: str, expected: str) -> str:
    at = next(i for i, (a, b) in enumerate(zip(text + "\0", expected + "\0")) if a != b)
    return f"differs at character {at}: {text[at:at + 40]!r}, expected {expected[at:at + 40]!r}"


class Terminal:
    """A program on a pseudo-terminal, its output rendered by pyte as a
    terminal shows it."""

    def __init__(self, command: list, input_piped: bool = False, locale: str = "C.UTF-8",
                 encoding: str = "utf-8"):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        environment = dict(os.environ, LANG=locale, LC_ALL=locale)
        self.process = subprocess.Popen(
            command, stdin=subprocess.PIPE if input_piped else slave, stdout=slave, stderr=slave,
            env=environment, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(1, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.encoding = encoding
        self.raw = b""
        self.closed = False

    def shown(self) -> str:
        """The screen's text: lines without their trailing blanks, joined
        with line feeds, and the empty lines below the last one dropped."""
        screen = pyte.Screen(COLUMNS, ROWS)
        pyte.Stream(screen).feed(self.raw.decode(self.encoding, errors="replace"))
        lines = [line.rstrip() for line in screen.display]
        while lines and not lines[-1]:
            lines.pop()
        return "\n".join(lines)

    def read_until(self, ready, what: str) -> str:
        """Reads until ready(screen) holds and output has been quiet a moment,
        output has settled without it, or the terminal closes; a step that
        takes too long fails the case."""
        deadline = time.monotonic() + STEP_TIMEOUT_S
        quiet_since = time.monotonic()
        while not self.closed:
            now = time.monotonic()
            if ready(self.shown()) and now - quiet_since >= QUIET_S:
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
        return self.shown()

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


def as_screen(text: str) -> str:
    """How a text shows on the screen: each line without trailing blanks."""
    return "\n".join(line.rstrip() for line in text.split("\n")).rstrip("\n")

"""A program on a pseudo-terminal, its screen rendered by pyte as a person
sees it."""

import errno
import os
import select
import shutil
import tempfile
import time

from scripts.modules import need

pyte, pexpect = need("pyte", "pexpect")

STEP_TIMEOUT_S = 60
QUIET_S = 0.5  # Wine's console takes the terminal's input only once the program reads
SETTLED_S = 5.0  # output quiet this long will not change any more
# Wide enough that no paragraph wraps; tall enough to keep the whole story.
ROWS, COLUMNS = 200, 1000


class Terminal:
    """A program on a pseudo-terminal (pexpect), its output rendered by pyte
    as a terminal shows it. With input_piped, standard input is a pipe and
    only the output goes to the terminal."""

    def __init__(self, command: list, input_piped: bool = False, locale: str = "C.UTF-8",
                 encoding: str = "utf-8"):
        environment = dict(os.environ, LANG=locale, LC_ALL=locale)
        self.stdin = None
        self._folder = None
        if input_piped:
            # A named pipe, held open for reading and writing here, so that
            # neither end waits for the other to open.
            self._folder = tempfile.mkdtemp()
            fifo = os.path.join(self._folder, "stdin")
            os.mkfifo(fifo)
            self.stdin = os.fdopen(os.open(fifo, os.O_RDWR), "wb", buffering=0)
            command = ["sh", "-c", 'exec "$@" < "$0"', fifo] + command
        self.child = pexpect.spawn(command[0], command[1:], env=environment,
                                   dimensions=(ROWS, COLUMNS))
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
            read = self._read()
            if read:
                self.raw += read
                quiet_since = time.monotonic()
        return self.shown()

    def _read(self) -> bytes:
        """What the terminal has written within a moment. The terminal is
        closed once no process holds it (the read fails), not when the
        program started here has ended: under Wine a console process of its
        own may hold the terminal and write after it (pexpect's own read
        stops at the program's end whenever nothing is waiting that very
        moment)."""
        if not select.select([self.child.child_fd], [], [], 0.1)[0]:
            return b""
        try:
            read = os.read(self.child.child_fd, 65536)
        except OSError as error:  # EIO: every writer is gone
            if error.errno != errno.EIO:
                raise
            read = b""
        self.closed = not read
        return read

    def state(self) -> str:
        """Whether the terminal is open and the program runs, for a failure's
        message."""
        alive = self.child.isalive()
        ended = "runs" if alive else f"ended with status {self.child.exitstatus}, signal " \
            f"{self.child.signalstatus}"
        return f"(the terminal is {'closed' if self.closed else 'open'}, the program {ended})"

    def type(self, keys: bytes) -> None:
        self.child.send(keys)

    def close_input(self) -> None:
        self.stdin.close()

    def running(self) -> bool:
        return self.child.isalive()

    def finish(self) -> int:
        """Reads until the terminal closes (Wine's console may still be
        writing after the program ended) and gives the exit status."""
        self.read_until(lambda _: False, "end of output")
        self.child.close()
        return self.child.exitstatus if self.child.exitstatus is not None \
            else 128 + self.child.signalstatus

    def stop(self) -> None:
        self.child.close(force=True)
        if self.stdin and not self.stdin.closed:
            self.stdin.close()
        if self._folder:
            shutil.rmtree(self._folder, ignore_errors=True)


def as_screen(text: str) -> str:
    """How a text shows on the screen: each line without trailing blanks."""
    return "\n".join(line.rstrip() for line in text.split("\n")).rstrip("\n")

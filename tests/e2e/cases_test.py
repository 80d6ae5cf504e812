"""End-to-end table: runs the built puzzle with real standard input and
compares the exact bytes it writes and its exit status.

    python3 -m pytest tests/e2e/cases_test.py --platform posix|windows --answer ANSWER_JSON
        --texts-json TEXTS_JSON --texts TEXTS_FILE --program PUZZLE [--run-with EMULATOR]...

The expected output is the narrative and prompt (TEXTS_FILE, as print_texts
wrote them through the same C runtime) followed by the verdict from
texts.json. On Windows, text mode turns every line feed written into CR LF,
and on reading folds CR LF and ends the input at Ctrl+Z (0x1A).

Every answer comes from the answer file. The near-answers forged from the
check's data (a zero stored early, a tail that stores one) reach guards of
the check alone, not the reader or the driver: they are the unit tests' rows.
"""

import dataclasses
import os
import random
import subprocess
import threading
from typing import Callable, Optional

import pytest

from check import answer_data
from console import texts_data

RIGHT = "right"
WRONG = "wrong"
NO_OUTPUT = "none"  # standard output is unusable; only the exit status counts

CHUNK = 1 << 20
# Bound on the peak memory of one run: the program never holds more than one
# short word, whatever it is fed. The figure (from wait4) also counts the
# harness pages of the fork before exec, some 16 MiB; buffering an endless
# word would still stand out.
MAX_RSS_KIB = 64 * 1024
TIMEOUT_S = 120
CTRL_Z = b"\x1a"

SIBLING_GBK = "妹妹".encode("gbk")


@dataclasses.dataclass
class Answers:
    flag: bytes


@dataclasses.dataclass
class Case:
    verdict: str
    stdin: Callable[[Answers], bytes] = lambda a: b""
    # A generator of input chunks, for input too big to hold in memory.
    stream: Optional[Callable[[Answers], object]] = None
    args: tuple = ()
    stdin_mode: str = "pipe"  # pipe | closed
    stdout_mode: str = "pipe"  # pipe | closed | full | broken
    interactive: bool = False  # read the prompt before answering
    windows_verdict: Optional[str] = None  # where Windows text mode reads otherwise


def endless_word(_answers):
    while True:
        yield b"B" * CHUNK


def random_bytes(_answers):
    rng = random.Random(20261214)
    return bytes(rng.randrange(256) for _ in range(4096))


CASES = {
    "solution": Case(RIGHT, lambda a: a.flag + b"\n"),
    "wrong_word": Case(WRONG, lambda a: b"flag{not_the_answer}\n"),
    # An empty answer compares no byte at all.
    "empty_input": Case(WRONG),
    "blanks_only": Case(WRONG, lambda a: b"  \n\t \r\n\v\f"),
    "first_word_judged": Case(WRONG, lambda a: b"  \n\tabc def\n"),
    "solution_as_first_word": Case(RIGHT, lambda a: b"  \n\t" + a.flag + b" def\n"),
    "solution_as_second_word": Case(WRONG, lambda a: b"abc " + a.flag + b"\n"),
    "solution_cut": Case(WRONG, lambda a: a.flag[:-1] + b"\n"),
    # The length rule, and the cut-short rule where the solution fills the buffer.
    "solution_then_more": Case(WRONG, lambda a: a.flag + b"x\n"),
    # The zero-byte rule, as the reader and the driver hand it on: the check
    # sees the solution, the reader stored more. (The unit rows catch a rule
    # gone; these, a driver that hands on the measured length, not the stored.)
    "solution_then_zero": Case(WRONG, lambda a: a.flag + b"\0\n"),
    "solution_then_zero_and_tail": Case(WRONG, lambda a: a.flag + b"\0tail\n"),
    "over_long_word": Case(WRONG, lambda a: b"A" * 1000 + b"\n"),
    "zero_bytes_only": Case(WRONG, lambda a: b"\0" * 100),
    "high_bytes": Case(WRONG, lambda a: SIBLING_GBK * 4 + b"\n"),
    "arguments_ignored": Case(RIGHT, lambda a: a.flag + b"\n", args=("--flag", "x")),
    "crlf_line_end": Case(RIGHT, lambda a: a.flag + b"\r\n"),
    "lone_cr": Case(RIGHT, lambda a: a.flag + b"\rmore"),
    "ends_mid_word": Case(RIGHT, lambda a: a.flag),
    # Ctrl+Z ends the input in Windows text mode: the word before it is judged
    # like any other. Elsewhere it is one more byte of the word.
    "ctrl_z_ends_input": Case(WRONG, lambda a: a.flag + CTRL_Z + b"tail\n",
                              windows_verdict=RIGHT),
    "ctrl_z_cuts_word": Case(WRONG, lambda a: a.flag[:4] + CTRL_Z + a.flag[4:] + b"\n"),
    "random_bytes": Case(WRONG, random_bytes),
    "endless_word": Case(WRONG, stream=endless_word),
    "stdin_closed": Case(WRONG, stdin_mode="closed"),
    "stdout_closed": Case(NO_OUTPUT, lambda a: a.flag + b"\n", stdout_mode="closed"),
    "stdout_full": Case(NO_OUTPUT, lambda a: a.flag + b"\n", stdout_mode="full"),
    "stdout_broken_pipe": Case(NO_OUTPUT, lambda a: a.flag + b"\n", stdout_mode="broken"),
    "prompt_before_answer": Case(RIGHT, lambda a: a.flag + b"\n", interactive=True),
}


def feed(pipe, chunks):
    """Writes until the input ends or the program stops reading."""
    try:
        for chunk in chunks:
            pipe.write(chunk)
        pipe.close()
    except OSError:  # the program stopped reading: a broken pipe
        pass


def read_exactly(pipe, size: int) -> bytes:
    data = b""
    while len(data) < size:
        part = os.read(pipe.fileno(), size - len(data))
        if not part:
            break
        data += part
    return data


def run(case: Case, command: list, chunks, prefix: bytes, windows: bool):
    """Runs one case; gives (stdout bytes, exit status, peak memory in KiB)."""
    stdin = subprocess.DEVNULL if case.stdin_mode == "closed" else subprocess.PIPE
    stdout_target = subprocess.PIPE
    keep_open = []
    if case.stdout_mode == "full":
        stdout_target = open("/dev/full", "wb")
        keep_open.append(stdout_target)
    elif case.stdout_mode == "broken":
        read_end, write_end = os.pipe()
        os.close(read_end)
        stdout_target = write_end
    elif case.stdout_mode == "closed":
        stdout_target = subprocess.DEVNULL

    def close_standard_streams():
        # A really closed descriptor, not /dev/null: the program must cope.
        if case.stdin_mode == "closed":
            os.close(0)
        if case.stdout_mode == "closed":
            os.close(1)

    process = subprocess.Popen(command + list(case.args), stdin=stdin, stdout=stdout_target,
                               stderr=subprocess.DEVNULL,
                               preexec_fn=None if windows else close_standard_streams)
    if case.stdout_mode == "broken":
        os.close(stdout_target)
    for f in keep_open:
        f.close()
    # Whatever happens, a run ends: a hang is a failure, not a stuck suite.
    timer = threading.Timer(TIMEOUT_S, process.kill)
    timer.start()

    output = b""
    if case.interactive:
        # Standard output is a pipe, which the C library buffers fully: the
        # prompt arrives only if the program flushes it before it reads.
        output = read_exactly(process.stdout, len(prefix))
        if output != prefix:
            process.kill()
    if process.stdin:
        writer = threading.Thread(target=feed, args=(process.stdin, chunks), daemon=True)
        writer.start()
    if process.stdout:
        output += process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    timer.cancel()
    process.returncode = os.waitstatus_to_exitcode(status)
    return output, process.returncode, usage.ru_maxrss


@pytest.mark.parametrize("name", CASES)
def test_case(name, platform, answer, texts_json, texts, program, run_with):
    case = CASES[name]
    windows = platform == "windows"
    verdict = case.windows_verdict if windows and case.windows_verdict else case.verdict
    flag = answer_data.load(answer).flag.encode("ascii")
    verdicts = texts_data.load(texts_json).verdicts
    with open(texts, "rb") as f:
        prefix = f.read()
    answers = Answers(flag)
    chunks = case.stream(answers) if case.stream else [case.stdin(answers)]

    output, status, peak_kib = run(case, run_with + [program], chunks, prefix, windows)
    assert status == 0
    if verdict != NO_OUTPUT:
        written = verdicts[verdict].encode("ascii")
        expected = prefix + (written.replace(b"\n", b"\r\n") if windows else written)
        assert output[-60:] == expected[-60:], "the output's tail"
        assert (len(output), output) == (len(expected), expected)
    if not windows:
        assert peak_kib <= MAX_RSS_KIB, "peak memory in KiB"

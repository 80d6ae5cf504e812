"""What the tests of the tools' refusals share: a refusal is one line on
stderr that names the fault (and the file, where one is involved), a non-zero
exit status and no traceback."""

import concurrent.futures
import os
import subprocess
from typing import Callable, NamedTuple

from check import answer_data

TIMEOUT_S = 60
# A sound choice other than the puzzle's own, and where a re-flag writes it.
A_FLAG = "ctf{a_flag_of_another_length}"
SAFE = str(answer_data.SMALLEST_SAFE_MODULUS)
LIVE = answer_data.LIVE_FILE


class Refusal(NamedTuple):
    name: str
    # Given the work folder, prepares the input and gives the command's
    # arguments after the tool, and the file the message must name.
    prepare: Callable[[str], tuple]
    message: str  # what the one line must say


def run(command: list) -> subprocess.CompletedProcess:
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=TIMEOUT_S, check=False)


def one_line_failures(result: subprocess.CompletedProcess, message: str = "",
                      named_file: str = "") -> list:
    """What is wrong with a refusal: a zero exit status, other than one line
    on stderr, a traceback, a line without the message or the file."""
    errors = result.stderr.decode("utf-8", "replace")
    lines = errors.splitlines()
    failures = []
    if result.returncode == 0:
        failures.append("exit status 0")
    if len(lines) != 1 or "Traceback" in errors:
        failures.append(f"{len(lines)} lines on stderr")
    if message not in errors or (named_file and named_file not in errors):
        failures.append(f"the message lacks {message!r} or {named_file!r}")
    return [f"{failure}: {errors!r}" for failure in failures]


def refusal_failures(tool: list, refusal: Refusal, work: str) -> list:
    folder = os.path.join(work, refusal.name)
    os.makedirs(folder, exist_ok=True)
    arguments, named_file = refusal.prepare(folder)
    return [f"{refusal.name}: {failure}" for failure in
            one_line_failures(run(tool + arguments), refusal.message, named_file)]


def write(path: str, data: bytes) -> str:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def refusals_failures(tables: list, work: str) -> list:
    """What is wrong with each refusal of every (tool, refusals) table, run a
    few at a time: each is a process of its own, in a folder of its own."""
    cases = [(tool, refusal) for tool, refusals in tables for refusal in refusals]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as executor:
        found = executor.map(lambda case: refusal_failures(case[0], case[1], work), cases)
    return [failure for failures in found for failure in failures]

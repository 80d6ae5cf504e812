"""The hand-out as players get it: the archive's name and entries, the
player's note, the archive itself (the same bytes whenever it is made), and
running its program under Wine as a player on Linux does. Standard library
only: the build reads the names from here too.
"""

import io
import os
import shutil
import subprocess
import tempfile
import zipfile

from console import texts_data
from ctfd.puzzle_pool.rules import flag_form

ARCHIVE = "puzzle-handout.zip"
PROGRAM = "puzzle.exe"
NOTE = "README.txt"
CHALLENGE = "challenge.yml"
# Wine shows the story as characters only in a UTF-8 locale.
WINE_ENVIRONMENT = {"LANG": "C.UTF-8"}
WINE_COMMAND = " ".join(f"{k}={v}" for k, v in WINE_ENVIRONMENT.items()) + f" wine {PROGRAM}"
WINE_TIMEOUT_S = 120

FIXED_TIME = (1980, 1, 1, 0, 0, 0)  # the earliest time a zip entry can hold
UNIX = 3  # the zip "made by" system whose attributes unzip applies
FILE_MODE = 0o100644  # a regular file, readable by all

PLAYER_NOTE = """\
{program} - a console puzzle for 64-bit Windows

On Windows: start {program} (double-click it, or run it from cmd or
PowerShell). Read the story, type the flag and press Enter. The program
answers once; started with a window of its own, it waits for Enter before
the window closes. The story is in Simplified Chinese: the program gives the
console the characters themselves, whatever its code page, and a console
font with Chinese characters shows them (Windows Terminal has one).

On Linux or macOS: run it with Wine in a UTF-8 locale, so that the story
shows as Chinese characters:

    {wine_command}

Under Wine in a terminal the program takes the terminal for a console of its
own, so after the verdict it asks for Enter once more before it exits.

The flag has the form {form}.

Redirected to a file or a pipe, the story is written as GBK bytes (code
page 936): read such a file as GBK.

故事是简体中文。输入 flag 后按回车。flag 的格式为 {form}。
"""


def player_note(flag: str) -> str:
    return PLAYER_NOTE.format(program=PROGRAM, wine_command=WINE_COMMAND, form=flag_form(flag))


def _add_entry(archive: zipfile.ZipFile, name: str, data: bytes) -> None:
    entry = zipfile.ZipInfo(name, date_time=FIXED_TIME)
    entry.compress_type = zipfile.ZIP_DEFLATED
    entry.create_system = UNIX
    entry.external_attr = FILE_MODE << 16
    archive.writestr(entry, data, compresslevel=9)


def archive_bytes(program: bytes, flag: str) -> bytes:
    """The archive: the program as built, and the note with Windows line ends."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        _add_entry(archive, PROGRAM, program)
        _add_entry(archive, NOTE, player_note(flag).replace("\n", "\r\n").encode("utf-8"))
    return buffer.getvalue()


def holds_answer(program: bytes, answer) -> bool:
    """The check's key and cipher lie in the program as the build stores
    them, each followed by its zero byte."""
    return answer.key + b"\0" in program and answer.cipher + b"\0" in program


def wine_available() -> bool:
    return shutil.which("wine") is not None


def verdict_under_wine(image: bytes, typed: str) -> str:
    """Runs the program under Wine with `typed` and Enter as its input, and
    gives its verdict: "right", "wrong", or why there is none."""
    environment = dict(os.environ, **WINE_ENVIRONMENT)
    environment.setdefault("WINEDEBUG", "-all")
    verdicts = texts_data.load(texts_data.DEFAULT_FILE).verdicts
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, PROGRAM)
        with open(path, "wb") as f:
            f.write(image)
        try:
            result = subprocess.run(["wine", path], input=typed.encode("ascii") + b"\n",
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=environment, timeout=WINE_TIMEOUT_S, check=False)
        except subprocess.TimeoutExpired:
            return f"no verdict within {WINE_TIMEOUT_S} s"
    # Text mode writes CR LF; the wrong verdict has no line end at all.
    output = result.stdout.replace(b"\r\n", b"\n").decode("latin-1")
    for name, verdict in verdicts.items():
        if output.endswith(verdict):
            return name if result.returncode == 0 else \
                f"{name}, but exit status {result.returncode}"
    # Wine says why it could not run the program on its standard error.
    said = result.stderr.decode("utf-8", "replace").strip().splitlines()[-1:]
    return (f"no verdict (exit status {result.returncode}, output ends {output[-40:]!r}"
            + (f", Wine said {said[0][-200:]!r}" if said else "") + ")")

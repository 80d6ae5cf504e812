#!/usr/bin/env python3
"""Makes what the puzzle is handed out as: puzzle-handout.zip (puzzle.exe
exactly as built and tested, and a short note for players) and, beside it,
challenge.yml for CTFd's ctfcli: the organiser's challenge file with `flags`
and `files` filled in, the flag taken from the answer the source tree has
chosen (secret/answer.json where it exists, else check/answer.json).

Before writing anything it solves the program it is about to zip, as a player
would, and refuses it unless the flag found is the flag in the flag file: a
program built before a re-flag never ships.
On a refusal it leaves neither file behind, not even one from an earlier run.

The archive's timestamps and attributes are fixed and the program is linked
without a timestamp, so the same sources always give the same archive,
whenever and wherever it is made; its SHA-256 is printed.

    make_handout.py --exe puzzle.exe --root SOURCE_DIR --challenge tools/challenge.yml --out DIR
"""

import argparse
import hashlib
import io
import os
import sys
import tempfile
import zipfile

import pefile
import yaml

from solve_handout import BadInput, answer_data, solve_program

ARCHIVE = "puzzle-handout.zip"
CHALLENGE = "challenge.yml"
FIXED_TIME = (1980, 1, 1, 0, 0, 0)  # the earliest time a zip entry can hold
UNIX = 3  # the zip "made by" system whose attributes unzip applies
FILE_MODE = 0o100644  # a regular file, readable by all
# The fields ctfcli needs; the build adds flags and files. The hand-out test
# reads them from here.
REQUIRED_FIELDS = ("name", "author", "category", "description", "attribution", "value", "type")

PLAYER_NOTE = """\
puzzle.exe - a console puzzle for 64-bit Windows

On Windows: start puzzle.exe (double-click it, or run it from cmd or
PowerShell). Read the story, type the flag and press Enter. The program
answers once; started with a window of its own, it waits for Enter before
the window closes. The story is in Simplified Chinese: the program gives the
console the characters themselves, whatever its code page, and a console
font with Chinese characters shows them (Windows Terminal has one).

On Linux or macOS: run it with Wine in a UTF-8 locale, so that the story
shows as Chinese characters:

    LANG=C.UTF-8 wine puzzle.exe

Under Wine in a terminal the program takes the terminal for a console of its
own, so after the verdict it asks for Enter once more before it exits.

The flag has the form {form}.

Redirected to a file or a pipe, the story is written as GBK bytes (code
page 936): read such a file as GBK.

故事是简体中文。输入 flag 后按回车。flag 的格式为 {form}。
"""


class ChallengeDumper(yaml.SafeDumper):
    """Writes a text of several lines as a block, as an organiser writes it."""


ChallengeDumper.add_representer(
    str, lambda dumper, text: dumper.represent_scalar("tag:yaml.org,2002:str", text,
                                                      style="|" if "\n" in text else None))


class Refused(Exception):
    """Why the hand-out is not made: one line that names the file."""


def read_input(path: str, what: str, missing: str = "no such file") -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        raise Refused(f"{path}: {missing}") from None
    except IsADirectoryError:
        raise Refused(f"{path}: a folder, not {what}") from None
    except OSError as error:
        raise Refused(f"{path}: cannot be read ({error.strerror})") from None


def read_flag(path: str) -> str:
    try:
        flag = answer_data.load(path).flag
    except answer_data.BadAnswer as error:
        raise Refused(str(error)) from None
    print(answer_data.describe(path))
    return flag


def check_program(path: str, program: bytes, flag: str, answer_path: str) -> None:
    """The program accepts the flag, holds it nowhere in plain, and carries
    no link time."""
    try:
        solved = solve_program(program).flag
        timestamp = pefile.PE(data=program, fast_load=True).FILE_HEADER.TimeDateStamp
    except BadInput as error:
        raise Refused(f"{path}: {error}") from None
    if solved != flag:
        raise Refused(f"{path}: accepts another flag than the one in {answer_path} (built "
                      "before a re-flag?); rebuild it and run the tests")
    if flag.encode("ascii") in program:
        raise Refused(f"{path}: holds the flag in plain; refusing to hand it out")
    if timestamp != 0:
        raise Refused(f"{path}: carries a link time; the hand-out would differ from build to build")


def flag_form(flag: str) -> str:
    """What players may be told of the flag: its wrapper, as in flag{...}."""
    opening = flag.find("{")
    if opening > 0 and flag.endswith("}"):
        return flag[:opening + 1] + "...}"
    return f"a word of {len(flag)} characters"


def add_entry(archive: zipfile.ZipFile, name: str, data: bytes) -> None:
    entry = zipfile.ZipInfo(name, date_time=FIXED_TIME)
    entry.compress_type = zipfile.ZIP_DEFLATED
    entry.create_system = UNIX
    entry.external_attr = FILE_MODE << 16
    archive.writestr(entry, data, compresslevel=9)


def archive_bytes(program: bytes, flag: str) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        add_entry(archive, "puzzle.exe", program)
        note = PLAYER_NOTE.replace("{form}", flag_form(flag)).replace("\n", "\r\n")
        add_entry(archive, "README.txt", note.encode("utf-8"))
    return buffer.getvalue()


def challenge_text(path: str, flag: str) -> bytes:
    """The organiser's challenge with the flag and the archive filled in."""
    try:
        challenge = yaml.safe_load(read_input(path, "the challenge file").decode("utf-8"))
    except UnicodeDecodeError:
        raise Refused(f"{path}: not UTF-8") from None
    except yaml.YAMLError as error:
        where = getattr(error, "problem_mark", None)
        line = f"line {where.line + 1}: " if where else ""
        raise Refused(f"{path}: {line}not valid YAML") from None
    if not isinstance(challenge, dict):
        raise Refused(f"{path}: not a mapping of challenge fields")
    missing = [field for field in REQUIRED_FIELDS if challenge.get(field) in (None, "")]
    if missing:
        raise Refused(f"{path}: lacks {', '.join(missing)}")
    if not isinstance(challenge["value"], int) or isinstance(challenge["value"], bool):
        raise Refused(f"{path}: value is not a whole number")
    challenge["flags"] = [flag]
    challenge["files"] = [ARCHIVE]
    return yaml.dump(challenge, Dumper=ChallengeDumper, allow_unicode=True,
                     sort_keys=False).encode("utf-8")


def remove_outputs(out: str) -> None:
    for name in (ARCHIVE, CHALLENGE):
        try:
            os.remove(os.path.join(out, name))
        except FileNotFoundError:
            pass


def write_all(out: str, files: dict) -> None:
    """Writes every file beside its place, then renames them in: all of them
    or, on a failure, none."""
    temporaries = []
    try:
        os.makedirs(out, exist_ok=True)
        for name, data in files.items():
            handle, temporary = tempfile.mkstemp(dir=out, prefix=f".{name}.")
            temporaries.append((temporary, os.path.join(out, name)))
            with os.fdopen(handle, "wb") as f:
                f.write(data)
            os.chmod(temporary, 0o644)
        for temporary, target in temporaries:
            os.replace(temporary, target)
    except OSError as error:
        for temporary, _ in temporaries:
            if os.path.exists(temporary):
                os.remove(temporary)
        remove_outputs(out)
        raise Refused(f"{error.filename or out}: cannot be written ({error.strerror})") from None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--root", required=True, help="the source tree, whose answer is used")
    parser.add_argument("--challenge", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    try:
        answer_path = answer_data.chosen_file(args.root)
        flag = read_flag(answer_path)
        program = read_input(args.exe, "the program", "no such file; build the program first")
        check_program(args.exe, program, flag, answer_path)
        files = {ARCHIVE: archive_bytes(program, flag),
                 CHALLENGE: challenge_text(args.challenge, flag)}
        write_all(args.out, files)
    except Refused as refusal:
        if os.path.isdir(args.out):
            remove_outputs(args.out)
        print(f"make_handout: {refusal}", file=sys.stderr)
        return 1

    digest = hashlib.sha256(files[ARCHIVE]).hexdigest()
    print(f"{os.path.join(args.out, ARCHIVE)}: sha256 {digest}")
    print(f"{os.path.join(args.out, CHALLENGE)}: written (holds the flag; do not publish it)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

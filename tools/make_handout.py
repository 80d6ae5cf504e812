#!/usr/bin/env python3
"""Makes what the puzzle is handed out as: puzzle-handout.zip (the program
exactly as built and tested, and a short note for players) and, beside it,
challenge.yml for CTFd's ctfcli: the organiser's challenge file with `flags`
and `files` filled in, the flag taken from the answer the source tree has
chosen (secret/answer.json where it exists, else check/answer.json).

Before writing anything it refuses a program that does not hold the chosen
answer's key and cipher (one built before a re-flag), one that holds the flag
in plain, and one that carries a link time; where Wine is installed, also one
that does not accept the flag when it is typed in. On a refusal it leaves
neither file behind, not even one from an earlier run. (Solving the archive
as a player would is solve_handout's job.)

The archive's timestamps and attributes are fixed and the program is linked
without a timestamp, so the same sources always give the same archive,
whenever and wherever it is made; its SHA-256 is printed.

    python3 -m tools.make_handout --exe puzzle.exe --root SOURCE_DIR
        --challenge tools/challenge.yml --out DIR
"""

import hashlib
import os
import sys

from check import answer_data
from scripts import cli
from scripts.modules import need
from tools import challenge, handout
from tools.handout import ARCHIVE, CHALLENGE

pefile = need("pefile")


def read_answer(path: str) -> answer_data.Answer:
    answer = answer_data.load(path)
    print(answer_data.describe(path))
    return answer


def check_program(path: str, program: bytes, answer: answer_data.Answer, answer_path: str) -> str:
    """What must hold of any program handed out, whatever its code looks like;
    a line that says whether it was run under Wine, and what it answered."""
    if program[:2] != b"MZ":
        raise cli.Refused(f"{path}: not a Windows program: no MZ header")
    try:
        timestamp = pefile.PE(data=program, fast_load=True).FILE_HEADER.TimeDateStamp
    except pefile.PEFormatError as error:
        raise cli.Refused(f"{path}: truncated or damaged: {error}") from None
    if not handout.holds_answer(program, answer):
        raise cli.Refused(f"{path}: does not hold the key and cipher of {answer_path} (built "
                          "before a re-flag?); rebuild it and run the tests")
    if answer.flag.encode("ascii") in program:
        raise cli.Refused(f"{path}: holds the flag in plain; refusing to hand it out")
    if timestamp != 0:
        raise cli.Refused(f"{path}: carries a link time; the hand-out would differ from build "
                          "to build")
    if handout.wine_available():
        verdict = handout.verdict_under_wine(program, answer.flag)
        if verdict != "right":
            raise cli.Refused(f"{path}: under Wine the flag of {answer_path} gets {verdict}")
        return f"{path}: run under Wine with the flag: verdict {verdict}"
    return f"{path}: not run (no Wine here): only its bytes were checked"


def challenge_text(path: str, flag: str, release: str = challenge.NEWEST_CTFD) -> bytes:
    """The organiser's challenge with the flag and the archive filled in, for
    a CTFd release."""
    fields = challenge.with_flag_form(challenge.for_ctfd(challenge.read(path), release),
                                      handout.flag_form(flag))
    fields["flags"] = [flag]
    fields["files"] = [ARCHIVE]
    return challenge.dump(fields)


def remove_outputs(out: str) -> None:
    for name in (ARCHIVE, CHALLENGE):
        try:
            os.remove(os.path.join(out, name))
        except FileNotFoundError:
            pass


def write_all(out: str, files: dict) -> None:
    try:
        cli.write_all(out, files)
    except OSError as error:
        raise cli.Refused(f"{error.filename or out}: cannot be written "
                          f"({error.strerror})") from None


def main() -> int:
    parser = cli.Parser(__doc__)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--root", required=True, help="the source tree, whose answer is used")
    parser.add_argument("--challenge", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--ctfd", choices=challenge.CTFD_RELEASES, default=challenge.NEWEST_CTFD,
                        help="the CTFd release the challenge file is for")
    args = parser.parse_args()

    try:
        answer_path = answer_data.chosen_file(args.root)
        answer = read_answer(answer_path)
        program = cli.read_bytes(args.exe, "the program", "no such file; build the program first")
        checked = check_program(args.exe, program, answer, answer_path)
        files = {ARCHIVE: handout.archive_bytes(program, answer.flag),
                 CHALLENGE: challenge_text(args.challenge, answer.flag, args.ctfd)}
        write_all(args.out, files)
    except cli.Refused as refusal:
        if os.path.isdir(args.out):
            remove_outputs(args.out)
        print(f"make_handout: {refusal}", file=sys.stderr)
        return 1

    digest = hashlib.sha256(files[ARCHIVE]).hexdigest()
    print(checked)
    print(f"{os.path.join(args.out, ARCHIVE)}: sha256 {digest}")
    print(f"{os.path.join(args.out, CHALLENGE)}: written (holds the flag; do not publish it)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Makes what the puzzle is handed out as: puzzle-handout.zip (puzzle.exe
exactly as built and tested, and a short note for players) and, beside it,
challenge.yml for CTFd's ctfcli, with the flag taken from the one file that
holds it. The archive's timestamps and attributes are fixed and the program
is linked without a timestamp, so the same sources always give the same
archive, whenever and wherever it is made; its SHA-256 is printed.

    make_handout.py --exe puzzle.exe --flag-file secret/flag.txt --out DIR
"""

import argparse
import hashlib
import os
import struct
import sys
import zipfile

import yaml

ARCHIVE = "puzzle-handout.zip"
FIXED_TIME = (1980, 1, 1, 0, 0, 0)  # the earliest time a zip entry can hold

PLAYER_NOTE = (
    "puzzle.exe - a console puzzle for 64-bit Windows\r\n"
    "\r\n"
    "Start puzzle.exe (double-click it, or run it from cmd or PowerShell).\r\n"
    "Read the story, type the flag and press Enter. The program answers once.\r\n"
    "\r\n"
    "The story is in Simplified Chinese and shows on any console. Redirected to\r\n"
    "a file, it is written as GBK bytes: open that file as GBK (code page 936),\r\n"
    "or run chcp 936 before `type` shows it.\r\n"
    "\r\n"
    "故事是简体中文，在任何控制台中都能正常显示。输入 flag 后按回车。\r\n"
)

CHALLENGE = {
    "name": "Where is my Imouto?",
    "author": "the puzzle team",
    "category": "reverse",
    "description": "A console program tells a story about siblings and asks for the flag.",
    "attribution": "Story and program by the puzzle team.",
    "value": 100,
    "type": "standard",
    "state": "visible",
    "version": "0.1",
}


def read_flag(path: str) -> str:
    with open(path, encoding="ascii") as f:
        flag = f.read().strip("\r\n")
    if len(flag) != 34 or not all(0x21 <= ord(c) <= 0x7E for c in flag):
        sys.exit(f"{path} does not hold a 34-character printable flag without blanks")
    return flag


def link_timestamp(program: bytes) -> int:
    pe = struct.unpack_from("<I", program, 0x3C)[0]
    return struct.unpack_from("<I", program, pe + 8)[0]


def add_entry(archive: zipfile.ZipFile, name: str, data: bytes) -> None:
    entry = zipfile.ZipInfo(name, date_time=FIXED_TIME)
    entry.compress_type = zipfile.ZIP_DEFLATED
    entry.create_system = 0
    entry.external_attr = 0
    archive.writestr(entry, data, compresslevel=9)


def challenge_yaml(flag: str) -> str:
    challenge = dict(CHALLENGE, flags=[flag], files=[ARCHIVE])
    return yaml.safe_dump(challenge, allow_unicode=True, sort_keys=False)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--flag-file", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    flag = read_flag(args.flag_file)
    with open(args.exe, "rb") as f:
        program = f.read()
    if flag.encode("ascii") in program:
        sys.exit("the program holds the flag in plain; refusing to hand it out")
    if link_timestamp(program) != 0:
        sys.exit(f"{args.exe} carries a link time; the hand-out would differ from build to build")

    os.makedirs(args.out, exist_ok=True)
    archive_path = os.path.join(args.out, ARCHIVE)
    with zipfile.ZipFile(archive_path, "w") as archive:
        add_entry(archive, "puzzle.exe", program)
        add_entry(archive, "README.txt", PLAYER_NOTE.encode("utf-8"))
    challenge_path = os.path.join(args.out, "challenge.yml")
    with open(challenge_path, "w", encoding="utf-8") as f:
        f.write(challenge_yaml(flag))

    with open(archive_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    print(f"{archive_path}: sha256 {digest}")
    print(f"{challenge_path}: written (holds the flag; do not publish)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

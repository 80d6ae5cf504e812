#!/usr/bin/env python3
"""Makes what the puzzle is handed out as: puzzle-handout.zip (the stripped
puzzle.exe and a short note for players) and, beside it, challenge.yml for
CTFd's ctfcli, with the flag taken from the one file that holds it. The
archive's timestamps and attributes are fixed, so the same program always
gives the same archive; its SHA-256 is printed.

    make_handout.py --exe puzzle.exe --strip STRIP --flag-file secret/flag.txt --out DIR
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

ARCHIVE = "puzzle-handout.zip"
FIXED_TIME = (1980, 1, 1, 0, 0, 0)  # the earliest time a zip entry can hold

PLAYER_NOTE = (
    "puzzle.exe - a console puzzle for 64-bit Windows\r\n"
    "\r\n"
    "The story is written in Simplified Chinese (GBK). Open a console (cmd),\r\n"
    "switch it to code page 936, then start the program:\r\n"
    "\r\n"
    "    chcp 936\r\n"
    "    puzzle.exe\r\n"
    "\r\n"
    "Read the story, type the flag and press Enter. The program answers once.\r\n"
    "\r\n"
    "故事是简体中文（GBK 编码）。请先在命令提示符中输入 chcp 936，再运行 puzzle.exe。\r\n"
)

DESCRIPTION = (
    "A console program tells a story about siblings and asks for the flag.\n"
    "Run it in a console set to code page 936 (chcp 936)."
)


def yaml_string(text: str) -> str:
    """A double-quoted YAML scalar; the flag may hold any printable ASCII."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def read_flag(path: str) -> str:
    with open(path, encoding="ascii") as f:
        flag = f.read().strip("\r\n")
    if len(flag) != 34 or not all(0x20 <= ord(c) <= 0x7E for c in flag):
        sys.exit(f"{path} does not hold a 34-character printable flag")
    return flag


def add_entry(archive: zipfile.ZipFile, name: str, data: bytes) -> None:
    entry = zipfile.ZipInfo(name, date_time=FIXED_TIME)
    entry.compress_type = zipfile.ZIP_DEFLATED
    entry.create_system = 0
    entry.external_attr = 0
    archive.writestr(entry, data, compresslevel=9)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--strip", required=True)
    parser.add_argument("--flag-file", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    flag = read_flag(args.flag_file)
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        program = os.path.join(folder, "puzzle.exe")
        shutil.copyfile(args.exe, program)
        subprocess.run([args.strip, "--strip-all", program], check=True)
        with open(program, "rb") as f:
            program_bytes = f.read()
    if flag.encode("ascii") in program_bytes:
        sys.exit("the program holds the flag in plain; refusing to hand it out")

    archive_path = os.path.join(args.out, ARCHIVE)
    with zipfile.ZipFile(archive_path, "w") as archive:
        add_entry(archive, "puzzle.exe", program_bytes)
        add_entry(archive, "README.txt", PLAYER_NOTE.encode("utf-8"))

    challenge = "\n".join([
        'name: "Where is my Imouto?"',
        'author: "puzzle"',
        "category: reverse",
        "description: |-",
        *("  " + line for line in DESCRIPTION.splitlines()),
        "value: 100",
        "type: standard",
        "flags:",
        "  - " + yaml_string(flag),
        "files:",
        "  - " + ARCHIVE,
        "state: visible",
        'version: "0.1"',
        "",
    ])
    with open(os.path.join(args.out, "challenge.yml"), "w", encoding="utf-8") as f:
        f.write(challenge)

    with open(archive_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    print(f"{archive_path}: sha256 {digest}")
    print(f"{os.path.join(args.out, 'challenge.yml')}: written (holds the flag; do not publish)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

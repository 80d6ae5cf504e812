#!/usr/bin/env python3
"""The tools for whoever hands the puzzle out, and their answers to bad input.

With the native tools (--reflag, --solve, --fuzz-replay): reflag refuses every
unsound choice, writes for a sound one the very check data that the puzzle
was built from, and writes both of its files or neither; solve lists exactly
the flag. With the built Windows programs (--program, --other-program):
make_handout.py and solve_handout.py refuse every bad input.

Every refusal is one line on stderr that names the fault (and the file, where
one is involved), a non-zero exit status and no traceback.

    tools_check.py --source DIR --work DIR [--reflag R --solve S --fuzz-replay F]
        [--program PUZZLE.EXE --other-program HELLO.EXE]
"""

import argparse
import io
import os
import re
import shutil
import subprocess
import sys
import zipfile
from typing import Callable, NamedTuple

TIMEOUT_S = 60
A_FLAG = "flag{a_thirty_four_char_test_flag!}"[:34]
FLAG_CHOICE = ["--solution", A_FLAG, "--key", "Sakura"]


class Refusal(NamedTuple):
    name: str
    # Given the work folder, prepares the input and gives the command's
    # arguments after the tool, and the file the message must name.
    prepare: Callable[[str], tuple]
    message: str  # what the one line must say


def run(command: list) -> subprocess.CompletedProcess:
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=TIMEOUT_S, check=False)


def refusal_failures(tool: list, refusal: Refusal, work: str) -> list:
    folder = os.path.join(work, refusal.name)
    os.makedirs(folder, exist_ok=True)
    arguments, named_file = refusal.prepare(folder)
    result = run(tool + arguments)
    errors = result.stderr.decode("utf-8", "replace")
    lines = errors.splitlines()
    failures = []
    if result.returncode == 0:
        failures.append("exit status 0")
    if len(lines) != 1 or "Traceback" in errors:
        failures.append(f"{len(lines)} lines on stderr")
    if refusal.message not in errors or (named_file and named_file not in errors):
        failures.append(f"the message lacks {refusal.message!r} or {named_file!r}")
    return [f"{refusal.name}: {failure}: {errors!r}" for failure in failures]


def write(path: str, data: bytes) -> str:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def tree(folder: str, source: str) -> str:
    """A copy of the two files reflag writes, in a tree of its own."""
    for relative in ("check/check_data.hpp", "secret/flag.txt"):
        os.makedirs(os.path.join(folder, os.path.dirname(relative)), exist_ok=True)
        shutil.copy(os.path.join(source, relative), os.path.join(folder, relative))
    return folder


# --- reflag, solve and fuzz_replay ------------------------------------------

def reflag_refusals(source: str) -> list:
    def choice(*arguments):
        return lambda folder: (list(arguments) + ["--root", tree(folder, source)], None)

    def blocked(relative):
        # A folder where the file should go: nothing can be renamed over it.
        def prepare(folder):
            tree(folder, source)
            os.remove(os.path.join(folder, relative))
            os.makedirs(os.path.join(folder, relative))
            return FLAG_CHOICE + ["--modulus", "223", "--root", folder], relative
        return prepare

    return [
        Refusal("short_solution", choice("--solution", "flag{short}", "--key", "Sakura",
                                         "--modulus", "223"), "34 printable"),
        Refusal("solution_with_blank", choice("--solution", A_FLAG[:10] + " " + A_FLAG[11:],
                                              "--key", "Sakura", "--modulus", "223"),
                "34 printable"),
        Refusal("unprintable_solution", choice("--solution", "flag{" + "\t" * 28 + "}", "--key",
                                               "Sakura", "--modulus", "223"), "34 printable"),
        Refusal("non_ascii_solution", choice("--solution", "flag{妹妹_is_family_not_a_bride}",
                                             "--key", "Sakura", "--modulus", "223"),
                "34 printable"),
        Refusal("short_key", choice("--solution", A_FLAG, "--key", "Yosu", "--modulus", "223"),
                "6 ASCII letters"),
        Refusal("key_with_digit", choice("--solution", A_FLAG, "--key", "Yosug4",
                                         "--modulus", "223"), "6 ASCII letters"),
        Refusal("zero_modulus", choice(*FLAG_CHOICE, "--modulus", "0"), "positive"),
        Refusal("negative_modulus", choice(*FLAG_CHOICE, "--modulus", "-5"), "positive"),
        Refusal("modulus_not_a_number", choice(*FLAG_CHOICE, "--modulus", "7x"), "positive"),
        Refusal("modulus_256", choice(*FLAG_CHOICE, "--modulus", "256"), "reduces no byte"),
        Refusal("modulus_largest", choice(*FLAG_CHOICE, "--modulus", "4294967295"),
                "reduces no byte"),
        # 'x' = 120: 120 mod 10 = 0, + 'A' = 65, XOR 'A' = 0.
        Refusal("zero_cipher_byte", choice("--solution", "xA" + "a" * 32, "--key", "AAAAAA",
                                           "--modulus", "10"), "zero byte"),
        Refusal("printable_twins", choice(*FLAG_CHOICE, "--modulus", "64"), "printable words"),
        Refusal("twins_outside_ascii", choice(*FLAG_CHOICE, "--modulus", "97"), "outside ASCII"),
        Refusal("missing_modulus", choice(*FLAG_CHOICE), "all needed"),
        Refusal("missing_value", lambda folder: (
            FLAG_CHOICE + ["--root", tree(folder, source), "--modulus"], None),
            "missing value after --modulus"),
        Refusal("unknown_option", choice("--flag", A_FLAG), "unknown option --flag"),
        Refusal("stray_argument", choice(*FLAG_CHOICE, "--modulus", "223", "again"),
                "unexpected argument again"),
        Refusal("missing_root", lambda folder: (FLAG_CHOICE + ["--modulus", "223", "--root",
                                                               os.path.join(folder, "none")],
                                                "none/secret/flag.txt"), "No such file"),
        Refusal("root_is_a_file", lambda folder: (
            FLAG_CHOICE + ["--modulus", "223", "--root", write(folder + "/file", b"")],
            "file/secret/flag.txt"), "cannot write"),
        Refusal("flag_file_blocked", blocked("secret/flag.txt"), "cannot replace"),
        Refusal("check_data_blocked", blocked("check/check_data.hpp"), "nothing was changed"),
    ]


def unchanged_failures(source: str, work: str) -> list:
    """After each refusal, the tree holds what it held: both files as they
    were (or the folder that blocked one), and nothing beside them."""
    failures = []
    for name in os.listdir(work):
        for relative in ("check/check_data.hpp", "secret/flag.txt"):
            path = os.path.join(work, name, relative)
            if not os.path.isfile(path):
                continue
            with open(path, "rb") as f, open(os.path.join(source, relative), "rb") as g:
                if f.read() != g.read():
                    failures.append(f"{name}: {relative} was changed")
        for folder in ("check", "secret"):
            left = [entry for entry in os.listdir(os.path.join(work, name, folder))
                    if entry.endswith(".new")] if os.path.isdir(
                        os.path.join(work, name, folder)) else []
            if left:
                failures.append(f"{name}: left {left} behind")
    return failures


def solve_refusals() -> list:
    def arguments(*values):
        return lambda folder: (list(values), None)
    return [
        Refusal("solve_limit_not_a_number", arguments("--limit", "5x"), "whole number"),
        Refusal("solve_unknown_option", arguments("--all"), "unknown option --all"),
        Refusal("solve_stray_argument", arguments("flag"), "unexpected argument flag"),
    ]


def replay_refusals() -> list:
    return [Refusal("replay_missing_input",
                    lambda folder: ([os.path.join(folder, "absent")], "absent"), "no such file")]


def round_trip_failures(args, work: str) -> list:
    """The puzzle's own choice, written again, gives the committed files
    byte for byte; solve lists exactly the flag."""
    failures = []
    with open(os.path.join(args.source, "check", "check_data.hpp")) as f:
        data = f.read()
    with open(os.path.join(args.source, "secret", "flag.txt")) as f:
        flag_file = f.read()
    key = re.search(r'check_key\[key_length \+ 1\] = "([A-Za-z]{6})"', data).group(1)
    modulus = re.search(r"mix_modulus = (\d+);", data).group(1)
    folder = os.path.join(work, "round_trip")
    for relative in ("check", "secret"):
        os.makedirs(os.path.join(folder, relative))
    result = run([args.reflag, "--solution", flag_file.strip("\n"), "--key", key,
                  "--modulus", modulus, "--root", folder])
    if result.returncode != 0:
        failures.append(f"the puzzle's own choice was refused: {result.stderr.decode()!r}")
    else:
        for relative, expected in (("check/check_data.hpp", data), ("secret/flag.txt", flag_file)):
            with open(os.path.join(folder, relative)) as f:
                if f.read() != expected:
                    failures.append(f"{relative} written differently from the committed one")
    for tool in (args.reflag, args.solve):
        result = run([tool, "--help"])
        if result.returncode != 0 or b"Usage:" not in result.stdout:
            failures.append(f"{os.path.basename(tool)} --help: status {result.returncode}")
    result = run([args.solve])
    if result.stdout.decode() != flag_file or b"1 printable answer(s); 1 answer(s) of any bytes" \
            not in result.stderr:
        failures.append(f"solve printed {result.stdout!r} and {result.stderr!r}")
    return failures


# --- make_handout.py and solve_handout.py ----------------------------------

def zip_of(entries: dict) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return buffer.getvalue()


def solver_refusals(program: bytes, other: bytes) -> list:
    def archive(data: bytes):
        return lambda folder: ([write(folder + "/handout.zip", data)], "handout.zip")
    return [
        Refusal("solver_missing_zip", lambda folder: ([folder + "/absent.zip"], "absent.zip"),
                "no such file"),
        Refusal("solver_folder", lambda folder: ([folder], folder), "a folder"),
        Refusal("solver_not_a_zip", archive(b"just text\n"), "not a readable zip"),
        Refusal("solver_empty_zip", archive(zip_of({})), "found none"),
        Refusal("solver_zip_without_exe", archive(zip_of({"README.txt": b"hi"})), "found none"),
        Refusal("solver_zip_with_two", archive(zip_of({"puzzle.exe": program,
                                                       "copy/puzzle.exe": program})),
                "expected one .exe"),
        Refusal("solver_two_byte_exe", archive(zip_of({"puzzle.exe": program[:2]})),
                "truncated"),
        Refusal("solver_truncated_exe", archive(zip_of({"puzzle.exe": program[:300]})),
                "truncated"),
        Refusal("solver_not_pe", archive(zip_of({"puzzle.exe": b"#!/bin/sh\necho hi\n"})),
                "not a Windows program"),
        Refusal("solver_other_program", archive(zip_of({"puzzle.exe": other})),
                "not this puzzle's program"),
    ]


def handout_refusals(source: str, program: bytes, other: bytes) -> list:
    challenge = os.path.join(source, "tools", "challenge.yml")
    flag_file = os.path.join(source, "secret", "flag.txt")

    def with_exe(data: bytes):
        return lambda folder: (["--exe", write(folder + "/puzzle.exe", data),
                                "--flag-file", flag_file, "--challenge", challenge], "puzzle.exe")

    def with_flag(data: bytes):
        return lambda folder: (["--exe", write(folder + "/puzzle.exe", program), "--flag-file",
                                write(folder + "/flag.txt", data), "--challenge", challenge],
                               "flag.txt")

    def with_challenge(data: bytes):
        return lambda folder: (["--exe", write(folder + "/puzzle.exe", program),
                                "--flag-file", flag_file,
                                "--challenge", write(folder + "/challenge.yml", data)],
                               "challenge.yml")

    return [
        Refusal("handout_missing_exe", lambda folder: (
            ["--exe", folder + "/absent.exe", "--flag-file", flag_file, "--challenge", challenge],
            "absent.exe"), "no such file"),
        Refusal("handout_exe_folder", lambda folder: (
            ["--exe", folder, "--flag-file", flag_file, "--challenge", challenge], folder),
            "a folder"),
        Refusal("handout_not_pe", with_exe(b"not a program\n"), "not a Windows program"),
        Refusal("handout_truncated_exe", with_exe(program[:300]), "truncated"),
        Refusal("handout_other_program", with_exe(other), "not this puzzle's program"),
        Refusal("handout_missing_flag_file", lambda folder: (
            ["--exe", write(folder + "/puzzle.exe", program), "--flag-file", folder + "/absent",
             "--challenge", challenge], "absent"), "no such file"),
        Refusal("handout_flag_not_ascii", with_flag("flag{妹妹_is_family_not_bride}\n".encode()),
                "not ASCII"),
        Refusal("handout_flag_wrong_length", with_flag(b"flag{short}\n"), "34-character"),
        # A sound flag that this program does not accept: a stale build.
        Refusal("handout_flag_not_accepted", with_flag(A_FLAG.encode() + b"\n"),
                "accepts another flag"),
        Refusal("handout_challenge_not_yaml", with_challenge(b"name: [unclosed\n"),
                "not valid YAML"),
        Refusal("handout_challenge_lacks_fields", with_challenge(b"name: x\nvalue: 100\n"),
                "lacks author"),
    ]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--reflag")
    parser.add_argument("--solve")
    parser.add_argument("--fuzz-replay")
    parser.add_argument("--program")
    parser.add_argument("--other-program")
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    tables = []
    if args.reflag:
        tables += [([args.reflag], reflag_refusals(args.source)),
                   ([args.solve], solve_refusals()),
                   ([args.fuzz_replay], replay_refusals())]
    if args.program:
        with open(args.program, "rb") as f:
            program = f.read()
        with open(args.other_program, "rb") as f:
            other = f.read()
        tools = os.path.join(args.source, "tools")
        tables += [([sys.executable, os.path.join(tools, "solve_handout.py")],
                    solver_refusals(program, other)),
                   ([sys.executable, os.path.join(tools, "make_handout.py")],
                    handout_refusals(args.source, program, other))]

    failures = []
    count = 0
    for tool, refusals in tables:
        for refusal in refusals:
            if "make_handout" in tool[-1]:
                # A stale hand-out in the output folder is removed, not left.
                out = os.path.join(args.work, refusal.name, "out")
                write(os.path.join(out, "puzzle-handout.zip"), b"stale")
                failures += refusal_failures(tool + ["--out", out], refusal, args.work)
                if os.listdir(out):
                    failures.append(f"{refusal.name}: left {os.listdir(out)} in the output folder")
            else:
                failures += refusal_failures(tool, refusal, args.work)
            count += 1
    if args.reflag:
        failures += unchanged_failures(args.source, args.work)
        failures += round_trip_failures(args, args.work)

    shutil.rmtree(args.work, ignore_errors=True)
    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print(f"{count} refusals, each one line: ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

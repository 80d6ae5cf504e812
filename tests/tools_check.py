#!/usr/bin/env python3
"""The tools for whoever hands the puzzle out, and their answers to bad input.

With reflag.py, solve.py and the fuzz replay (--reflag, --solve,
--fuzz-replay): reflag refuses every unsound choice and leaves the tree as it
was, and for a sound one writes an answer file that the build's reader
accepts, the puzzle's own choice byte for byte as the build's answer file;
and under a python3 without Debian's modules, every tool runs or says in one
line which module it lacks. With the built Windows programs (--program,
--other-program): make_handout.py and solve_handout.py refuse every bad
input, and a program the static solver cannot follow is still handed out.

Every refusal is one line on stderr that names the fault (and the file, where
one is involved), a non-zero exit status and no traceback.

    tools_check.py --work DIR --make-handout M --solver S
        [--answer ANSWER_JSON --reflag R --solve S --fuzz-replay F --load-pool L
         --make-pool P --trace T]
        [--program PUZZLE.EXE --other-program OTHER.EXE --challenge CHALLENGE_YML]
"""

import argparse
import io
import json
import os
import shutil
import subprocess
import sys
import zipfile
from typing import Callable, NamedTuple

from support import answer_data, load_answer
import handout

TIMEOUT_S = 60
A_FLAG = "ctf{a_flag_of_another_length}"
FLAG_CHOICE = ["--solution", A_FLAG, "--key", "Sakura"]
LIVE = answer_data.LIVE_FILE
SAFE = str(answer_data.SMALLEST_SAFE_MODULUS)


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


def answer_file(flag: str, key: str, modulus: int) -> bytes:
    return answer_data.dump(answer_data.make(flag, key, modulus))


# --- reflag, solve and fuzz_replay ------------------------------------------

def flag_of(length: int) -> str:
    """A flag of `length` characters in the usual wrapper."""
    return "ctf{" + "sister_story_"[:length - 5].ljust(length - 5, "x") + "}"


def reflag_refusals(shortest: int, longest: int) -> list:
    def choice(*arguments):
        return lambda folder: (list(arguments) + ["--root", folder], None)

    def solution(flag):
        return choice("--solution", flag, "--key", "Sakura", "--modulus", SAFE)

    def blocked(folder):
        # A folder where the file should go: nothing can be renamed over it.
        os.makedirs(os.path.join(folder, LIVE))
        return FLAG_CHOICE + ["--modulus", SAFE, "--root", folder], "answer.json"

    return [
        Refusal("solution_too_short", solution(flag_of(shortest - 1)), "printable ASCII"),
        Refusal("solution_too_long", solution(flag_of(longest + 1)), "printable ASCII"),
        Refusal("solution_with_blank", solution("flag{with a_blank}"), "printable ASCII"),
        Refusal("unprintable_solution", solution("flag{" + "\t" * 28 + "}"), "printable ASCII"),
        Refusal("non_ascii_solution", solution("flag{妹妹_is_family_not_a_bride}"),
                "printable ASCII"),
        Refusal("short_key", choice("--solution", A_FLAG, "--key", "Yosu", "--modulus", SAFE),
                "ASCII letters"),
        Refusal("key_with_digit", choice("--solution", A_FLAG, "--key", "Yosug4",
                                         "--modulus", SAFE), "ASCII letters"),
        Refusal("zero_modulus", choice(*FLAG_CHOICE, "--modulus", "0"), "from 1 to 255"),
        Refusal("negative_modulus", choice(*FLAG_CHOICE, "--modulus", "-5"), "from 1 to 255"),
        Refusal("modulus_not_a_number", choice(*FLAG_CHOICE, "--modulus", "7x"),
                "invalid int value"),
        Refusal("modulus_256", choice(*FLAG_CHOICE, "--modulus", "256"), "reduces no byte"),
        # 'x' = 120: 120 mod 10 = 0, + 'A' = 65, XOR 'A' = 0.
        Refusal("zero_cipher_byte", choice("--solution", "xA" + "a" * 32, "--key", "AAAAAA",
                                           "--modulus", "10"), "zero byte"),
        Refusal("printable_twins", choice(*FLAG_CHOICE, "--modulus", "64"), "other word"),
        # Only bytes outside ASCII reduce like the flag's: 'c' = 99 and 196.
        Refusal("twins_outside_ascii", choice(*FLAG_CHOICE, "--modulus", "97"), "other word"),
        Refusal("missing_modulus", choice(*FLAG_CHOICE), "required: --modulus"),
        Refusal("missing_value", lambda folder: (FLAG_CHOICE + ["--root", folder, "--modulus"],
                                                 None), "--modulus: expected one argument"),
        Refusal("unknown_option", choice(*FLAG_CHOICE, "--modulus", SAFE, "--flag", A_FLAG),
                "unrecognized arguments: --flag"),
        Refusal("root_is_a_file", lambda folder: (
            FLAG_CHOICE + ["--modulus", SAFE, "--root", write(folder + "/file", b"")],
            "file"), "cannot be written"),
        Refusal("answer_blocked", blocked, "cannot be written"),
    ]


def untouched_failures(work: str) -> list:
    """After each refusal, no answer was written and nothing left beside it."""
    failures = []
    for name in os.listdir(work):
        secret = os.path.join(work, name, "secret")
        left = [entry for entry in os.listdir(secret) if entry != "answer.json"] \
            if os.path.isdir(secret) else []
        if os.path.isfile(os.path.join(secret, "answer.json")) or left:
            failures.append(f"{name}: secret/ holds {os.listdir(secret)}")
    return failures


def solve_refusals() -> list:
    def arguments(*values):
        return lambda folder: (list(values), None)
    return [
        Refusal("solve_limit_not_a_number", arguments("--limit", "5x"), "invalid int value"),
        Refusal("solve_unknown_option", arguments("--all"), "unrecognized arguments: --all"),
        Refusal("solve_answer_missing", lambda folder: (
            ["--answer", folder + "/absent.json"], "absent.json"), "no such file"),
    ]


def replay_refusals() -> list:
    return [Refusal("replay_missing_input",
                    lambda folder: ([os.path.join(folder, "absent")], "absent"), "no such file")]


def without_modules_failures(args) -> list:
    """Under a python3 without Debian's modules (-S leaves site-packages out,
    as a pyenv or venv python3 has none of them), a tool that needs one says
    which in one line and how to install it, with status 2; a tool that needs
    none runs."""
    failures = []
    for tool, needs_modules in ((args.make_handout, True), (args.solver, True),
                                (args.load_pool, True), (args.reflag, False),
                                (args.solve, False), (args.make_pool, False),
                                (args.trace, False)):
        result = run([sys.executable, "-S", tool, "--help"])
        lines = result.stderr.decode("utf-8", "replace").splitlines()
        name = os.path.basename(tool)
        if needs_modules and (result.returncode != 2 or len(lines) != 1
                              or "needs the Python module" not in lines[0]
                              or "apt-get install python3-" not in lines[0]):
            failures.append(f"{name} without modules: status {result.returncode}, {lines}")
        if not needs_modules and result.returncode != 0:
            failures.append(f"{name} needs no module, but: status {result.returncode}, {lines}")
    return failures


def written_failures(args, work: str) -> list:
    """The build's own choice, written again, gives the build's answer file
    byte for byte; the shortest and the longest flag allowed give files that
    the build's reader accepts."""
    failures = []
    with open(args.answer, "rb") as f:
        own = f.read()
    answer = load_answer(args.answer)
    shortest, longest = answer_data.SHORTEST_FLAG, answer_data.LONGEST_FLAG
    for name, flag, key, modulus, expected in (
            ("own_choice", answer.flag, answer.key.decode("ascii"), answer.modulus, own),
            ("shortest", flag_of(shortest), "Sakura", int(SAFE), None),
            ("longest", flag_of(longest), "Sakura", int(SAFE), None)):
        folder = os.path.join(work, name)
        result = run([sys.executable, args.reflag, "--solution", flag, "--key", key,
                      "--modulus", str(modulus), "--root", folder])
        path = os.path.join(folder, LIVE)
        if result.returncode != 0:
            failures.append(f"{name}: refused: {result.stderr.decode()!r}")
            continue
        with open(path, "rb") as f:
            written = f.read()
        if expected is not None and written != expected:
            failures.append(f"{name}: written differently from {args.answer}")
        try:
            if load_answer(path).flag != flag:
                failures.append(f"{name}: holds another flag")
        except answer_data.BadAnswer as error:
            failures.append(f"{name}: the build would refuse it: {error}")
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
        Refusal("solver_zip_without_exe", archive(zip_of({handout.NOTE: b"hi"})), "found none"),
        Refusal("solver_zip_with_two", archive(zip_of({handout.PROGRAM: program,
                                                       "copy/" + handout.PROGRAM: program})),
                "expected one .exe"),
        Refusal("solver_two_byte_exe", archive(zip_of({handout.PROGRAM: program[:2]})),
                "truncated"),
        Refusal("solver_truncated_exe", archive(zip_of({handout.PROGRAM: program[:300]})),
                "truncated"),
        Refusal("solver_not_pe", archive(zip_of({handout.PROGRAM: b"#!/bin/sh\necho hi\n"})),
                "not a Windows program"),
        Refusal("solver_other_program", archive(zip_of({handout.PROGRAM: other})),
                "not this puzzle's program"),
    ]


def other_modulus(answer: bytes) -> bytes:
    """The answer file with another modulus than its cipher was made with
    (one that reduces every flag byte)."""
    data = json.loads(answer)
    data["modulus"] = 2 if data["modulus"] == 1 else 1
    return json.dumps(data).encode("ascii")


def handout_refusals(challenge: str, program: bytes, other: bytes, answer: bytes) -> list:
    parsed = answer_data.parse(answer.decode("utf-8"), "answer")

    def tree(folder: str, live: bytes) -> str:
        """A source tree whose chosen answer is `live`."""
        write(os.path.join(folder, "tree", LIVE), live)
        return os.path.join(folder, "tree")

    def with_exe(data: bytes):
        return lambda folder: (["--exe", write(folder + "/puzzle.exe", data), "--root",
                                tree(folder, answer), "--challenge", challenge], "puzzle.exe")

    def with_answer(data: bytes):
        return lambda folder: (["--exe", write(folder + "/puzzle.exe", program), "--root",
                                tree(folder, data), "--challenge", challenge], "answer.json")

    def with_challenge(data: bytes):
        return lambda folder: (["--exe", write(folder + "/puzzle.exe", program),
                                "--root", tree(folder, answer),
                                "--challenge", write(folder + "/challenge.yml", data)],
                               "challenge.yml")

    return [
        Refusal("handout_missing_exe", lambda folder: (
            ["--exe", folder + "/absent.exe", "--root", tree(folder, answer),
             "--challenge", challenge], "absent.exe"), "no such file"),
        Refusal("handout_exe_folder", lambda folder: (
            ["--exe", folder, "--root", tree(folder, answer), "--challenge", challenge], folder),
            "a folder"),
        Refusal("handout_not_pe", with_exe(b"not a program\n"), "not a Windows program"),
        Refusal("handout_truncated_exe", with_exe(program[:300]), "truncated"),
        # Another program, and a sound answer that this program does not
        # hold: a stale build.
        Refusal("handout_other_program", with_exe(other), "does not hold the key and cipher"),
        Refusal("handout_missing_answer", lambda folder: (
            ["--exe", write(folder + "/puzzle.exe", program), "--root", folder + "/empty",
             "--challenge", challenge], "answer.json"), "no such file"),
        Refusal("handout_answer_not_json", with_answer(b"{flag"), "not valid JSON"),
        Refusal("handout_answer_inconsistent", with_answer(other_modulus(answer)),
                "not the flag's encipherment"),
        Refusal("handout_flag_not_accepted", with_answer(answer_file(A_FLAG, "Sakura", int(SAFE))),
                "does not hold the key and cipher"),
        Refusal("handout_challenge_not_yaml", with_challenge(b"name: [unclosed\n"),
                "not valid YAML"),
        Refusal("handout_challenge_lacks_fields", with_challenge(b"name: x\nvalue: 100\n"),
                "lacks author"),
        Refusal("handout_flag_in_plain", with_exe(program + parsed.flag.encode("ascii")),
                "holds the flag in plain"),
        Refusal("handout_link_time", with_exe(pe_field(program, LINK_TIME_AT, 1)),
                "carries a link time"),
        # Another program that holds the answer's data but gives no verdict.
        Refusal("handout_no_verdict_under_wine",
                with_exe(other + parsed.key + b"\0" + parsed.cipher + b"\0"), "under Wine"),
    ]


# Where a PE file keeps its link time and its exception directory (the
# functions' list, which the static solver walks), from its header's offset.
LINK_TIME_AT = 4 + 4
EXCEPTION_DIRECTORY_AT = 4 + 20 + 112 + 3 * 8


def pe_field(program: bytes, at: int, value: int, size: int = 4) -> bytes:
    """The program with a field of its PE header set."""
    header = int.from_bytes(program[0x3C:0x40], "little")
    start = header + at
    return program[:start] + value.to_bytes(size, "little") + program[start + size:]


def made_without_static_solve(make_handout: str, challenge: str, program: bytes,
                              answer: bytes, work: str) -> list:
    """A program the static solver cannot follow, but that holds its answer
    and accepts its flag, is handed out all the same, with one line saying so."""
    folder = os.path.join(work, "unsolvable")
    unsolvable = pe_field(program, EXCEPTION_DIRECTORY_AT, 0, size=8)
    result = run([sys.executable, make_handout, "--exe", write(folder + "/puzzle.exe", unsolvable),
                  "--root", os.path.dirname(os.path.dirname(write(
                      os.path.join(folder, "tree", LIVE), answer))),
                  "--challenge", challenge, "--out", os.path.join(folder, "out")])
    notes = [line for line in result.stdout.decode().splitlines() if "static solver" in line]
    if result.returncode != 0 or len(notes) != 1 or \
            not os.path.exists(os.path.join(folder, "out", handout.ARCHIVE)):
        return [f"unsolvable program: status {result.returncode}, {result.stdout!r}, "
                f"{result.stderr!r}"]
    return []


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", required=True)
    parser.add_argument("--answer")
    parser.add_argument("--reflag")
    parser.add_argument("--solve")
    parser.add_argument("--fuzz-replay")
    parser.add_argument("--program")
    parser.add_argument("--challenge")
    parser.add_argument("--other-program")
    parser.add_argument("--solver")
    parser.add_argument("--make-handout")
    parser.add_argument("--load-pool")
    parser.add_argument("--make-pool")
    parser.add_argument("--trace")
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    tables = []
    if args.reflag:
        tables += [([sys.executable, args.reflag],
                    reflag_refusals(answer_data.SHORTEST_FLAG, answer_data.LONGEST_FLAG)),
                   ([sys.executable, args.solve], solve_refusals()),
                   ([args.fuzz_replay], replay_refusals())]
    if args.program:
        with open(args.program, "rb") as f:
            program = f.read()
        with open(args.other_program, "rb") as f:
            other = f.read()
        with open(args.answer, "rb") as f:
            answer = f.read()
        tables += [([sys.executable, args.solver], solver_refusals(program, other)),
                   ([sys.executable, args.make_handout],
                    handout_refusals(args.challenge, program, other, answer))]

    failures = []
    count = 0
    for tool, refusals in tables:
        for refusal in refusals:
            if "make_handout" in tool[-1]:
                # A stale hand-out in the output folder is removed, not left.
                out = os.path.join(args.work, refusal.name, "out")
                write(os.path.join(out, handout.ARCHIVE), b"stale")
                failures += refusal_failures(tool + ["--out", out], refusal, args.work)
                if os.listdir(out):
                    failures.append(f"{refusal.name}: left {os.listdir(out)} in the output folder")
            else:
                failures += refusal_failures(tool, refusal, args.work)
            count += 1
    if args.reflag:
        failures += untouched_failures(args.work)
        failures += written_failures(args, os.path.join(args.work, "written"))
        failures += without_modules_failures(args)
    if args.program:
        failures += made_without_static_solve(args.make_handout, args.challenge, program, answer,
                                              args.work)

    shutil.rmtree(args.work, ignore_errors=True)
    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print(f"{count} refusals, each one line: ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

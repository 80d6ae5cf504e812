"""The hand-out's tools and their answers to bad input, with the built Windows
programs: make_handout and solve_handout refuse every bad input in one line,
make_handout leaving no hand-out behind.

    python3 -m pytest tests/handout_tools_test.py --answer ANSWER_JSON
        --program PUZZLE.EXE --other-program OTHER.EXE --challenge CHALLENGE_YML
"""

import io
import json
import os
import zipfile

from check import answer_data
from tests.refusals import A_FLAG, LIVE, SAFE, Refusal, refusal_failures, write
from tests.support import tool
from tools import handout


def answer_file(flag: str, key: str, modulus: int) -> bytes:
    return answer_data.dump(answer_data.make(flag, key, modulus))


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


# Where a PE file keeps its link time, from its header's offset.
LINK_TIME_AT = 4 + 4


def pe_field(program: bytes, at: int, value: int, size: int = 4) -> bytes:
    """The program with a field of its PE header set."""
    header = int.from_bytes(program[0x3C:0x40], "little")
    start = header + at
    return program[:start] + value.to_bytes(size, "little") + program[start + size:]


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def test_solver_refusals(program, other_program, tmp_path):
    failures = []
    for refusal in solver_refusals(read(program), read(other_program)):
        failures += refusal_failures(tool("solve_handout"), refusal, str(tmp_path))
    assert failures == []


def test_make_handout_refusals(program, other_program, answer, challenge, tmp_path):
    failures = []
    for refusal in handout_refusals(challenge, read(program), read(other_program),
                                    read(answer)):
        # A stale hand-out in the output folder is removed, not left.
        out = os.path.join(tmp_path, refusal.name, "out")
        write(os.path.join(out, handout.ARCHIVE), b"stale")
        failures += refusal_failures(tool("make_handout") + ["--out", out], refusal,
                                     str(tmp_path))
        if os.listdir(out):
            failures.append(f"{refusal.name}: left {os.listdir(out)} in the output folder")
    assert failures == []

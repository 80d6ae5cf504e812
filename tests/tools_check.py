#!/usr/bin/env python3
"""The tools for whoever hands the puzzle out: reflag refuses every unsound
choice with a message and a non-zero status, and writes for a sound one the
very check data that the puzzle was built from; solve lists exactly the flag.

    tools_check.py --source DIR --work DIR --reflag REFLAG --solve SOLVE
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

FLAG_OK = "flag{a_thirty_four_char_test_flag!}"[:34]

# (name, arguments, what the message must say)
REFUSALS = [
    ("short_solution", ["--solution", "flag{short}", "--key", "Yosuga", "--modulus", "173"],
     "34 printable"),
    ("solution_with_blank", ["--solution", FLAG_OK[:10] + " " + FLAG_OK[11:], "--key", "Yosuga",
                             "--modulus", "173"], "34 printable"),
    ("unprintable_solution", ["--solution", "flag{" + "\t" * 28 + "}", "--key", "Yosuga",
                              "--modulus", "173"], "34 printable"),
    ("short_key", ["--solution", FLAG_OK, "--key", "Yosu", "--modulus", "173"], "6 ASCII letters"),
    ("key_with_digit", ["--solution", FLAG_OK, "--key", "Yosug4", "--modulus", "173"],
     "6 ASCII letters"),
    ("zero_modulus", ["--solution", FLAG_OK, "--key", "Yosuga", "--modulus", "0"], "positive"),
    ("negative_modulus", ["--solution", FLAG_OK, "--key", "Yosuga", "--modulus", "-5"], "positive"),
    ("modulus_not_a_number", ["--solution", FLAG_OK, "--key", "Yosuga", "--modulus", "7x"],
     "positive"),
    # 'x' = 120: 120 mod 10 = 0, + 'A' = 65, XOR 'A' = 0.
    ("zero_cipher_byte", ["--solution", "xA" + "a" * 32, "--key", "AAAAAA", "--modulus", "10"],
     "zero byte"),
    ("printable_twins", ["--solution", FLAG_OK, "--key", "Yosuga", "--modulus", "64"],
     "printable words"),
    ("twins_outside_ascii", ["--solution", FLAG_OK, "--key", "Yosuga", "--modulus", "97"],
     "outside ASCII"),
    ("missing_modulus", ["--solution", FLAG_OK, "--key", "Yosuga"], "all needed"),
    ("unknown_option", ["--flag", FLAG_OK], "unknown option"),
]


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--reflag", required=True)
    parser.add_argument("--solve", required=True)
    args = parser.parse_args()
    failures = []

    shutil.rmtree(args.work, ignore_errors=True)
    for folder in ("check", "secret"):
        os.makedirs(os.path.join(args.work, folder))
    root = ["--root", args.work]

    for name, arguments, message in REFUSALS:
        result = run([args.reflag] + arguments + root)
        if result.returncode == 0 or message not in result.stderr.decode():
            failures.append(f"{name}: status {result.returncode}, {result.stderr.decode()!r}")
    if os.listdir(os.path.join(args.work, "check")):
        failures.append("a refused choice wrote check data")

    # The puzzle's own choice, written again, gives the committed files byte for byte.
    with open(os.path.join(args.source, "check", "check_data.hpp")) as f:
        data = f.read()
    with open(os.path.join(args.source, "secret", "flag.txt")) as f:
        flag_file = f.read()
    key = re.search(r'check_key\[key_length \+ 1\] = "([A-Za-z]{6})"', data).group(1)
    modulus = re.search(r"mix_modulus = (\d+);", data).group(1)
    result = run([args.reflag, "--solution", flag_file.strip("\n"), "--key", key,
                  "--modulus", modulus] + root)
    if result.returncode != 0:
        failures.append(f"the puzzle's own choice was refused: {result.stderr.decode()!r}")
    else:
        for relative, expected in (("check/check_data.hpp", data), ("secret/flag.txt", flag_file)):
            with open(os.path.join(args.work, relative)) as f:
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

    shutil.rmtree(args.work, ignore_errors=True)
    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print(f"{len(REFUSALS)} refusals, the round trip and solve: ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

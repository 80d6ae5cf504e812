#!/usr/bin/env python3
"""Re-flags a copy of the tree with another flag, key and modulus, builds it,
and runs the answer's tests there: the check's unit tests, the narrative and
the end-to-end table, and the fuzz corpus. They take the answer from the
answer file, so they pass for any choice that reflag accepts; a test that
held today's answer as a literal fails here. The flag is the longest that
reflag allows: it fills the answer buffer, so a longer word is cut short
there and only the cut-short rule refuses it.

    python3 -m tests.reflagged_suite --source DIR --work DIR [-- CMAKE ARGUMENTS]
"""

import argparse
import os
import shutil
import subprocess
import sys

from check import answer_data
from tests.support import tool

# Another choice than the puzzle's own: every key letter differs, and the
# modulus is one that any printable flag allows.
KEY = "Tomoyo"
MODULUS = "229"
TARGETS = ["puzzle", "print_texts", "unit_tests", "fuzz_replay"]
STEP_TIMEOUT_S = 300


def run(step: str, command: list) -> bool:
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=STEP_TIMEOUT_S, check=False)
    except subprocess.TimeoutExpired:
        print(f"{step}: no end within {STEP_TIMEOUT_S} s", file=sys.stderr)
        return False
    output = result.stdout.decode("utf-8", "replace")
    if result.returncode != 0:
        print(output[-6000:], file=sys.stderr)
        print(f"{step}: failed with status {result.returncode}", file=sys.stderr)
        return False
    lines = output.splitlines()
    summary = [line for line in lines if "tests passed" in line] or lines[-1:] or ["ok"]
    print(f"{step}: {summary[-1]}")
    return True


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("cmake_arguments", nargs="*")
    args = parser.parse_args()

    longest = answer_data.LONGEST_FLAG
    flag = "flag{" + "the_longest_sister_story_"[:longest - 6].ljust(longest - 6, "x") + "}"
    shutil.rmtree(args.work, ignore_errors=True)
    tree = os.path.join(args.work, "tree")
    build = os.path.join(tree, "build", "reflagged")
    shutil.copytree(args.source, tree,
                    ignore=shutil.ignore_patterns(".git", "build", "secret", "__pycache__"))
    ok = (run(f"reflag to a flag of {longest} characters",
              tool("reflag") + ["--solution", flag, "--key", KEY, "--modulus", MODULUS,
               "--root", tree])
          and run("configure", ["cmake", "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Debug",
                                "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON"] + args.cmake_arguments)
          and run("build", ["cmake", "--build", build, "--parallel", "2", "--target"] + TARGETS)
          and run("tests", ["ctest", "--test-dir", build, "--label-regex", "^answer$",
                            "--parallel", "2", "--output-on-failure", "--no-tests=error"]))
    if ok:
        shutil.rmtree(args.work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

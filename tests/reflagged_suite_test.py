"""Re-flags a copy of the tree with another flag, key and modulus, builds it,
and runs the answer's tests there: the check's unit tests, the narrative and
the end-to-end table, and the fuzz corpus. They take the answer from the
answer file, so they pass for any choice that reflag accepts; a test that
held today's answer as a literal fails here. The flag is the longest that
reflag allows: it fills the answer buffer, so a longer word is cut short
there and only the cut-short rule refuses it.

    python3 -m pytest tests/reflagged_suite_test.py --source DIR [--cmake-arg ARGUMENT]...
"""

import os
import shutil
import subprocess

from check import answer_data
from tests.support import tool

# Another choice than the puzzle's own: every key letter differs, and the
# modulus is one that any printable flag allows.
KEY = "Tomoyo"
MODULUS = "229"
TARGETS = ["puzzle", "print_texts", "unit_tests", "fuzz_replay"]
STEP_TIMEOUT_S = 300


JOBS = str(os.cpu_count() or 2)


def run(step: str, command: list) -> None:
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=STEP_TIMEOUT_S, check=False)
    output = result.stdout.decode("utf-8", "replace")
    assert result.returncode == 0, f"{step} failed:\n{output[-6000:]}"
    lines = output.splitlines()
    summary = [line for line in lines if "tests passed" in line] or lines[-1:] or ["ok"]
    print(f"{step}: {summary[-1]}")


def test_answer_tests_pass_reflagged(source, cmake_args, tmp_path):
    longest = answer_data.LONGEST_FLAG
    flag = "flag{" + "the_longest_sister_story_"[:longest - 6].ljust(longest - 6, "x") + "}"
    tree = os.path.join(tmp_path, "tree")
    build = os.path.join(tree, "build", "reflagged")
    shutil.copytree(source, tree,
                    ignore=shutil.ignore_patterns(".git", "build", "secret", "__pycache__"))
    run(f"reflag to a flag of {longest} characters",
        tool("reflag") + ["--solution", flag, "--key", KEY, "--modulus", MODULUS, "--root", tree])
    run("configure", ["cmake", "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Debug",
                      "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON"] + cmake_args)
    run("build", ["cmake", "--build", build, "--parallel", JOBS, "--target"] + TARGETS)
    run("tests", ["ctest", "--test-dir", build, "--label-regex", "^answer$",
                  "--parallel", JOBS, "--output-on-failure", "--no-tests=error"])

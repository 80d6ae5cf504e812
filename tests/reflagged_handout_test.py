"""A puzzle re-flagged with another flag, of another length, key and modulus
is solved from its hand-out alone: copies the sources, re-flags the copy,
builds its hand-out for Windows, and checks that solve_handout --confirm
prints the new flag.

    python3 -m pytest tests/reflagged_handout_test.py --source DIR --toolchain FILE
"""

import os
import shutil
import subprocess
import sys

from tests.support import tool
from tools import handout

FLAG = "ctf{a_shorter_sister}"
KEY = "Haruka"
MODULUS = "211"
TIMEOUT_S = 120  # a step; the test as a whole has CTest's timeout


def run(command: list, **kwargs) -> None:
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT_S, **kwargs)


def test_reflagged_handout_solved(source, toolchain, tmp_path):
    tree = os.path.join(tmp_path, "tree")
    shutil.copytree(source, tree,
                    ignore=shutil.ignore_patterns(".git", "build", "secret", "__pycache__"))
    run(tool("reflag") + ["--solution", FLAG, "--key", KEY, "--modulus", MODULUS,
         "--root", tree])
    build = os.path.join(tree, "build", "windows")
    run(["cmake", "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
         "-DCMAKE_TOOLCHAIN_FILE=" + toolchain, "-DPython3_EXECUTABLE=" + sys.executable])
    run(["cmake", "--build", build, "--target", "handout"])

    archive = os.path.join(build, "handout", handout.ARCHIVE)
    result = subprocess.run(tool("solve_handout") + ["--confirm", archive],
                            stdout=subprocess.PIPE, timeout=TIMEOUT_S, check=False)
    output = result.stdout.decode("utf-8", "replace")
    print(output, end="")
    solved = output.splitlines()[-1] if output else ""
    assert (result.returncode, solved) == (0, FLAG)

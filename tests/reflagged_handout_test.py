#!/usr/bin/env python3
"""A puzzle re-flagged with another flag, of another length, key and modulus
is solved from its hand-out alone: copies the sources, re-flags the copy,
builds its hand-out for Windows, and checks that solve_handout --confirm
prints the new flag.

    python3 -m tests.reflagged_handout_test --source DIR --work DIR --archive NAME
        --toolchain FILE
"""

import argparse
import os
import shutil
import subprocess
import sys

from tests.support import tool

FLAG = "ctf{a_shorter_sister}"
KEY = "Haruka"
MODULUS = "211"
TIMEOUT_S = 120  # a step; the test as a whole has CTest's timeout


def run(command: list, **kwargs) -> None:
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT_S, **kwargs)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--toolchain", required=True, help="the build's CMake toolchain file")
    parser.add_argument("--archive", required=True, help="the hand-out's file name")
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    tree = os.path.join(args.work, "tree")
    shutil.copytree(args.source, tree,
                    ignore=shutil.ignore_patterns(".git", "build", "secret", "__pycache__"))
    run(tool("reflag") + ["--solution", FLAG, "--key", KEY, "--modulus", MODULUS,
         "--root", tree])
    build = os.path.join(tree, "build", "windows")
    run(["cmake", "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
         "-DCMAKE_TOOLCHAIN_FILE=" + args.toolchain, "-DPython3_EXECUTABLE=" + sys.executable])
    run(["cmake", "--build", build, "--target", "handout"])

    archive = os.path.join(build, "handout", args.archive)
    result = subprocess.run(tool("solve_handout") + ["--confirm", archive],
                            stdout=subprocess.PIPE, timeout=TIMEOUT_S, check=False)
    output = result.stdout.decode("utf-8", "replace")
    print(output, end="")
    solved = output.splitlines()[-1] if output else ""
    shutil.rmtree(args.work, ignore_errors=True)
    if result.returncode != 0 or solved != FLAG:
        print(f"solved {solved!r} (status {result.returncode}), expected {FLAG!r}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

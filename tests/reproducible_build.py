#!/usr/bin/env python3
"""Builds the program twice from the same sources, in two folders of
different names and depths, with the calling build's compiler, flags and
build type, and checks that the two files are byte for byte the same: no
timestamp and no build path may reach them.

    reproducible_build.py --source DIR --work DIR --target puzzle
        --file console/puzzle [-- CMAKE ARGUMENTS]

A CMake argument of the form -DNAME= (an empty value) is left out.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys


def build(source: str, folder: str, target: str, extra: list) -> None:
    shutil.rmtree(folder, ignore_errors=True)
    subprocess.run(["cmake", "-S", source, "-B", folder, "-DBUILD_TESTING=OFF"] + extra,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "--target", target], check=True,
                   stdout=subprocess.DEVNULL)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--file", required=True)
    parser.add_argument("extra", nargs="*")
    args = parser.parse_args()
    extra = [argument for argument in args.extra if not argument.endswith("=")]
    digests = []
    for folder in ("first", os.path.join("second", "deeper-build")):
        path = os.path.join(args.work, folder)
        build(args.source, path, args.target, extra)
        with open(os.path.join(path, args.file), "rb") as f:
            digests.append(hashlib.sha256(f.read()).hexdigest())
        print(f"{folder}: {args.file} sha256 {digests[-1]}")
    shutil.rmtree(args.work, ignore_errors=True)
    if digests[0] != digests[1]:
        print("the two builds differ", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

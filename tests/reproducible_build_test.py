"""Builds the program twice from the same sources, in two folders of
different names and depths, with the calling build's compiler, flags and
build type, and checks that the two files are byte for byte the same: no
timestamp and no build path may reach them.

    python3 -m pytest tests/reproducible_build_test.py --source DIR --target puzzle
        --file console/puzzle [--cmake-arg ARGUMENT]...

A CMake argument of the form -DNAME= (an empty value) is left out.
"""

import hashlib
import os
import shutil
import subprocess


def build(source: str, folder: str, target: str, extra: list) -> None:
    shutil.rmtree(folder, ignore_errors=True)
    subprocess.run(["cmake", "-S", source, "-B", folder, "-DBUILD_TESTING=OFF"] + extra,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "--target", target], check=True,
                   stdout=subprocess.DEVNULL)


def test_two_builds_alike(request, source, cmake_args, tmp_path):
    target, built = request.config.getoption("target"), request.config.getoption("file")
    extra = [argument for argument in cmake_args if not argument.endswith("=")]
    digests = []
    for folder in ("first", os.path.join("second", "deeper-build")):
        path = os.path.join(tmp_path, folder)
        build(source, path, target, extra)
        with open(os.path.join(path, built), "rb") as f:
            digests.append(hashlib.sha256(f.read()).hexdigest())
        print(f"{folder}: {built} sha256 {digests[-1]}")
    assert digests[0] == digests[1], "the two builds differ"

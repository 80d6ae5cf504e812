#!/usr/bin/env python3
"""Speed and memory of making a pool of variants, printed, never asserted.

Goal: 1,000 variants, the check of every one included, in 1 s on a 2-core
machine (make_pool uses every core it may run on: `taskset -c 0,1` gives it
two), with memory that stays flat as the count grows (variants are streamed
to disk, a few chunks in flight). Builds the pool's template program from nothing (the
build's pool_template target), then runs tools.make_pool twice, each with a
secret of its own in a scratch tree: N variants, and 4 N to show the memory
stays flat.

    python3 -m bench.pool_speed --build build/windows [--count 1000]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from check import answer_data
from tools import make_pool


def run(command: list) -> tuple:
    """Wall seconds, and the peak memory (KiB) of the largest process: the
    compiler while the program is built, the tool itself otherwise."""
    started = time.monotonic()
    # A process of its own per run, so that its peak is its own alone.
    wrapper = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, "
               "stdout=subprocess.DEVNULL); print(resource.getrusage("
               "resource.RUSAGE_CHILDREN).ru_maxrss)")
    result = subprocess.run([sys.executable, "-c", wrapper] + command, check=True,
                            stdout=subprocess.PIPE)
    return time.monotonic() - started, int(result.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(answer_data.ROOT, "build", "windows"))
    parser.add_argument("--count", type=int, default=1000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "tree")
        os.makedirs(os.path.join(root, answer_data.SECRET_FOLDER))
        shutil.copy(answer_data.chosen_file(), os.path.join(root, answer_data.LIVE_FILE))
        shutil.rmtree(os.path.join(args.build, make_pool.TEMPLATE_FOLDER), ignore_errors=True)
        print(f"cores: {make_pool.usable_cores()} of {os.cpu_count()}; build: {args.build}")
        seconds, peak = run(["cmake", "--build", args.build, "--target", "pool_template"])
        print(f"the template program built from nothing: {seconds:5.1f} s, peak memory of its "
              f"largest process {peak / 1024:.0f} MiB")
        for count in (args.count, 4 * args.count):
            seconds, peak = run([sys.executable, "-m", "tools.make_pool", "--count", str(count),
                                 "--out", os.path.join(scratch, f"pool-{count}"),
                                 "--build", args.build, "--root", root])
            print(f"{count:5d} variants: {seconds:5.2f} s, peak memory of its largest "
                  f"process {peak / 1024:.0f} MiB (goal: 1000 in 1 s on 2 cores)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

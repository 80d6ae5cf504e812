#!/usr/bin/env python3
"""Speed and memory figures for the puzzle, printed, never asserted:

  1. the full dialogue (narrative, prompt, a wrong answer) against a minimal C
     program that writes the same bytes and reads one word: wall time
     (hyperfine) and instructions (valgrind --tool=callgrind), as ratios;
  2. a 1 GB word without white space against a normal answer, wall time;
  3. the peak memory of each run.

Goals: instructions within 1.1 times the minimal program's; the 1 GB word
within 1.2 times a normal run's time.

    python3 -m bench.speed --puzzle build/release/console/puzzle --minimal build/release/bench/minimal_dialogue
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

GIGABYTE = 1 << 30


def hyperfine(commands: dict, folder: str, runs: int) -> dict:
    """Mean wall seconds of each named shell command."""
    export = os.path.join(folder, "hyperfine.json")
    arguments = ["hyperfine", "--style", "none", "--warmup", "10", "--runs", str(runs),
                 "--export-json", export]
    for name, command in commands.items():
        arguments += ["--command-name", name, command]
    subprocess.run(arguments, check=True, stdout=subprocess.DEVNULL)
    with open(export) as f:
        results = json.load(f)["results"]
    return {result["command"]: result["mean"] for result in results}


def instructions(program: str, input_path: str) -> int:
    with open(input_path, "rb") as stdin:
        result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                 program], stdin=stdin, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", result.stderr).group(1))


def peak_kib(program: str, input_path: str) -> int:
    # GNU time forks from a small process: a fork of Python would count
    # Python's own pages in the child's peak.
    with open(input_path, "rb") as stdin:
        result = subprocess.run(["/usr/bin/time", "-f", "%M", program], stdin=stdin,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                check=True)
    return int(result.stderr.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--puzzle", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--runs", type=int, default=300)
    args = parser.parse_args()
    for tool in ("hyperfine", "valgrind", "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed: apt-get install {tool}")

    with tempfile.TemporaryDirectory() as folder:
        wrong = os.path.join(folder, "wrong.txt")
        with open(wrong, "wb") as f:
            f.write(b"flag{not_the_answer}\n")
        gigabyte = os.path.join(folder, "gigabyte.txt")
        with open(gigabyte, "wb") as f:
            chunk = b"A" * (1 << 20)
            for _ in range(GIGABYTE // len(chunk)):
                f.write(chunk)

        times = hyperfine({
            "puzzle": f"{args.puzzle} < {wrong} > /dev/null",
            "minimal": f"{args.minimal} < {wrong} > /dev/null",
            "puzzle, 1 GB word": f"{args.puzzle} < {gigabyte} > /dev/null",
        }, folder, args.runs)
        counts = {"puzzle": instructions(args.puzzle, wrong),
                  "minimal": instructions(args.minimal, wrong),
                  "puzzle, 1 GB word": instructions(args.puzzle, gigabyte)}
        peaks = {"puzzle": peak_kib(args.puzzle, wrong),
                 "minimal": peak_kib(args.minimal, wrong),
                 "puzzle, 1 GB word": peak_kib(args.puzzle, gigabyte)}

    print(f"{'run':<20}{'wall ms':>10}{'instructions':>15}{'peak KiB':>10}")
    for name in times:
        print(f"{name:<20}{times[name] * 1000:>10.3f}{counts[name]:>15,}{peaks[name]:>10}")
    instruction_ratio = counts["puzzle"] / counts["minimal"]
    print(f"puzzle / minimal: wall {times['puzzle'] / times['minimal']:.3f}, "
          f"instructions {instruction_ratio:.3f} (goal 1.1 at most)")
    gigabyte_ratio = times["puzzle, 1 GB word"] / times["puzzle"]
    print(f"1 GB word / normal answer: wall {gigabyte_ratio:.3f} (goal 1.2 at most)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The build's two data steps refuse bad data with one line that names the
file and the fault, a non-zero exit status, no traceback and no output:
encode_texts.py (console/texts.json) and generate_check_data.py (the chosen
answer file, check/answer.json or secret/answer.json).

    python3 -m tests.data_test --source DIR --work DIR
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
from typing import Callable, NamedTuple

from check import answer_data
from tests.refusals import one_line_failures
from tests.support import report

TIMEOUT_S = 60


class Refusal(NamedTuple):
    name: str
    step: str  # "texts" or "answer"
    spoil: Callable  # changes the copied data (a dict), or gives bytes to write instead
    message: str
    file: str  # the file the line must name


def edited_text(number: int, change: Callable) -> Callable:
    def spoil(texts):
        change(texts["opening_texts"][number - 1])
        return texts
    return spoil


def with_field(field: str, value) -> Callable:
    def spoil(answer):
        answer[field] = value
        return answer
    return spoil


REFUSALS = [
    Refusal("text_size_changed", "texts",
            edited_text(3, lambda text: text["pieces"].insert(1, "多一句。")),
            "opening text 3 is", "texts.json"),
    Refusal("text_without_gbk_code", "texts",
            edited_text(2, lambda text: text["pieces"].insert(1, "🙂")), "has no GBK code",
            "texts.json"),
    Refusal("text_with_per_cent", "texts",
            edited_text(1, lambda text: text["pieces"].insert(0, "100%")), "per-cent sign",
            "texts.json"),
    Refusal("text_with_zero_byte", "texts",
            edited_text(4, lambda text: text["pieces"].insert(1, "\u0000")),
            "control character U+0000 at character", "texts.json"),
    Refusal("text_with_escape", "texts",
            edited_text(5, lambda text: text["pieces"].insert(1, "\u001b[31m")),
            "control character U+001B at character", "texts.json"),
    Refusal("texts_not_json", "texts", lambda texts: b"{", "not valid JSON", "texts.json"),
    Refusal("verdict_missing", "texts",
            lambda texts: {**texts, "verdicts": {"wrong": texts["verdicts"]["wrong"]}},
            "verdicts", "texts.json"),
    Refusal("answer_inconsistent", "answer", with_field("modulus", 97),
            "not the flag's encipherment", "answer.json"),
    Refusal("answer_key_with_digit", "answer", with_field("key", "Yosug4"), "ASCII letters",
            "answer.json"),
    Refusal("answer_cipher_with_zero", "answer", with_field("cipher", "00ff"),
            "without a zero", "answer.json"),
    Refusal("answer_field_missing", "answer",
            lambda answer: {k: v for k, v in answer.items() if k != "flag"},
            "expected exactly the fields", "answer.json"),
    Refusal("live_answer_broken", "live", lambda answer: b"[]", "expected exactly the fields",
            answer_data.LIVE_FILE),
]


def run_refusal(refusal: Refusal, source: str, work: str) -> list:
    tree = os.path.join(work, refusal.name)
    for folder in ("check", "console", "scripts"):
        shutil.copytree(os.path.join(source, folder), os.path.join(tree, folder),
                        ignore=shutil.ignore_patterns("__pycache__"))
    out = os.path.join(tree, "out")
    if refusal.step == "texts":
        data_path = os.path.join(tree, "console", "texts.json")
        command = [sys.executable, "-m", "console.encode_texts", "--input", data_path, "--output", os.path.join(out, "texts_gbk.hpp")]
    else:
        data_path = os.path.join(tree, "check", "answer.json")
        command = [sys.executable, "-m", "check.generate_check_data", "--root", tree,
                   "--out", out]
    with open(data_path, encoding="utf-8") as f:
        data = json.load(f)
    spoiled = refusal.spoil(data)
    if refusal.step == "live":
        data_path = os.path.join(tree, answer_data.LIVE_FILE)
        os.makedirs(os.path.dirname(data_path))
    with open(data_path, "wb") as f:
        f.write(spoiled if isinstance(spoiled, bytes)
                else json.dumps(spoiled, ensure_ascii=False).encode("utf-8"))

    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, PYTHONPATH=tree), timeout=TIMEOUT_S,
                            check=False)
    failures = one_line_failures(result, refusal.message, refusal.file)
    if os.path.exists(out):
        failures.append(f"wrote {os.listdir(out)}")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    status = report((refusal.name, run_refusal(refusal, args.source, args.work))
                    for refusal in REFUSALS)
    shutil.rmtree(args.work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())

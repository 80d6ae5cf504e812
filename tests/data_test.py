"""The build's two data steps refuse bad data with one line that names the
file and the fault, a non-zero exit status, no traceback and no output:
encode_texts.py (console/texts.json) and generate_check_data.py (the chosen
answer file, check/answer.json or secret/answer.json).

    python3 -m pytest tests/data_test.py
"""

import json
import os
import shutil
import sys
from typing import Callable

from check import answer_data
from tests.refusals import Refusal, refusals_failures

ENCODE_TEXTS = [sys.executable, "-m", "console.encode_texts"]
GENERATE_CHECK_DATA = [sys.executable, "-m", "check.generate_check_data"]
OUT = "out"  # where a step would write, in each case's folder: never made


def spoiled_copy(source: str, path: str, spoil: Callable) -> str:
    """The JSON file at `source`, changed by `spoil` (or replaced by the
    bytes it gives), written at `path`."""
    with open(source, encoding="utf-8") as f:
        spoiled = spoil(json.load(f))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(spoiled if isinstance(spoiled, bytes)
                else json.dumps(spoiled, ensure_ascii=False).encode("utf-8"))
    return path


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


def tables(source: str) -> list:
    """(step, refusals) for each data step, from the data in `source`."""
    def texts(name: str, spoil: Callable, message: str) -> Refusal:
        def prepare(folder):
            path = spoiled_copy(os.path.join(source, "console", "texts.json"),
                                os.path.join(folder, "texts.json"), spoil)
            return ["--input", path, "--output", os.path.join(folder, OUT, "texts_gbk.hpp")], path
        return Refusal(name, prepare, message)

    def answer(name: str, spoil: Callable, message: str, where: str = "check/answer.json"):
        def prepare(folder):
            public = os.path.join(source, "check", "answer.json")
            os.makedirs(os.path.join(folder, "check"))
            shutil.copy(public, os.path.join(folder, "check", "answer.json"))
            path = spoiled_copy(public, os.path.join(folder, where), spoil)
            return ["--root", folder, "--out", os.path.join(folder, OUT)], path
        return Refusal(name, prepare, message)

    return [(ENCODE_TEXTS, [
        texts("text_size_changed",
              edited_text(3, lambda text: text["pieces"].insert(1, "多一句。")),
              "opening text 3 is"),
        texts("text_without_gbk_code",
              edited_text(2, lambda text: text["pieces"].insert(1, "🙂")), "has no GBK code"),
        texts("text_with_per_cent",
              edited_text(1, lambda text: text["pieces"].insert(0, "100%")), "per-cent sign"),
        texts("text_with_zero_byte",
              edited_text(4, lambda text: text["pieces"].insert(1, "\u0000")),
              "control character U+0000 at character"),
        texts("text_with_escape",
              edited_text(5, lambda text: text["pieces"].insert(1, "\u001b[31m")),
              "control character U+001B at character"),
        texts("texts_not_json", lambda texts: b"{", "not valid JSON"),
        texts("verdict_missing",
              lambda texts: {**texts, "verdicts": {"wrong": texts["verdicts"]["wrong"]}},
              "verdicts"),
    ]), (GENERATE_CHECK_DATA, [
        answer("answer_inconsistent", with_field("modulus", 97), "not the flag's encipherment"),
        answer("answer_key_with_digit", with_field("key", "Yosug4"), "ASCII letters"),
        answer("answer_cipher_with_zero", with_field("cipher", "00ff"), "without a zero"),
        answer("answer_field_missing",
               lambda answer: {k: v for k, v in answer.items() if k != "flag"},
               "expected exactly the fields"),
        answer("live_answer_broken", lambda answer: b"[]", "expected exactly the fields",
               answer_data.LIVE_FILE),
    ])]


def test_data_steps_refuse_in_one_line(tmp_path):
    work = str(tmp_path)
    assert refusals_failures(tables(answer_data.ROOT), work) == []
    written = {case: os.listdir(os.path.join(work, case, OUT)) for case in os.listdir(work)
               if os.path.exists(os.path.join(work, case, OUT))}
    assert written == {}

"""Checks the narrative and prompt as the program writes them (through
print_texts): strict GBK, and the same text as texts.json, decoded twice, by
Python's codec and by the C library's iconv, which catches a build step that
maps a character to other GBK bytes than the standard table.

    python3 -m pytest tests/narrative_test.py --texts-json console/texts.json --print-texts PROGRAM
        [--platform windows] [--save-texts FILE] [--run-with EMULATOR]...

--save-texts keeps the bytes as written, for the end-to-end cases to expect.
"""

import subprocess

from console import texts_data
from tests.support import first_difference


def iconv_decoded(data: bytes) -> str:
    result = subprocess.run(["iconv", "-f", "GBK", "-t", "UTF-8"], input=data,
                            stdout=subprocess.PIPE, check=False)
    return result.stdout.decode("utf-8") if result.returncode == 0 else "(iconv refused it)"


def test_narrative(request, texts_json, print_texts, run_with, platform):
    written = subprocess.run(run_with + [print_texts], stdout=subprocess.PIPE, check=True,
                             timeout=120).stdout
    saved = request.config.getoption("save_texts")
    if saved:
        with open(saved, "wb") as f:
            f.write(written)
    if platform == "windows":
        assert written.count(b"\r") == written.count(b"\r\n"), \
            "a carriage return stands without a line feed"
        written = written.replace(b"\r\n", b"\n")
    text = written.decode("gbk", errors="strict")
    expected = texts_data.load(texts_json).story()
    for decoder, decoded in (("Python's codec", text), ("iconv", iconv_decoded(written))):
        assert decoded == expected, f"decoded by {decoder}, the texts' " + \
            first_difference(decoded, expected)
    print(f"narrative ok: {len(written)} bytes of GBK")

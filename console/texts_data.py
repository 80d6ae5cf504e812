"""The program's texts, as the build and the tests read them from texts.json.

texts.json holds:
  opening_texts  six texts in the order written, each with
                   bytes    its size in GBK: fixed, and checked here
                   heading  (some) a heading line, put after the text's
                            opening line feed
                   pieces   the wording, one sentence a piece, joined as
                            they stand
  prompt_text    the question that follows the narrative
  enter_to_close what a Windows console window of the program's own shows
                 after the verdict, before it closes (written as UTF-16)
  verdicts       the two answers: "wrong" and "right"

The narrative and the prompt are written as GBK bytes (code page 936), the
verdicts as ASCII. None may hold a per-cent sign or a carriage return: every
text is written verbatim, and line ends are single line feeds.
"""

import json
import os
from typing import NamedTuple

from scripts.cli import Refused, read_bytes  # Refused: texts that cannot be used

DEFAULT_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "texts.json")
OPENING_TEXT_COUNT = 6
VERDICTS = ("wrong", "right")


class Text(NamedTuple):
    size: int  # recorded GBK bytes
    heading: str  # empty for none
    text: str


class Texts(NamedTuple):
    opening: list  # of Text
    prompt: str
    enter_to_close: str
    verdicts: dict  # "wrong" and "right" to their text

    def story(self) -> str:
        """The narrative and the prompt, as the program writes them."""
        return "".join(text.text for text in self.opening) + self.prompt


def gbk(text: str, where: str) -> bytes:
    try:
        return text.encode("gbk")
    except UnicodeEncodeError as error:
        raise Refused(f"{where}: {text[error.start:error.end]!r} has no GBK code") from None


def check_verbatim(text: str, where: str) -> None:
    if not isinstance(text, str) or not text:
        raise Refused(f"{where} is not a text")
    if "%" in text or "\r" in text:
        raise Refused(f"{where} holds a per-cent sign or a carriage return")
    # A zero would end the text early, and a control character shows as
    # nothing or as garbage: line feeds are the only ones a text holds.
    for position, char in enumerate(text):
        if (ord(char) < 0x20 and char != "\n") or 0x7F <= ord(char) < 0xA0:
            raise Refused(f"{where}: control character U+{ord(char):04X} at character "
                           f"{position}")


def opening_text(entry, number: int, path: str) -> Text:
    where = f"{path}: opening text {number}"
    if not isinstance(entry, dict) or not {"bytes", "pieces"} <= set(entry) <= {
            "bytes", "heading", "pieces"}:
        raise Refused(f"{where} is not an object of bytes, pieces and an optional heading")
    pieces, size, heading = entry["pieces"], entry["bytes"], entry.get("heading", "")
    if not isinstance(pieces, list) or not pieces or not all(isinstance(p, str) for p in pieces):
        raise Refused(f"{where}: pieces is not a list of strings")
    if not isinstance(size, int) or isinstance(size, bool):
        raise Refused(f"{where}: bytes is not a whole number")
    text = "".join(pieces)
    if heading:
        if not isinstance(heading, str) or "\n" in heading or not text.startswith("\n"):
            raise Refused(f"{where}: a heading is one line, in a text that opens with a line feed")
        text = "\n" + heading + "\n" + text[1:]
    check_verbatim(text, where)
    if not text.endswith("\n"):
        raise Refused(f"{where} does not end with a line feed")
    actual = len(gbk(text, where))
    if actual != size:
        raise Refused(f"{where} is {actual} bytes in GBK, not its recorded {size}: each "
                       "text's size is part of the puzzle's fixed shape, so reword it to fit")
    return Text(size, heading, text)


def parse(texts, path: str) -> Texts:
    fields = {"opening_texts", "prompt_text", "enter_to_close", "verdicts"}
    if not isinstance(texts, dict) or set(texts) != fields:
        raise Refused(f"{path}: expected exactly the fields {', '.join(sorted(fields))}")
    opening = texts["opening_texts"]
    if not isinstance(opening, list) or len(opening) != OPENING_TEXT_COUNT:
        raise Refused(f"{path}: opening_texts is not a list of {OPENING_TEXT_COUNT} texts")
    prompt = texts["prompt_text"]
    check_verbatim(prompt, f"{path}: prompt_text")
    gbk(prompt, f"{path}: prompt_text")
    check_verbatim(texts["enter_to_close"], f"{path}: enter_to_close")
    verdicts = texts["verdicts"]
    if not isinstance(verdicts, dict) or set(verdicts) != set(VERDICTS):
        raise Refused(f"{path}: verdicts is not an object of wrong and right")
    for name, verdict in verdicts.items():
        check_verbatim(verdict, f"{path}: verdict {name}")
        if not verdict.isascii():
            raise Refused(f"{path}: verdict {name} is not ASCII")
    return Texts([opening_text(entry, number, path) for number, entry in enumerate(opening, 1)],
                 prompt, texts["enter_to_close"], dict(verdicts))


def load(path: str) -> Texts:
    try:
        data = json.loads(read_bytes(path, "texts.json"))
    except (UnicodeDecodeError, ValueError) as error:
        raise Refused(f"{path}: not valid JSON in UTF-8 ({error})") from None
    return parse(data, path)

"""What the Python tests share: the tools' command and a text's first
difference. (terminal.py has the pseudo-terminal, conftest.py the options,
ctfd_kit.py the kit's client and ctfd_pool.py the CTFd servers.)"""

import sys


def first_difference(text: str, expected: str) -> str:
    at = next(i for i, (a, b) in enumerate(zip(text + "\0", expected + "\0")) if a != b)
    return f"differs at character {at}: {text[at:at + 40]!r}, expected {expected[at:at + 40]!r}"


def tool(name: str) -> list:
    """The command that runs one of the organiser's tools, as a module of this
    tree (the build puts the tree on PYTHONPATH)."""
    return [sys.executable, "-m", f"tools.{name}"]

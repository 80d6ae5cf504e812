"""What the Python tests share: the puzzle's data as the build and the
tools read it, and reporting results. (terminal.py has the pseudo-terminal.)"""

import ast
import os
import sys

from check import answer_data
from console import texts_data

load_answer = answer_data.load
load_texts = texts_data.load


PLUGIN_SOURCE = os.path.join(answer_data.ROOT, "ctfd", "puzzle_pool", "__init__.py")


def plugin_constant(name: str):
    """A constant of the CTFd plugin, read from its source (the plugin
    imports CTFd, which the tests do not)."""
    with open(PLUGIN_SOURCE, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and [getattr(t, "id", "") for t in node.targets] == [name]:
            return ast.literal_eval(node.value)
    raise LookupError(f"{PLUGIN_SOURCE}: no constant {name}")


def report(results) -> int:
    """Prints each case's failures, or that it passed; gives the exit status."""
    failed = 0
    for name, failures in results:
        for failure in failures:
            print(f"{name}: {failure}", file=sys.stderr)
        if not failures:
            print(f"{name}: ok")
        failed += bool(failures)
    return 1 if failed else 0


def first_difference(text: str, expected: str) -> str:
    at = next(i for i, (a, b) in enumerate(zip(text + "\0", expected + "\0")) if a != b)
    return f"differs at character {at}: {text[at:at + 40]!r}, expected {expected[at:at + 40]!r}"


def tool(name: str) -> list:
    """The command that runs one of the organiser's tools, as a module of this
    tree (the build puts the tree on PYTHONPATH)."""
    return [sys.executable, "-m", f"tools.{name}"]

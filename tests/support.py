"""What the Python tests share: the tools' command, a text's first difference,
and reading the CTFd plugin's constants. (terminal.py has the pseudo-terminal,
conftest.py the options and ctfd_pool.py the CTFd servers.)"""

import ast
import os
import sys

from check import answer_data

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


def first_difference(text: str, expected: str) -> str:
    at = next(i for i, (a, b) in enumerate(zip(text + "\0", expected + "\0")) if a != b)
    return f"differs at character {at}: {text[at:at + 40]!r}, expected {expected[at:at + 40]!r}"


def tool(name: str) -> list:
    """The command that runs one of the organiser's tools, as a module of this
    tree (the build puts the tree on PYTHONPATH)."""
    return [sys.executable, "-m", f"tools.{name}"]

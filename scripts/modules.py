#!/usr/bin/env python3
"""The Python modules outside the standard library that the project uses,
where each comes from, and the one way a script says that one is missing.

A script imports them through need: `pefile = need("pefile")`. Where one
is missing (a python3 of pyenv, a venv or macOS, without Debian's packages)
it prints one line naming the module and how to install it, and exits 2,
instead of a traceback.

    python3 -m scripts.modules --debian GROUP...   the Debian packages of these groups
    python3 -m scripts.modules --check GROUP... one line and status 2 where a module lacks
"""

import importlib
import os
import sys

# module -> (Debian package, pip package)
MODULES = {
    "yaml": ("python3-yaml", "PyYAML"),
    "pefile": ("python3-pefile", "pefile"),
    "capstone": ("python3-capstone", "capstone"),
    "pyte": ("python3-pyte", "pyte"),
    "pexpect": ("python3-pexpect", "pexpect"),
    "requests": ("python3-requests", "requests"),
    "selenium": ("python3-selenium", "selenium"),
    "pytest": ("python3-pytest", "pytest"),
    "boto3": ("python3-boto3", "boto3"),
    "pyflakes": ("python3-pyflakes", "pyflakes"),
}
# Who needs what: the organiser's tools (the hand-out, the pool, the solver,
# loading the pool into CTFd) and the tests.
GROUPS = {
    "tools": ["yaml", "pefile", "capstone", "requests"],
    "tests": ["yaml", "pefile", "capstone", "pyte", "pexpect", "requests", "selenium", "pytest",
              "boto3", "pyflakes"],
}


def missing(names) -> str:
    """The first module that cannot be imported, or nothing."""
    for name in names:
        try:
            importlib.import_module(name)
        except ImportError:
            return name
    return ""


def install_hint(name: str) -> str:
    debian, pip = MODULES[name]
    return (f"install Debian's {debian} (apt-get install {debian}) and run Debian's "
            f"/usr/bin/python3, or pip install {pip}")


def need(*names):
    """The modules, imported: one, or a tuple of them. Where one is missing,
    exits with one line that names it and how to install it."""
    lacking = missing(names)
    if lacking:
        program = os.path.basename(sys.argv[0]) or "python3"
        print(f"{program}: needs the Python module {lacking} ({sys.executable} has none): "
              f"{install_hint(lacking)}", file=sys.stderr)
        sys.exit(2)
    modules = tuple(importlib.import_module(name) for name in names)
    return modules[0] if len(modules) == 1 else modules


def main() -> int:
    if len(sys.argv) < 3 or sys.argv[1] not in ("--debian", "--check") or \
            not set(sys.argv[2:]) <= set(GROUPS):
        print("modules.py: usage: python3 -m scripts.modules --debian|--check "
              f"{'|'.join(GROUPS)}...",
              file=sys.stderr)
        return 2
    names = sorted({name for group in sys.argv[2:] for name in GROUPS[group]})
    if sys.argv[1] == "--debian":
        print(" ".join(MODULES[name][0] for name in names))
        return 0
    need(*names)
    return 0


if __name__ == "__main__":
    sys.exit(main())

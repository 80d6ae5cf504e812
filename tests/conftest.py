"""What every Python test may be given: the build's files, passed by CTest as
options (tests/CMakeLists.txt), and the fixtures that stand on them. A test
whose option is missing is skipped with a line that names it, so that
`python3 -m pytest tests` alone runs the tests that need no build; under
CTest or CI it fails instead."""

import os

import pytest

from check import answer_data

# The CTFd servers and the pool's helpers, for the plugin's tests.
pytest_plugins = ("tests.ctfd_pool", "tests.ctfd_app")

# option -> what it names, for --help
PATHS = {
    "answer": "the answer file the build compiled",
    "texts-json": "the texts' source",
    "texts": "the texts as the program's C runtime writes them",
    "program": "the built program",
    "contrast": "the same build of a contrast answer",
    "other-program": "another built program",
    "print-texts": "the program that prints the texts",
    "encipher-words": "the program that enciphers words",
    "fuzz-replay": "the fuzz target's replay program",
    "challenge": "the challenge's fields for CTFd",
    "build": "the build folder",
    "source": "the source tree",
    "toolchain": "the build's toolchain file",
}
# Read by the CTFd servers' fixtures (ctfd_pool.py), which have defaults.
CTFD = {
    "kit": "a CTFd kit (serve, install-deps): by default ../shared/ctfd",
    "plugin": "the CTFd plugin's folder: by default ctfd/puzzle_pool",
    "ctfd": "the CTFd version the plugin's tests run on (3.6, 3.7 or 3.8): by default 3.8",
}
# option -> what each of its words is
LISTS = {
    "run-with": "a word of the command that runs the build's programs (an emulator)",
    "cmake-arg": "an argument that configures a tree as this build was",
    "handout-command": "a word of the command that writes the hand-out",
}


def pytest_addoption(parser):
    group = parser.getgroup("puzzle", "the build under test")
    for name, help_text in {**PATHS, **CTFD}.items():
        group.addoption(f"--{name}", help=help_text)
    for name, help_text in LISTS.items():
        group.addoption(f"--{name}", action="append", default=[], help=help_text)
    group.addoption("--save-texts", help="where to keep the texts as the program writes them")
    group.addoption("--target", help="a target of the build")
    group.addoption("--file", help="the file that the target makes, in its build folder")
    group.addoption("--platform", choices=("posix", "windows"), default="posix")
    group.addoption("--screenshots", help="a folder for the pictures of the pages in docs/")
    group.addoption("--reverse", action="store_true", help="run the cases in reverse order")


def pytest_collection_modifyitems(config, items):
    if config.getoption("reverse"):
        items.reverse()


def given(request, name: str) -> str:
    """An option's value. Missing, the case is skipped when pytest runs by
    hand, and fails under CTest or CI, where it was meant to run."""
    value = request.config.getoption(name.replace("-", "_"))
    if not value:
        message = f"needs --{name} ({PATHS[name]}): ctest passes it"
        if os.environ.get("PUZZLE_UNDER_CTEST") or os.environ.get("CI") == "true":
            pytest.fail(message + ", and did not", pytrace=False)
        pytest.skip(message)
    return value


def fixture_of(name: str):
    @pytest.fixture(scope="session", name=name.replace("-", "_"))
    def option(request):
        return given(request, name)
    return option


# A fixture for each path, by its option's name: `answer`, `texts_json`...
for _name in PATHS:
    globals()[f"{_name.replace('-', '_')}_option"] = fixture_of(_name)


@pytest.fixture(scope="session")
def run_with(request) -> list:
    return request.config.getoption("run_with")


@pytest.fixture(scope="session")
def cmake_args(request) -> list:
    return request.config.getoption("cmake_arg")


@pytest.fixture(scope="session")
def platform(request) -> str:
    return request.config.getoption("platform")


@pytest.fixture(scope="session")
def flag(answer) -> str:
    return answer_data.load(answer).flag

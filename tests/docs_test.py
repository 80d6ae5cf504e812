"""The README and the guides in docs/ hold what they point at: every link
between them reaches a file and a heading there, every command names a tool,
option and preset that exist, and the plugin's figures are its own."""

import html
import json
import os
import re
import subprocess

import pytest

from check import answer_data
from ctfd.puzzle_pool import names
from tests.support import tool

ROOT = answer_data.ROOT
PAGES = ["README.md", "HACKING.md", "docs/organiser.md", "docs/pool.md", "docs/operations.md",
         "ctfd/puzzle_pool/CHANGELOG.md"]
LINK = re.compile(r"\]\(([^)\s]+)\)")


def text_of(page: str) -> str:
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        return f.read()


def slug(heading: str) -> str:
    """A heading's anchor, as the forges make it."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(page: str) -> set:
    return {slug(line.lstrip("#")) for line in text_of(page).splitlines()
            if line.startswith("#")}


def links() -> list:
    return [(page, target) for page in PAGES for target in LINK.findall(text_of(page))
            if not re.match(r"[a-z]+:", target)]


@pytest.mark.parametrize("page, target", links())
def test_a_link_reaches_its_file_and_heading(page, target):
    path, _, anchor = target.partition("#")
    linked = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
    assert os.path.exists(os.path.join(ROOT, linked)), f"{page}: {target}: no {linked}"
    if anchor:
        assert anchor in anchors(linked), f"{page}: {target}: no such heading in {linked}"


TOOL_COMMAND = re.compile(r"python3 -m tools\.[a-z_]+.*")


def commands() -> list:
    """Each `python3 -m tools.NAME ...` of the pages, as it is written: on a
    line of code, or in a span of code (which may go on over a line's
    end)."""
    found = []
    for page in PAGES:
        text = text_of(page)
        spans = [" ".join(span.split()) for span in re.findall(r"`([^`]+)`", text)]
        code = [line.strip() for line in text.splitlines() if line.startswith("    ")]
        for line in spans + code:
            found += [(page, command) for command in TOOL_COMMAND.findall(line)]
    return found


@pytest.fixture(scope="module")
def help_of():
    seen = {}

    def of(name):
        if name not in seen:
            seen[name] = subprocess.run(tool(name) + ["--help"], cwd=ROOT, capture_output=True,
                                        text=True, timeout=60).stdout
        return seen[name]
    return of


@pytest.mark.parametrize("page, command", commands())
def test_a_tools_command_names_its_options(page, command, help_of):
    name = re.match(r"python3 -m tools\.([a-z_]+)", command).group(1)
    assert os.path.exists(os.path.join(ROOT, "tools", f"{name}.py")), f"{page}: {command}"
    usage = help_of(name)
    for option in re.findall(r"(?<![\w-])--[a-z][a-z-]*", command):
        if option != "--help":
            assert option in usage, f"{page}: {command}: tools.{name} has no {option}"


def presets() -> dict:
    with open(os.path.join(ROOT, "CMakePresets.json"), encoding="utf-8") as f:
        data = json.load(f)
    return {kind: {preset["name"] for preset in data.get(f"{kind}Presets", [])}
            for kind in ("configure", "build", "test", "workflow")}


PRESET_USE = re.compile(r"(cmake --workflow|cmake --build|cmake|ctest) --preset ([a-z][\w-]*)")
KIND_OF = {"cmake --workflow": "workflow", "cmake --build": "build", "cmake": "configure",
           "ctest": "test"}


@pytest.mark.parametrize("page", PAGES)
def test_every_preset_named_exists(page):
    text = re.sub(r"\s*\n\s*", " ", text_of(page))
    known = presets()
    for command, name in PRESET_USE.findall(text):
        assert name in known[KIND_OF[command]], f"{page}: {command} --preset {name}"


@pytest.mark.parametrize("script", ["play", "run-tests", "bench/ctfd-pool",
                                    "bench/ctfd-pool-opening", "bench/ctfd-pool-flood",
                                    "bench/ctfd-pool-scale",
                                    "scripts/screenshots"])
def test_the_scripts_the_pages_name_run(script):
    assert os.access(os.path.join(ROOT, script), os.X_OK)
    assert any(script in text_of(page) for page in PAGES)


def test_the_pool_guide_gives_the_plugins_own_figures():
    text = re.sub(r"\s+", " ", text_of("docs/pool.md"))
    limits = re.findall(r"at most (\d+) teams", text) + re.findall(r"after (\d+) variants", text)
    pages = re.findall(r"(\d+) to a page", text)
    assert limits and {int(n) for n in limits} == {names.LEFT_TEAMS_LIMIT}
    assert pages and {int(n) for n in pages} == {names.PER_PAGE}


# The menu paths the guides give, each a label CTFd's admin theme shows.
CTFD_LABELS = ["Import & Export", "Config"]


def test_the_menu_paths_are_ctfds():
    """The guides name CTFd's admin menus as CTFd 3.8's admin theme labels
    them (where the kit beside the checkout has CTFd's source)."""
    templates = os.path.join(ROOT, "..", "shared", "ctfd", "lib", "ctfd", "CTFd", "themes",
                             "admin", "templates")
    if not os.path.isdir(templates):
        pytest.skip("no CTFd source beside the checkout")
    shown = ""
    for folder, _, files in os.walk(templates):
        for name in files:
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                shown += f.read()
    text = re.sub(r"\s+", " ", text_of("docs/operations.md"))
    assert all(html.unescape(label) in html.unescape(shown) for label in CTFD_LABELS)
    assert all(label in text for label in CTFD_LABELS)
    assert "Admin Panel, Plugins" not in text and "Backup, Export" not in text

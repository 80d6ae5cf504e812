"""The challenge's fields for CTFd (challenge.yml beside this file): read and
checked in one place, for the hand-out's challenge.yml and for loading the
pool into CTFd."""

import os
import re

from scripts import cli
from scripts.modules import need

yaml = need("yaml")

FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "challenge.yml")
# The fields ctfcli needs; the hand-out adds flags and files.
REQUIRED_FIELDS = ("name", "author", "category", "description", "attribution", "value", "type")
# The CTFd releases a challenge file is written for, and the release that
# added each field that an older one answers with a 500 when ctfcli sends it.
CTFD_RELEASES = ("3.6", "3.7", "3.8")
NEWEST_CTFD = CTFD_RELEASES[-1]
ADDED_IN = {"logic": "3.8"}
# What ctfcli's sync must leave alone on each release, besides what the
# organiser chooses: 3.6 and 3.7 have no solutions' API (and ctfcli 0.1.8
# cannot make a challenge on 3.6 at all).
SYNC_IGNORES = {"3.6": ("solution",), "3.7": ("solution",), "3.8": ()}


# A flag's form as a description names it: `flag{...}`, ctf{...}.
FORM_IN_TEXT = re.compile(r"[A-Za-z0-9_]*\{\.\.\.\}")


def with_flag_form(fields: dict, form: str) -> dict:
    """The challenge with every flag form its description names made the
    one players are told elsewhere (the hand-out's note): one form shown
    end to end, whatever the organiser's file says."""
    description = fields.get("description")
    if not isinstance(description, str):
        return fields
    return dict(fields, description=FORM_IN_TEXT.sub(lambda _: form, description))


def release_key(release: str) -> tuple:
    return tuple(int(part) for part in release.split("."))


def for_ctfd(fields: dict, release: str) -> dict:
    """The challenge's fields that a CTFd release takes."""
    return {name: value for name, value in fields.items()
            if release_key(ADDED_IN.get(name, "0")) <= release_key(release)}


def read(path: str) -> dict:
    """The organiser's challenge: a mapping with every required field, its
    value a whole number. Raises cli.Refused naming the file."""
    text = cli.read_text(path, "the challenge file")
    try:
        challenge = yaml.safe_load(text)
    except yaml.YAMLError as error:
        where = getattr(error, "problem_mark", None)
        line = f"line {where.line + 1}: " if where else ""
        raise cli.Refused(f"{path}: {line}not valid YAML") from None
    if not isinstance(challenge, dict):
        raise cli.Refused(f"{path}: not a mapping of challenge fields")
    missing = [field for field in REQUIRED_FIELDS if challenge.get(field) in (None, "")]
    if missing:
        raise cli.Refused(f"{path}: lacks {', '.join(missing)}")
    if not isinstance(challenge["value"], int) or isinstance(challenge["value"], bool):
        raise cli.Refused(f"{path}: value is not a whole number")
    return challenge


class Dumper(yaml.SafeDumper):
    """Writes a text of several lines as a block, as an organiser writes it."""


Dumper.add_representer(
    str, lambda dumper, text: dumper.represent_scalar("tag:yaml.org,2002:str", text,
                                                      style="|" if "\n" in text else None))


def dump(challenge: dict) -> bytes:
    return yaml.dump(challenge, Dumper=Dumper, allow_unicode=True, sort_keys=False).encode("utf-8")

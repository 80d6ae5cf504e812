"""CTFd's own rules that the download applies from its one query rather than
from CTFd's cache (two round trips each): how get_config reads a setting's
text, the rule of prerequisites, and ctftime's rule of the event's time.
Imports nothing of CTFd; the in-process tests hold each copy to CTFd's own
function in the same app."""


def config_value(text, default):
    """A CTFd setting from the text its table holds, read as CTFd's
    get_config reads it: none or empty gives the default, digits a number,
    true or false (in any case) a truth value, anything else the text."""
    if not text:
        return default
    if text.isdigit():
        return int(text)
    if text.lower() in ("true", "false"):
        return text.lower() == "true"
    return text


def prerequisites_met(requirements, existing, solved):
    """CTFd's rule: every prerequisite that still exists is solved.
    requirements is a challenge's (or None); existing the ids of the
    challenges there are, solved those the account has solved."""
    required = set((requirements or {}).get("prerequisites", []))
    return required & set(existing) <= set(solved)


def event_running(start, end, now):
    """CTFd's rule of the event's time (its ctftime) on the start and end
    settings as its get_config gives them: unset (none, zero or empty), or a
    number of seconds since the epoch. None where one is anything else, for
    CTFd's own function to judge."""
    bounds = []
    for value in (start, end):
        if not value:
            bounds.append(0)
        elif isinstance(value, int) and not isinstance(value, bool):
            bounds.append(value)
        else:
            return None
    start, end = bounds
    if start and end:
        return start < now < end
    if not end:
        return start < now
    return not start and now < end

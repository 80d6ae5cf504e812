"""What the plugin does around CTFd's own routes: an attempt whose submission
is not text, and CTFd's reset."""

from flask import request

from .challenge import pool_challenge
from .names import MAX_ID
from .storage import sweep_orphans

ATTEMPT_ENDPOINT = "api.challenges_challenge_attempt"


def plain_submission():
    """CTFd's attempt route reads the submission as text and answers 500 to
    anything else (a number, null, a list, none). For a pool challenge such a
    submission is an empty one: wrong, by CTFd's own path and rules."""
    if request.endpoint != ATTEMPT_ENDPOINT or request.method != "POST":
        return
    try:
        data = request.get_json(silent=True)
    except RecursionError:
        return
    if not isinstance(data, dict) or isinstance(data.get("submission"), str):
        return
    challenge_id = data.get("challenge_id")
    if isinstance(challenge_id, str) and challenge_id.isascii() and challenge_id.isdigit():
        challenge_id = int(challenge_id)
    if type(challenge_id) is int and 0 < challenge_id <= MAX_ID \
            and pool_challenge(challenge_id) is not None:
        data["submission"] = ""  # the parsed body, which CTFd's route reads next


def after_reset(response):
    """CTFd's reset deletes challenges without the plugin: their programs go
    right after it."""
    if request.endpoint == "admin.reset" and request.method == "POST":
        sweep_orphans()
    return response

"""The plugin's own pages: a message in CTFd's frame (the pool used up, a
refusal, a program that cannot be served), and the 503 that asks to try
again in a moment."""

from flask import Response, render_template

from .texts import UNSERVABLE

RETRY_AFTER_S = "5"


def message_page(message, status):
    return render_template("puzzle_pool_message.html", message=message), status


def unservable_page():
    return message_page(UNSERVABLE, 503)


def try_again_page(message):
    """A 503 that passes: the plugin's page asks the player to try again in
    a moment, as Retry-After tells clients. Where the page's frame cannot be
    drawn (it reads CTFd's settings, perhaps from a database that is down),
    the message alone."""
    headers = {"Retry-After": RETRY_AFTER_S}
    try:
        return render_template("puzzle_pool_message.html", message=message), 503, headers
    except Exception:  # any failure of the frame: the message still reaches the player
        return Response(message + "\n", 503, headers, mimetype="text/plain")

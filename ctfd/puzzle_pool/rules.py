"""The plugin's decisions that need no server: whether a submission is the
account's own flag, the limit on disbands, what a load may hold, the form of
a stored location and the ledger's seal, how an id, a search and a page
number are read. (CTFd's own rules that the download copies are in
ctfd_rules, the CSV export in export.)
Imports nothing of CTFd, so that the fast tests hold each rule."""

import base64
import binascii
import hashlib
import hmac
import re

from .names import (BATCH_LIMIT, FILE_NAME, FLAG, LEFT_TEAMS_LIMIT, LOCATION, MAX_FILE_NAME,
                    MAX_FLAG, MAX_ID, MAX_SEARCH, MAX_ZIP_BYTES, SHA256)


class BadInput(Exception):
    """One line that says what is wrong with a request."""


def flag_digest(flag):
    """Flags are found by their digest: exact, whatever a column's collation."""
    return hashlib.sha256(flag.encode("utf-8", "surrogatepass")).hexdigest()


def flag_form(flag):
    """What players may be told of a flag: its wrapper, as in flag{...}
    (each variant's note, the challenge's description, the pool's page)."""
    opening = flag.find("{")
    if opening > 0 and flag.endswith("}"):
        return flag[:opening + 1] + "...}"
    return f"a word of {len(flag)} characters"


def submission_text(data):
    """The submission of an attempt's form or JSON body, or None. Blanks at
    either end are dropped, as CTFd's own flags drop them (no flag of a pool
    has any)."""
    submission = data.get("submission") if isinstance(data, dict) else None
    return submission.strip() if isinstance(submission, str) else None


def is_own_flag(submission, own_digest):
    """Whether a submission is the flag of the account's own variant (whose
    digest is own_digest, None when it holds none), compared in constant
    time."""
    if not submission or own_digest is None:
        return False
    return hmac.compare_digest(own_digest, flag_digest(submission))


def left_too_many_teams(disbanded):
    """Whether a player that has disbanded `disbanded` teams holding a
    variant of a pool is at its limit: its downloads take no variant of that
    pool for another team, and its disband of another team holding one is
    refused."""
    return disbanded >= LEFT_TEAMS_LIMIT


def account_kind(teams):
    """How a record names the kind of account of the mode."""
    return "team" if teams else "user"


def parse_variant(entry):
    """A variant of a load, checked whole: (number, flag, file name, sha256,
    zip bytes). Refuses anything a later download or record would trip on."""
    if not isinstance(entry, dict):
        raise BadInput("each variant is an object with id, flag, file, sha256 and zip")
    missing = [key for key in ("id", "flag", "file", "sha256", "zip") if key not in entry]
    if missing:
        raise BadInput(f"a variant lacks {', '.join(missing)}")
    number, flag, name, digest, packed = (entry[key] for key in
                                          ("id", "flag", "file", "sha256", "zip"))
    if type(number) is not int or not 1 <= number <= MAX_ID:
        raise BadInput(f"variant id {number!r}: not a whole number from 1 to {MAX_ID}")
    if not isinstance(flag, str) or len(flag) > MAX_FLAG or not FLAG.fullmatch(flag):
        raise BadInput(f"variant {number}: its flag must be 1 to {MAX_FLAG} printable ASCII "
                       "characters with no blank at either end")
    if not isinstance(name, str) or len(name) > MAX_FILE_NAME or not FILE_NAME.fullmatch(name):
        raise BadInput(f"variant {number}: its file must be a plain name of 1 to "
                       f"{MAX_FILE_NAME} letters, digits, '.', '_' or '-', "
                       "beginning and ending with a letter or digit")
    if not isinstance(digest, str) or not SHA256.fullmatch(digest):
        raise BadInput(f"variant {number}: its sha256 must be 64 lowercase hex digits")
    if not isinstance(packed, str) or len(packed) > (MAX_ZIP_BYTES + 2) // 3 * 4:
        raise BadInput(f"variant {number}: its zip must be base64 of at most "
                       f"{MAX_ZIP_BYTES} bytes")
    try:
        data = base64.b64decode(packed.encode("ascii"), validate=True)
    except (UnicodeEncodeError, binascii.Error):
        raise BadInput(f"variant {number}: its zip is not base64") from None
    if not data:
        raise BadInput(f"variant {number}: its zip is empty")
    if hashlib.sha256(data).hexdigest() != digest:
        raise BadInput(f"variant {number}: the zip does not match its sha256")
    return number, flag, name, digest, data


def parse_load(body):
    """A load's body ({"variants": [...]}), checked whole: its variants."""
    if not isinstance(body, dict) or not isinstance(body.get("variants"), list):
        raise BadInput('expected a JSON object {"variants": [...]}')
    entries = body["variants"]
    if not 0 < len(entries) <= BATCH_LIMIT:
        raise BadInput(f"expected 1 to {BATCH_LIMIT} variants, not {len(entries)}")
    variants = [parse_variant(entry) for entry in entries]
    for column, what in ((0, "id"), (1, "flag")):
        seen = set()
        for variant in variants:
            if variant[column] in seen:
                raise BadInput(f"variant {variant[0]}: its {what} is given twice in this load")
            seen.add(variant[column])
    return variants


def in_upload_form(location):
    """Whether a location has the form the plugin stores in CTFd's upload
    storage, so that serving or deleting it stays inside that storage."""
    return isinstance(location, str) and LOCATION.fullmatch(location) is not None


def ledger_seal(key, challenge_id, location):
    """The seal of a ledger row: an HMAC of its pool and location with the
    server's secret key, which no backup holds, so that only rows this
    server wrote carry a true one."""
    return hmac.new(key, f"{challenge_id}/{location}".encode("utf-8"),
                    hashlib.sha256).hexdigest()


def sealed(seal, key, challenge_id, location):
    """Whether a ledger row carries the true seal of its pool and location."""
    return isinstance(seal, str) and hmac.compare_digest(
        seal, ledger_seal(key, challenge_id, location))


# A whole number of the tables' ids as text: leading zeros, then at most as
# many digits as the largest id has. Python refuses to convert a text of more
# than 4,300 digits (a ValueError, a 500), so none longer is converted.
ID_DIGITS = f"0*([0-9]{{1,{len(str(MAX_ID))}}})"
ID_TEXT = re.compile(rf"\+?{ID_DIGITS}(\.0*)?")
WHOLE_NUMBER = re.compile(ID_DIGITS)


def id_in_text(text):
    """The id a text of ASCII digits names (1 to MAX_ID), or None."""
    found = WHOLE_NUMBER.fullmatch(text) if isinstance(text, str) else None
    number = int(found[1]) if found else 0
    return number if 0 < number <= MAX_ID else None


def challenge_id_of(value):
    """The challenge an attempt's challenge_id names, as the databases read
    it (a number, true as 1, or its text with blanks or a sign around), or
    None."""
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    if isinstance(value, str):
        found = ID_TEXT.fullmatch(value.strip())
        value = int(found[1]) if found else None
    return value if type(value) is int and 0 < value <= MAX_ID else None


def search_text(asked):
    """An admin's search as it is matched: without blanks at either end or
    zero characters (which no name holds, and PostgreSQL's text cannot), at
    most MAX_SEARCH characters."""
    return asked.replace("\0", "").strip()[:MAX_SEARCH]


def searched_number(search):
    """The variant number a search names, or None: ASCII digits only (other
    digits, such as "²", are no variant's number)."""
    return id_in_text(search)


def page_within(number):
    """A page number kept within what a database's offset takes."""
    return min(max(number, 1), MAX_ID)

"""The admins' load of variants (python3 -m tools.load_pool): checked whole,
then every program stored and every row written, or nothing."""

import io
import os

from flask import request
from sqlalchemy.exc import IntegrityError, OperationalError

from CTFd.models import db
from CTFd.utils.decorators import admins_only
from CTFd.utils.uploads import get_uploader

from .blueprint import not_a_pool, of_a_pool, refusal, route
from .models import PoolFile, PoolVariant, now
from .names import LOAD_ROUTE
from .rules import BadInput, flag_digest, parse_load
from .storage import delete_programs, drop_from_ledger, seal


def request_json():
    try:
        return request.get_json(silent=True)
    except RecursionError:  # nested deeper than Python's parser goes
        raise BadInput("the JSON body is nested too deeply") from None


def conflict(challenge_id, variants):
    """Why a load cannot be added to what the pool holds (409), or None; and
    the variants that are new."""
    loaded = {row.number: row for row in PoolVariant.query.filter_by(challenge_id=challenge_id)
              .filter(PoolVariant.number.in_([variant[0] for variant in variants]))}
    new = []
    for number, flag, name, digest, data in variants:
        known = loaded.get(number)
        if known is None:
            new.append((number, flag, name, digest, data))
        elif (known.flag, known.file_name, known.sha256) != (flag, name, digest):
            return (f"variant {number} differs from the one loaded (a pool of another "
                    "secret, form or file name?); nothing was added"), new
    # A flag is one variant's, in one pool: of this challenge or of any other.
    numbers = {flag_digest(flag): number for number, flag, _, _, _ in new}
    clash = (PoolVariant.query.filter(PoolVariant.flag_sha256.in_(list(numbers)))
             .order_by(PoolVariant.challenge_id != challenge_id).first() if new else None)
    if clash is None:
        return None, new
    if clash.challenge_id == challenge_id:
        return f"a flag is loaded already as variant {clash.number}; nothing was added", new
    return (f"variant {numbers[clash.flag_sha256]} has a flag of the pool of challenge "
            f"{clash.challenge_id}: each challenge needs a pool of its own (make_pool with "
            "another --out); nothing was added"), new


def refused_by(error):
    """The refusal of a load whose programs or rows could not be written."""
    where = "database" if isinstance(error, OperationalError) else "file storage"
    return refusal(f"CTFd's {where} refused the programs "
                   f"({getattr(error, 'strerror', None) or type(error).__name__}); "
                   "nothing was added: load again when it works", 503)


def withdraw(locations):
    """Deletes what a refused load stored, and the ledger's rows of what is
    gone; a program the storage keeps keeps its row, for a later sweep."""
    db.session.rollback()
    drop_from_ledger(delete_programs(locations))


@route(LOAD_ROUTE, methods=["POST"])
@admins_only
@of_a_pool(not_a_pool)
def load_variants(challenge_id):
    """Adds variants (JSON: {"variants": [{id, flag, file, sha256, zip}]},
    the zip in base64). A variant already loaded with the same flag, file and
    program is kept as it is, with its assignment; one that differs is
    refused. All of a load is stored, or nothing: the ledger names each
    program before it is written, so that one left by a failure is found and
    deleted."""
    try:
        variants = parse_load(request_json())
    except BadInput as bad:
        return refusal(str(bad))
    why, new = conflict(challenge_id, variants)
    if why is not None:
        return refusal(why, 409)
    # The folder is chosen here, and the ledger's row committed before the
    # program is written.
    planned = [f"{os.urandom(16).hex()}/{name}" for _, _, name, _, _ in new]
    started = now()
    try:
        for location in planned:
            db.session.add(PoolFile(location=location, challenge_id=challenge_id,
                                    pending_since=started, seal=seal(challenge_id, location)))
        db.session.commit()
    except OperationalError as error:
        db.session.rollback()
        return refused_by(error)
    try:
        uploader = get_uploader()
        for location, (number, flag, name, digest, data) in zip(planned, new):
            # At the ledger's location, as it is: every CTFd's uploader
            # stores a file there (its upload() would choose the folder).
            uploader.store(io.BytesIO(data), location)
            db.session.add(PoolVariant(challenge_id=challenge_id, number=number, flag=flag,
                                       flag_sha256=flag_digest(flag), file_name=name,
                                       location=location, sha256=digest))
        PoolFile.query.filter(PoolFile.location.in_(planned)).update(
            {"pending_since": None}, synchronize_session=False)
        db.session.commit()
    except IntegrityError:
        withdraw(planned)
        return refusal("another load added some of these variants at the same moment; "
                       "nothing was added: load again", 409)
    except Exception as error:  # any storage's refusal: S3's are no OSError
        withdraw(planned)
        return refused_by(error)
    return {"success": True, "data": {"added": len(new), "kept": len(variants) - len(new),
                                      "total": PoolVariant.query.filter_by(
                                          challenge_id=challenge_id).count()}}

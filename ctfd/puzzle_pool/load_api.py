"""The admins' load of variants (python3 -m tools.load_pool): checked whole,
then every program stored and every row written, or nothing."""

import io
import os

from flask import request
from sqlalchemy.exc import IntegrityError, OperationalError

from CTFd.models import db
from CTFd.utils.decorators import admins_only
from CTFd.utils.uploads import get_uploader

from .blueprint import not_a_pool, refusal, route
from .challenge import pool_challenge
from .models import PoolFile, PoolVariant
from .names import LOAD_ROUTE
from .rules import BadInput, flag_digest, parse_load
from .storage import delete_programs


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
    clashes = (PoolVariant.query.filter_by(challenge_id=challenge_id)
               .filter(PoolVariant.flag_sha256.in_([flag_digest(v[1]) for v in new])).first()
               if new else None)
    if clashes is not None:
        return f"a flag is loaded already as variant {clashes.number}; nothing was added", new
    return None, new


@route(LOAD_ROUTE, methods=["POST"])
@admins_only
def load_variants(challenge_id):
    """Adds variants (JSON: {"variants": [{id, flag, file, sha256, zip}]},
    the zip in base64). A variant already loaded with the same flag, file and
    program is kept as it is, with its assignment; one that differs is
    refused. All of a load is stored, or nothing."""
    if pool_challenge(challenge_id) is None:
        return not_a_pool(challenge_id)
    try:
        variants = parse_load(request_json())
    except BadInput as bad:
        return refusal(str(bad))
    why, new = conflict(challenge_id, variants)
    if why is not None:
        return refusal(why, 409)
    locations = []
    try:
        uploader = get_uploader()
        for number, flag, name, digest, data in new:
            # The folder is chosen here, so that a program the storage took
            # only in part is known, and deleted with the rest.
            folder = os.urandom(16).hex()
            locations.append(f"{folder}/{name}")
            location = uploader.upload(io.BytesIO(data), name, path=folder)
            if location != locations[-1]:
                locations.append(location)
            db.session.add(PoolFile(location=location))
            db.session.add(PoolVariant(challenge_id=challenge_id, number=number, flag=flag,
                                       flag_sha256=flag_digest(flag), file_name=name,
                                       location=location, sha256=digest))
        db.session.commit()
    except IntegrityError:
        db.session.rollback()
        delete_programs(locations)
        return refusal("another load added some of these variants at the same moment; "
                       "nothing was added: load again", 409)
    except (OSError, OperationalError) as error:
        db.session.rollback()
        delete_programs(locations)
        where = "database" if isinstance(error, OperationalError) else "file storage"
        return refusal(f"CTFd's {where} refused the programs "
                       f"({getattr(error, 'strerror', None) or type(error).__name__}); "
                       "nothing was added: load again when it works", 503)
    except BaseException:
        db.session.rollback()
        delete_programs(locations)
        raise
    return {"success": True, "data": {"added": len(new), "kept": len(variants) - len(new),
                                      "total": PoolVariant.query.filter_by(
                                          challenge_id=challenge_id).count()}}

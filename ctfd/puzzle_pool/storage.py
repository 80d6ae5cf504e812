"""The programs in CTFd's file storage (the upload folder or S3), kept
without an entry in CTFd's file table: nothing but the plugin's routes reaches
them. A ledger of them (PoolFile) outlives the variants, so that a program
whose variant CTFd deleted behind the plugin's back (its reset), or whose
delete the storage refused, is deleted later.

Rows come from the plugin's own loads, but also from CTFd's import of a
backup, which anyone may have edited. So a variant is served only where its
program is one the plugin stored for its pool (a ledger row of that pool, in
the upload form, no file of CTFd's own) and, before it is first handed out,
its bytes are its sha256. And the ledger deletes only rows it can prove it
wrote: each carries a seal made with the server's SECRET_KEY, which no
backup holds."""

import datetime
import hashlib
import os

from flask import current_app
from sqlalchemy import and_, exists, or_, select

from CTFd.cache import cache
from CTFd.models import Challenges, Files, db
from CTFd.utils.uploads import get_uploader

from .models import PoolFile, PoolVariant, now
from .pages import try_again_page, unservable_page
from .rules import in_upload_form, ledger_seal, sealed
from .texts import STORAGE_DOWN

# A program that a load has been storing for longer than this was left by a
# load that failed (a load takes minutes at most).
PENDING_S = 3600
# Set once the storage's check has run since CTFd's cache was last emptied
# (CTFd's import empties it at its end): the next download runs it first.
CHECKED_SINCE_CLEARED = "puzzle_pool_checked_since_cleared"
CHECKING = "puzzle_pool_checking"
CHECK_LOCK_S = 300


class StorageDown(Exception):
    """The storage cannot be reached to tell whether a program is there."""


def secret_key():
    key = current_app.config["SECRET_KEY"]
    return key if isinstance(key, bytes) else key.encode("utf-8")


def seal(challenge_id, location):
    """The ledger row's seal of a program this server stores for a pool."""
    return ledger_seal(secret_key(), challenge_id, location)


def serve(location, unservable=False):
    """The program's download: CTFd's uploader's answer (a file, or S3's
    redirect). A program of another form or known unservable gets the
    plugin's 503 page; so does one that the upload folder lacks, and its
    variant is marked. While the upload folder itself is not there (a mount
    lost), the answer is a 503 that passes."""
    if unservable or not in_upload_form(location):
        return unservable_page()
    uploader = get_uploader()
    try:
        return uploader.download(location)
    except (OSError, TypeError):  # a file gone from the folder (safe_join gives None)
        if not reachable(uploader):
            return try_again_page(STORAGE_DOWN)
        PoolVariant.query.filter_by(location=location).update(
            {"missing_since": now()}, synchronize_session=False)
        db.session.commit()
        return unservable_page()


def reachable(uploader):
    """Whether the storage is there to tell a missing file: the upload
    folder is a folder (S3's download asks nothing of the store)."""
    base = getattr(uploader, "base_path", None)
    return base is None or os.path.isdir(base)


def folder_of(location):
    return location.split("/", 1)[0]


def ctfd_folders():
    """The folders of CTFd's own files: never served or deleted (the upload
    folder's delete removes a whole folder)."""
    return {folder_of(location) for (location,) in db.session.query(Files.location)
            if location}


def stored_for_its_pool(variant):
    """SQL: the variant's location is one the ledger stored for its pool (or
    for none, a row of an older version) and no file of CTFd's own."""
    ledger = exists(select(PoolFile.id).where(
        PoolFile.location == variant.location,
        or_(PoolFile.challenge_id == variant.challenge_id, PoolFile.challenge_id.is_(None))))
    # CTFd's file table has no index of locations: its locations are read
    # once for a statement (a set the database keeps), not once for each row.
    ctfds = select(Files.location).where(Files.location.isnot(None))
    return and_(ledger, variant.location.notin_(ctfds))


def servable(variant):
    """Whether a variant's row may be served: not marked, in the upload form,
    and stored by the plugin for its pool."""
    return variant.missing_since is None and in_upload_form(variant.location) and \
        bool(db.session.query(stored_for_its_pool(PoolVariant)).filter(
            PoolVariant.id == variant.id).scalar())


def delete_programs(locations):
    """Deletes programs from the storage, stopping at the first it refuses
    (the storage is down: the rest wait for the next sweep); the locations
    now gone. A location of another form is never followed, and counts as
    gone: nothing there is the plugin's to delete."""
    uploader = get_uploader()
    if not reachable(uploader):  # its delete would find nothing, and say so
        return []
    gone = []
    for location in locations:
        if in_upload_form(location):
            try:
                uploader.delete(location)
            except Exception:  # any storage's refusal, S3's too
                break
        gone.append(location)
    return gone


def orphans_query():
    """The ledger's programs that the plugin may delete: no variant names
    them, and their pool is gone or their load failed."""
    stale = now() - datetime.timedelta(seconds=PENDING_S)
    # The few rows whose pool is gone or whose load failed first, then those
    # of them that no variant names (by the index of locations): a ledger of
    # every pool's programs is read once, not joined row by row.
    pool_gone = and_(PoolFile.challenge_id.isnot(None),
                     ~exists(select(Challenges.id).where(Challenges.id == PoolFile.challenge_id)))
    named = exists(select(PoolVariant.id).where(PoolVariant.location == PoolFile.location))
    return (db.session.query(PoolFile.id, PoolFile.location, PoolFile.challenge_id,
                             PoolFile.seal)
            .filter(or_(pool_gone, PoolFile.pending_since < stale), ~named))


def undeleted_programs():
    """How many programs wait to be deleted (the storage refused, or no
    sweep has run since)."""
    return orphans_query().count()


def drop_from_ledger(locations):
    """Drops the ledger's rows of programs that are gone (or never were the
    plugin's)."""
    if locations:
        PoolFile.query.filter(PoolFile.location.in_(locations)).delete(
            synchronize_session=False)
    db.session.commit()


def sweep_orphans():
    """Deletes the programs that no variant names any more and whose pool is
    gone (CTFd's reset deletes challenges and their variants without the
    plugin), or whose load failed; a row stays until its program is gone.
    A row this server cannot prove it wrote (no seal of its key: a crafted
    backup's, or one imported from a server of another SECRET_KEY), or that
    names a folder of CTFd's own files, goes and its file stays."""
    orphans = orphans_query().all()
    if not orphans:
        return
    protected, key = ctfd_folders(), secret_key()
    foreign = [orphan.location for orphan in orphans
               if folder_of(orphan.location) in protected
               or not sealed(orphan.seal, key, orphan.challenge_id, orphan.location)]
    if foreign:
        current_app.logger.warning("puzzle_pool: %d ledger rows not of this server's loads "
                                   "dropped, their files left in place", len(foreign))
    drop_from_ledger(foreign + delete_programs([orphan.location for orphan in orphans
                                                if orphan.location not in foreign]))


def s3_prefix(uploader):
    """The prefix of CTFd's keys in the bucket (CTFd 3.8's AWS_S3_CUSTOM_PREFIX;
    3.6 and 3.7 have none)."""
    return getattr(uploader, "s3_prefix", None) or ""


def present(locations):
    """Of the locations, those the storage holds, as cheaply as it tells:
    the upload folder's files, or S3's listing of the bucket (a page of a
    thousand objects a request)."""
    uploader = get_uploader()
    if not reachable(uploader):
        raise StorageDown(f"the upload folder {uploader.base_path} is not a folder")
    if hasattr(uploader, "base_path"):
        return {location for location in locations
                if os.path.isfile(os.path.join(uploader.base_path, location))}
    if hasattr(uploader, "s3"):
        prefix = s3_prefix(uploader)
        keys = set()
        for page in uploader.s3.get_paginator("list_objects_v2").paginate(
                Bucket=uploader.bucket, Prefix=prefix):
            keys.update(item["Key"][len(prefix):] for item in page.get("Contents", []))
        # A listing may lag the objects just stored (S3-compatible stores
        # update it afterwards): one the listing lacks is asked for itself.
        return {location for location in locations
                if location in keys or held_by_s3(uploader, prefix + location)}
    return set(locations)  # a storage it cannot list: taken as whole


def asked_of_s3(ask):
    """What the bucket answers ask(), or None where it says the object is
    not there; StorageDown where it cannot say."""
    try:
        return ask()
    except Exception as error:  # botocore's errors, without importing botocore
        code = str(getattr(error, "response", {}).get("Error", {}).get("Code", ""))
        if code in ("NoSuchKey", "404", "NotFound"):
            return None
        raise StorageDown(str(error)) from error


def held_by_s3(uploader, key):
    """Whether the bucket holds the object (HEAD)."""
    return asked_of_s3(lambda: uploader.s3.head_object(Bucket=uploader.bucket,
                                                       Key=key)) is not None


def sha256_of_blocks(blocks):
    digest = hashlib.sha256()
    for block in blocks:
        digest.update(block)
    return digest.hexdigest()


def digest_of(location):
    """The sha256 of a stored program, or None where the storage lacks it;
    StorageDown where it cannot tell. Read from the store on S3 (CTFd's own
    open() leaves a copy in the local upload folder), else from the folder."""
    uploader = get_uploader()
    if hasattr(uploader, "s3"):
        return asked_of_s3(lambda: sha256_of_blocks(uploader.s3.get_object(
            Bucket=uploader.bucket, Key=s3_prefix(uploader) + location)["Body"]
            .iter_chunks(1 << 20)))
    if not reachable(uploader):
        raise StorageDown(f"the upload folder {uploader.base_path} is not a folder")
    try:
        with open(os.path.join(uploader.base_path, location), "rb") as program:
            return sha256_of_blocks(iter(lambda: program.read(1 << 20), b""))
    except FileNotFoundError:
        return None


def its_own_program(location, sha256):
    """Whether a variant just taken (one stored_for_its_pool) would serve
    what the plugin stored for it: a location in the upload form holding
    bytes of its sha256. StorageDown where the storage cannot tell."""
    return in_upload_form(location) and digest_of(location) == sha256


def mark_unservable(variant_id):
    PoolVariant.query.filter_by(id=variant_id).update({"missing_since": now()},
                                                      synchronize_session=False)
    db.session.commit()


def unservable_rows(rows):
    """Of variants' rows, the ids of those that cannot be served: a location
    out of the upload form, of no ledger row of their pool, in a folder of
    CTFd's own files, missing from the storage, or shared with another
    variant and not of its sha256 (a row pointed at another's program)."""
    ledger = {(location, challenge_id) for location, challenge_id in
              db.session.query(PoolFile.location, PoolFile.challenge_id)}
    protected = ctfd_folders()

    def recorded(row):
        return in_upload_form(row.location) and folder_of(row.location) not in protected and (
            (row.location, row.challenge_id) in ledger or (row.location, None) in ledger)
    candidates = [row for row in rows if recorded(row)]
    found = present([row.location for row in candidates])
    sharing = {}
    for row in candidates:
        sharing.setdefault(row.location, []).append(row)
    wrong = set()
    for location, rows_there in sharing.items():
        # Read where a location is shared, which no load ever makes, and for a
        # row marked before that comes back: its bytes are checked once more.
        if location in found and (len(rows_there) > 1 or any(
                row.missing_since is not None for row in rows_there)):
            stored = digest_of(location)
            wrong.update(row.id for row in rows_there if row.sha256 != stored)
    good = {row.id for row in candidates if row.location in found and row.id not in wrong}
    return {row.id for row in rows} - good


def mark_missing():
    """Marks the variants that cannot be served (unservable_rows: a backup
    cut short, a file deleted behind CTFd's back, a crafted row), and
    unmarks those found whole again."""
    rows = db.session.query(PoolVariant.id, PoolVariant.challenge_id, PoolVariant.location,
                            PoolVariant.sha256, PoolVariant.missing_since).all()
    if not rows:
        return
    bad = unservable_rows(rows)
    lost = [row.id for row in rows if row.id in bad and row.missing_since is None]
    back = [row.id for row in rows if row.id not in bad and row.missing_since is not None]
    for ids, value in ((lost, now()), (back, None)):
        for first in range(0, len(ids), 500):
            PoolVariant.query.filter(PoolVariant.id.in_(ids[first:first + 500])).update(
                {"missing_since": value}, synchronize_session=False)
    db.session.commit()
    if lost:
        current_app.logger.warning("puzzle_pool: %d variants cannot be served", len(lost))


def check_storage():
    """The storage's check, and the mark that it has run since CTFd's cache
    was emptied."""
    mark_missing()
    cache.set(CHECKED_SINCE_CLEARED, True, timeout=0)


def checked_since_cleared():
    """Runs the storage's check if none has run since CTFd's cache was
    emptied (its import ends so), one process at a time: a program that the
    imported rows name and the storage lacks is then known before it is
    served. A check that fails (the storage down) is left to the next
    request."""
    if cache.get(CHECKED_SINCE_CLEARED) or not cache.add(CHECKING, True, timeout=CHECK_LOCK_S):
        return
    try:
        check_storage()
    except Exception:  # the storage or the database failing: the next request tries again
        db.session.rollback()
        current_app.logger.exception("puzzle_pool: the storage's check failed")
    finally:
        cache.delete(CHECKING)

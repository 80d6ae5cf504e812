"""The programs in CTFd's file storage (the upload folder or S3), kept
without an entry in CTFd's file table: nothing but the plugin's routes reaches
them. A ledger of them (PoolFile) outlives the variants, so that a program
whose variant CTFd deleted behind the plugin's back (its reset), or whose
delete the storage refused, is deleted later. The ledger deletes only what
the plugin can show it stored: a program of a pool that is gone, or of a
load that failed; never a file in a folder of CTFd's own files."""

import collections
import datetime
import hashlib
import os

from flask import Response, current_app, render_template
from sqlalchemy import and_, or_

from CTFd.models import Challenges, Files, db
from CTFd.utils.uploads import get_uploader

from .models import PoolFile, PoolVariant
from .rules import in_upload_form

# A program that a load has been storing for longer than this was left by a
# load that failed (a load takes minutes at most).
PENDING_S = 3600
UNSERVABLE = "This puzzle's file cannot be served. Please tell the organisers."
STORAGE_DOWN = ("The puzzle's file storage cannot be reached right now; please try again "
                "in a moment.")


def now():
    return datetime.datetime.utcnow()


def unservable_page():
    return render_template("puzzle_pool_message.html", message=UNSERVABLE), 503


def try_again_page(message):
    """A 503 that passes: the plugin's page asks the player to try again in
    a moment, as Retry-After tells clients. Where the page's frame cannot be
    drawn (it reads CTFd's settings, perhaps from a database that is down),
    the message alone."""
    headers = {"Retry-After": "5"}
    try:
        return render_template("puzzle_pool_message.html", message=message), 503, headers
    except Exception:
        return Response(message + "\n", 503, headers, mimetype="text/plain")


def serve(location, missing=False):
    """The program's download: CTFd's uploader's answer (a file, or S3's
    redirect). A program of another form or known missing gets the plugin's
    503 page; so does one that the upload folder lacks, and its variant is
    marked missing. While the upload folder itself is not there (a mount
    lost), the answer is a 503 that passes."""
    if missing or not in_upload_form(location):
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
    """The folders of CTFd's own files: never deleted (the upload folder's
    delete removes a whole folder)."""
    return {folder_of(location) for (location,) in db.session.query(Files.location)
            if location}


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
            except Exception:  # noqa: BLE001 (any storage's refusal, S3's too)
                break
        gone.append(location)
    return gone


def orphans_query():
    """The ledger's programs that the plugin may delete: no variant names
    them, and their pool is gone or their load failed."""
    stale = now() - datetime.timedelta(seconds=PENDING_S)
    return (db.session.query(PoolFile.id, PoolFile.location)
            .outerjoin(PoolVariant, PoolVariant.location == PoolFile.location)
            .outerjoin(Challenges, Challenges.id == PoolFile.challenge_id)
            .filter(PoolVariant.id.is_(None),
                    or_(and_(PoolFile.challenge_id.isnot(None), Challenges.id.is_(None)),
                        PoolFile.pending_since < stale)))


def undeleted_programs():
    """How many programs wait to be deleted (the storage refused, or no
    sweep has run since)."""
    return orphans_query().count()


def forget(locations):
    """Drops the ledger's rows of programs that are gone."""
    if locations:
        PoolFile.query.filter(PoolFile.location.in_(locations)).delete(
            synchronize_session=False)
    db.session.commit()


def sweep_orphans():
    """Deletes the programs that no variant names any more and whose pool is
    gone (CTFd's reset deletes challenges and their variants without the
    plugin), or whose load failed; a row stays until its program is gone."""
    orphans = orphans_query().all()
    if not orphans:
        return
    # A row that names a folder of CTFd's own files (a crafted backup's) is
    # not the plugin's: it goes, the file stays.
    protected = ctfd_folders()
    foreign = [orphan.location for orphan in orphans if folder_of(orphan.location) in protected]
    forget(foreign + delete_programs([orphan.location for orphan in orphans
                                      if orphan.location not in foreign]))


def present(locations):
    """Of the locations, those the storage holds, as cheaply as it tells:
    the upload folder's files, or S3's listing of the bucket (a page of a
    thousand objects a request)."""
    uploader = get_uploader()
    if not reachable(uploader):
        raise OSError(f"the upload folder {uploader.base_path} is not a folder")
    if hasattr(uploader, "base_path"):
        return {location for location in locations
                if os.path.isfile(os.path.join(uploader.base_path, location))}
    if hasattr(uploader, "s3"):
        prefix = uploader.s3_prefix or ""
        keys = set()
        for page in uploader.s3.get_paginator("list_objects_v2").paginate(
                Bucket=uploader.bucket, Prefix=prefix):
            keys.update(item["Key"][len(prefix):] for item in page.get("Contents", []))
        return set(locations) & keys
    return set(locations)  # a storage it cannot list: taken as whole


def digest_of(location):
    """The sha256 of a stored program: read from the store on S3 (CTFd's own
    open() leaves a copy in the local upload folder), else from the folder."""
    uploader, digest = get_uploader(), hashlib.sha256()
    if hasattr(uploader, "s3"):
        body = uploader.s3.get_object(Bucket=uploader.bucket,
                                      Key=(uploader.s3_prefix or "") + location)["Body"]
        for block in body.iter_chunks(1 << 20):
            digest.update(block)
        return digest.hexdigest()
    with uploader.open(location, mode="rb") as program:
        for block in iter(lambda: program.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def not_their_own(rows):
    """Of rows that share a location (a crafted backup pointing a variant
    at another's program), those whose sha256 is not the program's: read
    once a shared location, which no load ever makes."""
    by_location = collections.defaultdict(list)
    for row in rows:
        by_location[row.location].append(row)
    wrong = set()
    for location, sharing in by_location.items():
        if len(sharing) > 1:
            stored = digest_of(location)
            wrong.update(row.id for row in sharing if row.sha256 != stored)
    return wrong


def mark_missing():
    """Marks the variants whose own program the storage lacks (a backup cut
    short, a file deleted behind CTFd's back, a row pointed at another
    variant's program), and unmarks those found again."""
    rows = db.session.query(PoolVariant.id, PoolVariant.location, PoolVariant.sha256,
                            PoolVariant.missing_since)
    rows = [row for row in rows if in_upload_form(row.location)]
    if not rows:
        return
    found = present([row.location for row in rows])
    wrong = not_their_own([row for row in rows if row.location in found])

    def servable(row):
        return row.location in found and row.id not in wrong
    lost = [row.id for row in rows if not servable(row) and row.missing_since is None]
    back = [row.id for row in rows if servable(row) and row.missing_since is not None]
    for ids, value in ((lost, now()), (back, None)):
        for first in range(0, len(ids), 500):
            PoolVariant.query.filter(PoolVariant.id.in_(ids[first:first + 500])).update(
                {"missing_since": value}, synchronize_session=False)
    db.session.commit()
    if lost:
        current_app.logger.warning("puzzle_pool: %d programs missing from the storage",
                                   len(lost))

"""The programs in CTFd's file storage (the upload folder or S3), kept
without an entry in CTFd's file table: nothing but the plugin's routes reaches
them. A ledger of them (PoolFile) outlives the variants, so that a program
whose variant CTFd deleted behind the plugin's back (its reset) is deleted
too."""

import contextlib

from flask import render_template

from CTFd.models import db
from CTFd.utils.uploads import get_uploader

from .models import PoolFile, PoolVariant
from .rules import in_upload_form


def serve(location):
    if not in_upload_form(location):
        return render_template("puzzle_pool_message.html", message=(
            "This puzzle's file cannot be served. Please tell the organisers.")), 503
    return get_uploader().download(location)


def delete_programs(locations):
    """Deletes programs from the storage; a location of another form is never
    followed."""
    uploader = get_uploader()
    for location in filter(in_upload_form, locations):
        with contextlib.suppress(Exception):  # a file already gone is fine
            uploader.delete(location)


def sweep_orphans():
    """Deletes the programs that no variant names any more (CTFd's reset
    deletes challenges and their variants without the plugin). A location of
    another form is never followed: its row goes, the path is left alone."""
    orphans = (db.session.query(PoolFile.id, PoolFile.location)
               .outerjoin(PoolVariant, PoolVariant.location == PoolFile.location)
               .filter(PoolVariant.id.is_(None)).all())
    if not orphans:
        return
    delete_programs([orphan.location for orphan in orphans])
    PoolFile.query.filter(PoolFile.id.in_([orphan.id for orphan in orphans])) \
        .delete(synchronize_session=False)
    db.session.commit()

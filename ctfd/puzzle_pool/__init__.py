"""A CTFd plugin that hands each account (a team, or a user in user mode) its
own variant of the puzzle and accepts only that variant's flag.

- A challenge type, `puzzle_pool`, whose view has a download button. The
  first download of an account takes the next free variant of the pool; the
  account keeps it for the rest of the event, whichever member downloads,
  across restarts. The database holds that: a variant is taken with one
  conditional update, and no account may hold two (a unique constraint), so
  workers serving the same moment never hand out one variant twice.
- A submission is correct only when it is the account's own flag. Another
  variant's flag is incorrect, and recorded as a shared flag: who submitted
  it, whose it was, when.
- Admins load the pool over the API (tools/load_pool.py), see the pool, the
  accounts waiting when it is used up, and the shared flags at
  /admin/puzzle_pool, and export the shared flags as CSV.

Variants are stored in the database and served by this plugin alone, never
as challenge files, so nobody reaches another account's variant.

Copy this folder into CTFd's CTFd/plugins/ and restart CTFd.
"""

import base64
import binascii
import csv
import datetime
import hashlib
import hmac
import io
import random
import time

from flask import Blueprint, Response, abort, render_template, request, send_file
from sqlalchemy.exc import IntegrityError, OperationalError

from CTFd.models import Challenges, Solves, Teams, Users, db
from CTFd.plugins import register_admin_plugin_menu_bar, register_plugin_assets_directory
from CTFd.plugins.challenges import CHALLENGE_CLASSES, BaseChallenge, ChallengeResponse
from CTFd.utils.config import is_teams_mode
from CTFd.utils.config.visibility import challenges_visible
from CTFd.utils.dates import ctf_ended, ctftime, view_after_ctf
from CTFd.utils.decorators import admins_only, authed_only
from CTFd.utils.user import get_current_user, get_ip

TYPE = "puzzle_pool"
ASSETS = f"/plugins/{TYPE}/assets/"
EXHAUSTED = ("Every variant of this puzzle has been handed out. Please ask the organisers: "
             "they will add more, and your download will then work.")
ASSIGN_TRIES = 50
BATCH_LIMIT = 500


class PoolVariant(db.Model):
    __tablename__ = "puzzle_pool_variants"
    __table_args__ = (db.UniqueConstraint("challenge_id", "number"),
                      db.UniqueConstraint("challenge_id", "flag"),
                      # No account holds two variants of a challenge.
                      db.UniqueConstraint("challenge_id", "account_id"))
    id = db.Column(db.Integer, primary_key=True)
    challenge_id = db.Column(db.Integer, db.ForeignKey("challenges.id", ondelete="CASCADE"),
                             nullable=False, index=True)
    number = db.Column(db.Integer, nullable=False)  # the id in the pool's manifest
    flag = db.Column(db.String(128), nullable=False)
    file_name = db.Column(db.String(128), nullable=False)
    sha256 = db.Column(db.String(64), nullable=False)
    data = db.deferred(db.Column(db.LargeBinary, nullable=False))
    account_id = db.Column(db.Integer, nullable=True)
    assigned = db.Column(db.DateTime, nullable=True)


class SharedFlag(db.Model):
    """A submission of a flag that belongs to another account's variant."""
    __tablename__ = "puzzle_pool_shared_flags"
    id = db.Column(db.Integer, primary_key=True)
    challenge_id = db.Column(db.Integer, db.ForeignKey("challenges.id", ondelete="CASCADE"),
                             nullable=False, index=True)
    account_id = db.Column(db.Integer, nullable=False)  # who submitted it
    user_id = db.Column(db.Integer, nullable=False)
    owner_account_id = db.Column(db.Integer, nullable=True)  # whose variant (none: unassigned)
    variant_number = db.Column(db.Integer, nullable=False)
    ip = db.Column(db.String(46))
    date = db.Column(db.DateTime, default=datetime.datetime.utcnow, nullable=False)


class PoolWaiting(db.Model):
    """An account that asked for a variant when none was free."""
    __tablename__ = "puzzle_pool_waiting"
    __table_args__ = (db.UniqueConstraint("challenge_id", "account_id"),)
    id = db.Column(db.Integer, primary_key=True)
    challenge_id = db.Column(db.Integer, db.ForeignKey("challenges.id", ondelete="CASCADE"),
                             nullable=False)
    account_id = db.Column(db.Integer, nullable=False)
    date = db.Column(db.DateTime, default=datetime.datetime.utcnow, nullable=False)


def now():
    return datetime.datetime.utcnow()


def when(moment):
    """A time as admins read it (UTC, to the second)."""
    return moment.isoformat(sep=" ", timespec="seconds") if moment else None


def account_name(account_id):
    if account_id is None:
        return ""
    model = Teams if is_teams_mode() else Users
    account = model.query.filter_by(id=account_id).first()
    return account.name if account else f"#{account_id}"


def own_variant(challenge_id, account_id):
    return PoolVariant.query.filter_by(challenge_id=challenge_id, account_id=account_id).first()


def assign(challenge_id, account_id):
    """The account's variant, taking the next free one the first time; None
    when the pool is used up. Safe across processes: a variant is taken only
    by an update that finds it still free, and the unique constraint refuses
    a second variant to an account that another request has just served."""
    for _ in range(ASSIGN_TRIES):
        try:
            variant = own_variant(challenge_id, account_id)
            if variant is not None:
                return variant
            free = (db.session.query(PoolVariant.id)
                    .filter_by(challenge_id=challenge_id, account_id=None)
                    .order_by(PoolVariant.number).first())
            if free is None:
                if not PoolWaiting.query.filter_by(challenge_id=challenge_id,
                                                   account_id=account_id).first():
                    db.session.add(PoolWaiting(challenge_id=challenge_id, account_id=account_id))
                db.session.commit()
                return None
            taken = (PoolVariant.query.filter_by(id=free.id, account_id=None)
                     .update({"account_id": account_id, "assigned": now()},
                             synchronize_session=False))
            PoolWaiting.query.filter_by(challenge_id=challenge_id,
                                        account_id=account_id).delete()
            db.session.commit()
            if taken:
                continue  # read it back as the account's own
        except (IntegrityError, OperationalError):
            # Another request took it, or gave this account one first, or
            # the database was busy: look again.
            db.session.rollback()
        time.sleep(random.uniform(0.005, 0.05))
    abort(503, description="The puzzle's pool is busy; please try again in a moment.")


def prerequisites_met(challenge, account_id):
    required = set((challenge.requirements or {}).get("prerequisites", []))
    if not required:
        return True
    solved = {solve.challenge_id for solve in Solves.query.filter_by(account_id=account_id)}
    return required <= solved


class PoolChallenge(BaseChallenge):
    id = TYPE
    name = "puzzle pool (one variant per team)"
    templates = {
        "create": "/plugins/challenges/assets/create.html",
        "update": "/plugins/challenges/assets/update.html",
        "view": ASSETS + "view.html",
    }
    scripts = {
        "create": "/plugins/challenges/assets/create.js",
        "update": "/plugins/challenges/assets/update.js",
        "view": "/plugins/challenges/assets/view.js",
    }
    route = ASSETS
    blueprint = Blueprint(TYPE, __name__, template_folder="templates", static_folder="assets")
    challenge_model = Challenges

    @classmethod
    def delete(cls, challenge):
        for model in (PoolVariant, SharedFlag, PoolWaiting):
            model.query.filter_by(challenge_id=challenge.id).delete()
        db.session.commit()
        super().delete(challenge)

    @classmethod
    def attempt(cls, challenge, request):
        data = request.form or request.get_json()
        submission = data["submission"].strip()
        user = get_current_user()
        if user.type == "admin":  # an admin's preview: any variant's flag is right
            found = PoolVariant.query.filter_by(challenge_id=challenge.id, flag=submission).first()
            return ChallengeResponse("correct" if found else "incorrect",
                                     "Correct" if found else "Incorrect")
        own = own_variant(challenge.id, user.account_id)
        if own is not None and hmac.compare_digest(own.flag.encode(), submission.encode()):
            return ChallengeResponse("correct", "Correct")
        owner = PoolVariant.query.filter_by(challenge_id=challenge.id, flag=submission).first()
        if owner is not None:
            db.session.add(SharedFlag(
                challenge_id=challenge.id, account_id=user.account_id, user_id=user.id,
                owner_account_id=owner.account_id, variant_number=owner.number,
                ip=get_ip(req=request)))
            db.session.commit()
        return ChallengeResponse("incorrect", "Incorrect")


pool = Blueprint("puzzle_pool", __name__, template_folder="templates")


@pool.route("/plugins/puzzle_pool/download/<int:challenge_id>")
@authed_only
def download(challenge_id):
    """The account's own variant; nothing here names a variant, so no other
    can be asked for."""
    challenge = Challenges.query.filter_by(id=challenge_id, type=TYPE).first_or_404()
    user = get_current_user()
    if user.type == "admin":
        abort(403, description="Admins fetch variants from the pool's admin page.")
    if challenge.state in ("hidden", "locked") or not challenges_visible():
        abort(404)
    if not ctftime() and not (ctf_ended() and view_after_ctf()):
        abort(403, description="The event is not running.")
    team = user.team if is_teams_mode() else None
    if user.banned or (team is not None and team.banned):
        abort(403)
    if is_teams_mode() and team is None:
        abort(403, description="Join or create a team first: each team gets its own puzzle.")
    if not prerequisites_met(challenge, user.account_id):
        abort(403)
    variant = assign(challenge.id, user.account_id)
    if variant is None:
        return render_template("puzzle_pool_message.html", message=EXHAUSTED), 503
    data = PoolVariant.query.with_entities(PoolVariant.data).filter_by(id=variant.id).scalar()
    return send_file(io.BytesIO(data), mimetype="application/zip", as_attachment=True,
                     download_name=variant.file_name, max_age=0)


def pool_challenge_or_404(challenge_id):
    return Challenges.query.filter_by(id=challenge_id, type=TYPE).first_or_404()


def bad_request(message, status=400):
    return {"success": False, "errors": [message]}, status


@pool.route("/plugins/puzzle_pool/admin/api/<int:challenge_id>/variants", methods=["POST"])
@admins_only
def load_variants(challenge_id):
    """Adds variants (JSON: {"variants": [{id, flag, file, sha256, zip}]},
    the zip in base64). A variant already loaded with the same flag and file
    is kept as it is, with its assignment; one that differs is refused."""
    pool_challenge_or_404(challenge_id)
    body = request.get_json(silent=True) or {}
    entries = body.get("variants")
    if not isinstance(entries, list) or not 0 < len(entries) <= BATCH_LIMIT:
        return bad_request(f"expected 1 to {BATCH_LIMIT} variants")
    added = kept = 0
    for entry in entries:
        try:
            number, flag, name, digest = (entry["id"], entry["flag"], entry["file"],
                                          entry["sha256"])
            data = base64.b64decode(entry["zip"], validate=True)
        except (KeyError, TypeError, binascii.Error):
            db.session.rollback()
            return bad_request("each variant needs id, flag, file, sha256 and zip (base64)")
        if not isinstance(number, int) or number < 1 or not isinstance(flag, str) \
                or not flag or not isinstance(name, str):
            db.session.rollback()
            return bad_request(f"variant {number!r}: a bad id, flag or file name")
        if hashlib.sha256(data).hexdigest() != digest:
            db.session.rollback()
            return bad_request(f"variant {number}: the zip does not match its sha256")
        loaded = PoolVariant.query.filter_by(challenge_id=challenge_id, number=number).first()
        if loaded is not None:
            if (loaded.flag, loaded.sha256) != (flag, digest):
                db.session.rollback()
                return bad_request(f"variant {number} differs from the one loaded (a pool of "
                                   "another secret or form?); nothing was added", 409)
            kept += 1
            continue
        db.session.add(PoolVariant(challenge_id=challenge_id, number=number, flag=flag,
                                   file_name=name, sha256=digest, data=data))
        added += 1
    try:
        db.session.commit()
    except IntegrityError:
        db.session.rollback()
        return bad_request("a flag is loaded already under another id; nothing was added", 409)
    return {"success": True, "data": {"added": added, "kept": kept,
                                      "total": PoolVariant.query.filter_by(
                                          challenge_id=challenge_id).count()}}


def pool_status(challenge_id):
    variants = PoolVariant.query.filter_by(challenge_id=challenge_id)
    assigned = variants.filter(PoolVariant.account_id.isnot(None))
    waiting = PoolWaiting.query.filter_by(challenge_id=challenge_id).order_by(PoolWaiting.date)
    return {
        "variants": variants.count(),
        "assigned": assigned.count(),
        "free": variants.filter(PoolVariant.account_id.is_(None)).count(),
        "waiting": [{"account_id": w.account_id, "account": account_name(w.account_id),
                     "since": when(w.date)} for w in waiting],
        "assignments": [{"variant": v.number, "account_id": v.account_id,
                         "account": account_name(v.account_id),
                         "assigned": when(v.assigned)}
                        for v in assigned.order_by(PoolVariant.number)],
    }


def shared_records(challenge_id=None):
    query = SharedFlag.query.order_by(SharedFlag.date, SharedFlag.id)
    if challenge_id is not None:
        query = query.filter_by(challenge_id=challenge_id)
    return [{"date": when(r.date), "challenge_id": r.challenge_id,
             "submitted_by": account_name(r.account_id), "submitted_by_id": r.account_id,
             "user": account_name_of_user(r.user_id), "user_id": r.user_id,
             "owner": account_name(r.owner_account_id), "owner_id": r.owner_account_id,
             "variant": r.variant_number, "ip": r.ip} for r in query]


def account_name_of_user(user_id):
    user = Users.query.filter_by(id=user_id).first()
    return user.name if user else f"#{user_id}"


@pool.route("/plugins/puzzle_pool/admin/api/<int:challenge_id>")
@admins_only
def status(challenge_id):
    pool_challenge_or_404(challenge_id)
    return {"success": True, "data": pool_status(challenge_id)}


@pool.route("/plugins/puzzle_pool/admin/api/shared")
@admins_only
def shared_json():
    return {"success": True, "data": shared_records()}


@pool.route("/admin/puzzle_pool/shared.csv")
@admins_only
def shared_csv():
    records = shared_records()
    out = io.StringIO()
    fields = ["date", "challenge_id", "submitted_by", "submitted_by_id", "user", "user_id",
              "owner", "owner_id", "variant", "ip"]
    writer = csv.DictWriter(out, fieldnames=fields)
    writer.writeheader()
    writer.writerows(records)
    return Response(out.getvalue(), mimetype="text/csv", headers={
        "Content-Disposition": "attachment; filename=shared_flags.csv"})


@pool.route("/admin/puzzle_pool")
@admins_only
def admin_page():
    challenges = Challenges.query.filter_by(type=TYPE).order_by(Challenges.id).all()
    return render_template("puzzle_pool_admin.html", exhausted=EXHAUSTED, pools=[
        {"challenge": c, "status": pool_status(c.id), "shared": shared_records(c.id)}
        for c in challenges])


@pool.route("/admin/puzzle_pool/<int:challenge_id>/variant/<int:number>")
@admins_only
def admin_variant(challenge_id, number):
    """An admin's look at any variant (to check it, or to hand it out by hand)."""
    variant = PoolVariant.query.filter_by(challenge_id=challenge_id, number=number).first_or_404()
    data = PoolVariant.query.with_entities(PoolVariant.data).filter_by(id=variant.id).scalar()
    return send_file(io.BytesIO(data), mimetype="application/zip", as_attachment=True,
                     download_name=variant.file_name, max_age=0)


def load(app):
    db.create_all()
    CHALLENGE_CLASSES[TYPE] = PoolChallenge
    register_plugin_assets_directory(app, base_path=ASSETS)
    app.register_blueprint(pool)
    register_admin_plugin_menu_bar("Puzzle pool", "/admin/puzzle_pool")

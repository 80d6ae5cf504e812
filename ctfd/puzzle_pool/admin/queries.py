"""What the admins' pages and API show of a pool, each found by the database
in a few queries whatever the pool's size."""

import datetime

from sqlalchemy import and_, case, func, or_
from sqlalchemy.orm import aliased

from CTFd.models import ChallengeFiles, Flags, Teams, Users, db

from ..models import PoolAction, PoolVariant, PoolWaiting, SharedFlag
from ..names import CHART_POINTS, LIST_LIMIT, PER_PAGE
from ..rules import flag_form, searched_number


def when(moment):
    """A time as admins read it (UTC, to the second)."""
    return moment.isoformat(sep=" ", timespec="seconds") if moment else None


def named(kind, account_id, name_now, name_then):
    """An account as a record names it: team or user, its id and name now
    (None once deleted: the database cleared the id), its name at the time."""
    return {"kind": kind, "id": account_id, "name": name_now, "name_then": name_then}


def holder_of(kind, team_id, team_name, user_id, user_name, name_then):
    """A team or a user, whichever the row ties it to; a row of an older
    version without a kind takes the one its ids name."""
    kind = kind or ("team" if team_id is not None else "user" if user_id is not None else None)
    if kind == "team":
        return named(kind, team_id, team_name, name_then)
    return named(kind, user_id, user_name, name_then)


# SQLite's lower() changes ASCII letters alone; on SQLite the search lowers
# names with Python's, as the search's own text is lowered.
SQLITE_LOWER = "puzzle_pool_lower"


def python_lower(text):
    return text.lower() if isinstance(text, str) else text


def lower_function():
    """The SQL function that lowers a name's every letter."""
    if db.engine.dialect.name != "sqlite":
        return func.lower
    # Registered on the request's own connection (pooled connections predate
    # the plugin): a cheap call, the same function each time.
    db.session.connection().connection.driver_connection.create_function(
        SQLITE_LOWER, 1, python_lower, deterministic=True)
    return getattr(func, SQLITE_LOWER)


def matching(search, *names, number=None):
    """A filter for an admin's search: a name that contains the text, in any
    case and any alphabet, or the variant whose number it is."""
    text_lower, lower = search.lower(), lower_function()
    found = [lower(name).contains(text_lower, autoescape=True) for name in names]
    searched = searched_number(search)
    if number is not None and searched is not None:
        found.append(number == searched)
    return or_(*found)


def pagination(page):
    """CTFd's own API's account of a page."""
    return {"page": page.page, "next": page.next_num, "prev": page.prev_num,
            "pages": page.pages, "per_page": page.per_page, "total": page.total}


def paged(query, page, total=None):
    """A page of a query's rows, as CTFd's admin lists page them; the rows
    are counted unless their number is known already."""
    found = query.paginate(page=page, per_page=PER_PAGE, error_out=False,
                           count=total is None)
    if total is not None:
        found.total = total
    return found


def pool_form(challenge_id):
    """The form of the pool's flags as players are told it, or None before
    a load."""
    flag = (db.session.query(PoolVariant.flag).filter(PoolVariant.challenge_id == challenge_id)
            .order_by(PoolVariant.number).limit(1).scalar())
    return flag_form(flag) if flag else None


def pool_counts(challenge_id):
    """The pool's figures, in one query."""
    waiting = (db.session.query(func.count(PoolWaiting.id))
               .filter(PoolWaiting.challenge_id == challenge_id).scalar_subquery())
    shared = (db.session.query(func.count(SharedFlag.id))
              .filter(SharedFlag.challenge_id == challenge_id).scalar_subquery())
    # What CTFd's own screens may add to a pool, which it does not use.
    flags = (db.session.query(func.count(Flags.id))
             .filter(Flags.challenge_id == challenge_id).scalar_subquery())
    files = (db.session.query(func.count(ChallengeFiles.id))
             .filter(ChallengeFiles.challenge_id == challenge_id).scalar_subquery())
    free = func.sum(case((and_(PoolVariant.account_id.is_(None),
                              PoolVariant.missing_since.is_(None)), 1), else_=0))
    total, assigned, free, waiting, shared, flags, files = (
        db.session.query(func.count(PoolVariant.id), func.count(PoolVariant.account_id),
                         free, waiting, shared, flags, files)
        .filter(PoolVariant.challenge_id == challenge_id).one())
    return {"variants": total, "assigned": assigned, "free": int(free or 0),
            "waiting": waiting, "shared": shared, "ctfd_flags": flags, "ctfd_files": files}


def unservable(challenge_id):
    """Variants that cannot be served, as the storage's check marked them
    (storage.mark_missing: at each start, right after CTFd's import, on the
    admins' pages at most once a minute, and at a first download that took
    one): their program is missing from the storage or not of their bytes,
    or their stored location is not one the plugin stored for the pool (a
    crafted backup: never served, never deleted). None is handed out; one
    held already stays its holder's, who is asked to tell the organisers,
    until an admin gives the account another. The first LIST_LIMIT numbers
    and how many; the first LIST_LIMIT held, with their holders, and how
    many. (One indexed look at the marks: a check of every row's location
    here made the overview of a pool of 10,000 five times as slow as CTFd's
    own teams page.)"""
    team, user = aliased(Teams), aliased(Users)
    rows = (db.session.query(PoolVariant, team.name, user.name)
            .outerjoin(team, team.id == PoolVariant.team_id)
            .outerjoin(user, user.id == PoolVariant.user_id)
            .filter(PoolVariant.challenge_id == challenge_id,
                    PoolVariant.missing_since.isnot(None))
            .order_by(PoolVariant.number))

    def counted(query):
        first = query.limit(LIST_LIMIT).all()
        return first, len(first) if len(first) < LIST_LIMIT else query.count()
    numbers, count = counted(rows)
    held_rows, held_count = counted(rows.filter(PoolVariant.account_id.isnot(None)))
    return {"numbers": [v.number for v, _, _ in numbers], "count": count,
            "held": [{"variant": v.number,
                      "account": holder_of(v.account_kind, v.team_id, team_name, v.user_id,
                                           user_name, v.account_name)}
                     for v, team_name, user_name in held_rows],
            "held_count": held_count}


def waiting_accounts(challenge_id):
    """The first LIST_LIMIT accounts waiting for a variant, longest first."""
    team, user = aliased(Teams), aliased(Users)
    rows = (db.session.query(PoolWaiting, team.name, user.name)
            .outerjoin(team, team.id == PoolWaiting.team_id)
            .outerjoin(user, user.id == PoolWaiting.user_id)
            .filter(PoolWaiting.challenge_id == challenge_id)
            .order_by(PoolWaiting.date, PoolWaiting.id).limit(LIST_LIMIT))
    return [{"account": holder_of(None, w.team_id, team_name, w.user_id, user_name,
                                  w.account_name), "since": when(w.date)}
            for w, team_name, user_name in rows]


def assignments(challenge_id, page=1, search="", assigned=None):
    """A page of the variants handed out, by number; with a search, those
    whose holder or taker has a name (now or then) that contains it, or
    whose number it is. Returns the rows and the page. Without a search the
    number of rows is `assigned`, where the caller knows it."""
    team, user, taker = aliased(Teams), aliased(Users), aliased(Users)
    query = (db.session.query(PoolVariant, team.name, user.name, taker.name)
             .outerjoin(team, team.id == PoolVariant.team_id)
             .outerjoin(user, user.id == PoolVariant.user_id)
             .outerjoin(taker, taker.id == PoolVariant.taken_by_user_id)
             .filter(PoolVariant.challenge_id == challenge_id,
                     PoolVariant.account_id.isnot(None))
             .order_by(PoolVariant.number))
    if search:
        query = query.filter(matching(search, team.name, user.name, taker.name,
                                      PoolVariant.account_name, PoolVariant.taken_by_name,
                                      number=PoolVariant.number))
    found = paged(query, page, None if search else assigned)
    return [{"variant": v.number,
             "account": holder_of(v.account_kind, v.team_id, team_name, v.user_id, user_name,
                                  v.account_name),
             "taken_by": named("user", v.taken_by_user_id, taker_name, v.taken_by_name),
             "assigned": when(v.assigned)}
            for v, team_name, user_name, taker_name in found.items], found


def cumulative(column, *criteria, until=None):
    """How many rows have a time up to each of CHART_POINTS moments evenly
    spread from the first to the last, and the same count at `until` (now,
    where every line of a chart ends): [[ISO time, count], ...], in two
    queries."""
    first, last = (db.session.query(func.min(column), func.max(column))
                   .filter(column.isnot(None), *criteria).one())
    if first is None:
        return []
    span = last - first
    edges = [first + span * step / CHART_POINTS for step in range(1, CHART_POINTS + 1)] \
        if span else [first]
    counts = (db.session.query(*[func.sum(case((column <= edge, 1), else_=0))
                                 for edge in edges]).filter(*criteria).one())
    if until is not None and until > edges[-1]:
        edges, counts = edges + [until], tuple(counts) + (counts[-1],)
    return [[edge.isoformat(timespec="seconds") + "Z", int(count or 0)]
            for edge, count in zip(edges, counts)]


def pool_chart(challenge_id):
    """Variants handed out and shared flags over time, as the pool's page
    draws them."""
    now = datetime.datetime.utcnow()
    return {"handed_out": cumulative(PoolVariant.assigned,
                                     PoolVariant.challenge_id == challenge_id, until=now),
            "shared": cumulative(SharedFlag.date, SharedFlag.challenge_id == challenge_id,
                                 until=now)}


def pool_status(challenge_id, page=1, search=""):
    """The pool's figures and alerts, and a page of its assignments."""
    counts = pool_counts(challenge_id)
    rows, found = assignments(challenge_id, page, search, counts["assigned"])
    blocked = unservable(challenge_id)
    return dict(counts, waiting=waiting_accounts(challenge_id),
                unservable=blocked["numbers"], unservable_count=blocked["count"],
                unservable_held=blocked["held"], unservable_held_count=blocked["held_count"],
                assignments=rows, search=search, pagination=pagination(found))


def shared_records(challenge_id=None, page=None, search=""):
    """Newest first, each account with its id and name now beside the name
    of the time; all of them, or a page (then also the page)."""
    team, user, owner_team, owner_user = (aliased(Teams), aliased(Users), aliased(Teams),
                                          aliased(Users))
    query = (db.session.query(SharedFlag, team.name, user.name, owner_team.name,
                              owner_user.name)
             .outerjoin(team, team.id == SharedFlag.submitter_team_id)
             .outerjoin(user, user.id == SharedFlag.submitter_user_id)
             .outerjoin(owner_team, owner_team.id == SharedFlag.owner_team_id)
             .outerjoin(owner_user, owner_user.id == SharedFlag.owner_user_id)
             .order_by(SharedFlag.date.desc(), SharedFlag.id.desc()))
    if challenge_id is not None:
        query = query.filter(SharedFlag.challenge_id == challenge_id)
    if search:
        query = query.filter(matching(
            search, team.name, user.name, owner_team.name, owner_user.name,
            SharedFlag.account_name, SharedFlag.user_name, SharedFlag.owner_name,
            number=SharedFlag.variant_number))
    found = paged(query, page) if page else None
    records = [{"date": when(r.date), "challenge_id": r.challenge_id,
                "submitted_by": holder_of(r.account_kind, r.submitter_team_id, team_name,
                                          r.submitter_user_id, user_name, r.account_name),
                "user": named("user", r.submitter_user_id, user_name, r.user_name),
                "owner": holder_of(r.owner_kind, r.owner_team_id, owner_team_name,
                                   r.owner_user_id, owner_user_name, r.owner_name),
                "variant": r.variant_number, "ip": r.ip}
               for r, team_name, user_name, owner_team_name, owner_user_name
               in (found.items if found else query)]
    return (records, found) if page else records


def actions(challenge_id):
    """The admins' latest LIST_LIMIT actions on the pool, newest first, each
    time as admins read it, each account as the pool's other lists name it
    (its id, its name now and then)."""
    team, user = aliased(Teams), aliased(Users)
    found = (db.session.query(PoolAction, team.name, user.name)
             .outerjoin(team, and_(PoolAction.account_kind == "team",
                                   team.id == PoolAction.account_id))
             .outerjoin(user, and_(PoolAction.account_kind == "user",
                                   user.id == PoolAction.account_id))
             .filter(PoolAction.challenge_id == challenge_id)
             .order_by(PoolAction.date.desc(), PoolAction.id.desc()).limit(LIST_LIMIT))
    return [dict(when=when(done.date), admin_name=done.admin_name, action=done.action,
                 account=named(done.account_kind,
                               done.account_id if (team_name or user_name) is not None else None,
                               team_name or user_name, done.account_name))
            for done, team_name, user_name in found]

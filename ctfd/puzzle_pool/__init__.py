"""A CTFd plugin that hands each account (a team, or a user in user mode) its
own variant of the puzzle and accepts only that variant's flag.

- A challenge type, `puzzle_pool`, whose view has a download button. The
  first download of an account takes a free variant of the pool; the
  account keeps it for the rest of the event, whichever member downloads,
  across restarts. The database holds that: a variant is taken with one
  conditional update, and no account may hold two (a unique constraint), so
  workers and app servers serving the same moment never hand out one variant
  twice.
- The account is always the one the database holds now (as CTFd's own
  attempt reads it, not its cache): a member moved to another team plays for
  that team from the next request.
- A submission is correct only when it is the account's own flag, compared
  exactly whatever the database's collation. Another variant's flag is
  incorrect and, while the event runs (when CTFd records a wrong answer),
  recorded as a shared flag: who submitted it, whose it was, when, with the
  names of the time.
- A variant and a record name their accounts by foreign keys that the
  database clears when the account is deleted: a deleted account's variant
  is retired, never handed to an account that gets the same id later, and
  no record ever names that later account.
- A disband throws a team's variant away, so a player may disband at most
  LEFT_TEAMS_LIMIT teams that hold a variant of a pool (whoever's download
  took it): past that, CTFd's disband of another is refused and the
  player's downloads take no variant for a new team. Players acting
  together lose at most LEFT_TEAMS_LIMIT variants each; what admins do, and
  another captain's disband, never counts against a player.
- Admins make the challenge (ctfcli, or CTFd's own screens, which say what
  a pool is), load its variants over the API (python3 -m tools.load_pool),
  see each pool, the accounts waiting when it is used up, and the shared
  flags at /admin/puzzle_pool (a page at a time, searched, with a chart),
  and export the shared flags as CSV. While the database fails, the
  plugin's routes answer 503 with the plugin's page ("try again in a
  moment"), never a 500.

The programs are kept in CTFd's own file storage (the upload folder or S3),
so CTFd's backups hold them and CTFd's uploader serves them, but without an
entry in CTFd's file table: nothing but this plugin's routes reaches them. A
ledger of them outlives the variants, so that a program whose variant CTFd
deleted behind the plugin's back (its reset), or whose delete the storage
refused, is deleted later; it deletes only rows this server sealed, never a
file of CTFd's own. A variant is served only where its program is one the
plugin stored for its pool, and handed out only once its bytes are checked:
rows of an edited backup serve nothing else.
The tables come from the Alembic revisions in migrations/, run by CTFd's
plugin migrations under the database's lock; on SQLite CTFd makes them from
the models, and the plugin runs the revisions to add what an older table
lacks.

Copy this folder into CTFd's CTFd/plugins/ and restart CTFd (3.6, 3.7 or
3.8; on one that lacks what it needs it stays off, and CTFd boots).

A module a concern, each importing only those above it:
  names      the version, type, routes and bounds (no CTFd)
  rules      the decisions that need no server (no CTFd)
  ctfd_rules CTFd's rules that the download copies (no CTFd)
  export     the shared flags' CSV (no CTFd)
  texts      what players and captains read (no CTFd)
  compat     what differs between CTFd's releases
  models     the tables
  pages      the plugin's own pages: a message, the 503 that passes
  storage    the programs in CTFd's file storage, their checks and ledger
  claim      taking a free variant, safe across processes
  challenge  the challenge type: its attempt and its record of a shared flag
  blueprint  the routes' blueprint, and their answer while the database fails
  download   a player's download
  load_api   the admins' load of variants
  admin/     the admins' queries, views and remedies
  hooks      around CTFd's own routes: an attempt's odd fields, CTFd's
             deletes, a captain's disband
  schema     the tables' upgrade at each start
  postgres_waits  psycopg2's waits handed to gevent
  start      the start in a worker: tables, checks, type, routes, hooks
"""


def load(app):
    # CTFd's modules are imported at CTFd's call, not with the package: names,
    # rules and texts then import without CTFd (the organiser's tools and the
    # tests read them). A CTFd that lacks what the plugin needs boots without
    # it, said in one line: CTFd's loader would let the error stop the server.
    from .names import PLUGIN, SUPPORTED
    try:
        from .start import start
    except ImportError as missing:
        app.logger.error("%s: off, this CTFd lacks %s (the plugin runs on %s)", PLUGIN,
                         missing.name or missing, SUPPORTED)
        return
    start(app)

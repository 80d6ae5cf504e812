"""The plugin's names and bounds: its version, its challenge type, its routes,
the bounds of a load and the size of an admin's page. Imports nothing of CTFd,
so that the organiser's tools, the tests and the benchmarks read them from
here."""

import os
import re

VERSION = "1.2.0"
# The CTFd releases the plugin is tested on; it stays off on one older.
SUPPORTED = "CTFd 3.6, 3.7 and 3.8"
OLDEST_CTFD = (3, 6)

TYPE = "puzzle_pool"
# CTFd loads the plugin as CTFd.plugins.<its folder's name>; its assets are
# served under that name.
PLUGIN = os.path.basename(os.path.dirname(os.path.abspath(__file__)))
ASSETS = f"/plugins/{PLUGIN}/assets/"

# Where players and admins reach the pool: a player's download; the admins'
# pages under ADMIN and their JSON under ADMIN_API, where tools.load_pool
# loads variants at LOAD_ROUTE.
DOWNLOAD_ROUTE = f"/plugins/{TYPE}/download/{{challenge_id}}"
ADMIN = f"/admin/{TYPE}"
ADMIN_API = f"{ADMIN}/api"
STATUS_ROUTE = f"{ADMIN_API}/{{challenge_id}}"
CHART_ROUTE = f"{ADMIN_API}/{{challenge_id}}/chart"
LOAD_ROUTE = f"{ADMIN_API}/{{challenge_id}}/variants"
SHARED_ROUTE = f"{ADMIN_API}/shared"
SHARED_CSV_ROUTE = f"{ADMIN}/shared.csv"
POOL_PAGE_ROUTE = f"{ADMIN}/{{challenge_id}}"
VARIANT_ROUTE = f"{ADMIN}/{{challenge_id}}/variant/{{number}}"
# The admins' remedies, forms of the pool's page.
GIVE_ROUTE = f"{ADMIN}/{{challenge_id}}/give"
LIFT_ROUTE = f"{ADMIN}/{{challenge_id}}/lift"

# A player disbands at most this many teams that hold a variant of a pool
# (whoever's download took it); then its disband of another such team is
# refused, and its downloads take no variant for a new team.
LEFT_TEAMS_LIMIT = 2

# Bounds of what a load may hold; the tables' columns are sized to them.
BATCH_LIMIT = 500
MAX_ID = 2**31 - 1
MAX_FLAG = 128
MAX_FILE_NAME = 128
MAX_ZIP_BYTES = 16 * 1024 * 1024

# Rows on a page of the admin's lists and API, as CTFd's own admin lists;
# the lists beside the figures (waiting, unservable) show at most this many.
PER_PAGE = 50
LIST_LIMIT = 50
CHART_POINTS = 60
MAX_SEARCH = 128

# Where CTFd's uploader puts a file: a folder of 32 hex digits (CTFd writes
# lower case; either stays in the upload folder) and the name.
LOCATION = re.compile("[0-9a-fA-F]{32}/[A-Za-z0-9][A-Za-z0-9._-]*")
# A file name that CTFd's uploaders store as it is (they strip "." and "_"
# from the ends).
FILE_NAME = re.compile(r"[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?")
SHA256 = re.compile(r"[0-9a-f]{64}")
FLAG = re.compile(r"[\x21-\x7e]([\x20-\x7e]*[\x21-\x7e])?")

# The free variants of a pool in the order they are handed out.
FREE_INDEX = "ix_puzzle_pool_variants_free"
# The variants by their program's location.
LOCATION_INDEX = "ix_puzzle_pool_variants_location"
# Each pool's shared-flag records by variant: what a first download reads.
RECORDS_INDEX = "ix_puzzle_pool_shared_flags_variant"
# What a variant's row takes when it is handed out.
TAKEN = ("team_id", "user_id", "account_id", "account_name", "account_kind", "assigned",
         "taken_by_user_id", "taken_by_name")

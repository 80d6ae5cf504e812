"""The ledger's seals, and the variants by location.

- puzzle_pool_files.seal: an HMAC of the row's pool and location with the
  server's SECRET_KEY; only a sealed row's program is ever deleted. The rows
  there at the upgrade are the plugin's own and are sealed, unless CTFd is
  importing a backup, whose rows anyone may have edited: those stay
  unsealed, and their programs are never deleted.
- An index of the variants by location, through which the ledger's sweep
  and the admins' overview find the programs no variant names.

Done only where missing: on SQLite CTFd makes them from the models, and
this revision runs at every start.

Revision ID: 0006_seals_and_locations
Revises: 0005_records_by_variant
"""

import importlib
import os

import sqlalchemy as sa
from flask import current_app

from CTFd.plugins.migrations import get_columns_for_table
from CTFd.utils import import_in_progress

revision = "0006_seals_and_locations"
down_revision = "0005_records_by_variant"
branch_labels = None
depends_on = None

LOCATION_INDEX = "ix_puzzle_pool_variants_location"
PLUGIN = os.path.basename(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def seal_rows(op):
    rules = importlib.import_module(f"CTFd.plugins.{PLUGIN}.rules")
    key = current_app.config["SECRET_KEY"]
    key = key if isinstance(key, bytes) else key.encode("utf-8")
    bind = op.get_bind()
    rows = bind.execute(sa.text("SELECT id, challenge_id, location FROM puzzle_pool_files"))
    for row_id, challenge_id, location in rows.fetchall():
        bind.execute(sa.text("UPDATE puzzle_pool_files SET seal = :seal WHERE id = :id"),
                     {"seal": rules.ledger_seal(key, challenge_id, location), "id": row_id})


def upgrade(op=None):
    if "seal" not in set(get_columns_for_table(op, "puzzle_pool_files", names_only=True)):
        op.add_column("puzzle_pool_files", sa.Column("seal", sa.String(64), nullable=True))
        if not import_in_progress():
            seal_rows(op)
    indexes = sa.inspect(op.get_bind()).get_indexes("puzzle_pool_variants")
    if LOCATION_INDEX not in {index["name"] for index in indexes}:
        op.create_index(LOCATION_INDEX, "puzzle_pool_variants", ["location"])


def downgrade(op=None):
    op.drop_index(LOCATION_INDEX, table_name="puzzle_pool_variants")
    op.drop_column("puzzle_pool_files", "seal")

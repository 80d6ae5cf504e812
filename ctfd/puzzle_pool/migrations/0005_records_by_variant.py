"""An index of each pool's shared-flag records by variant, so that a first
download reads (and, on MySQL and MariaDB, locks) the records of the variant
it takes alone, however many the pool holds.

Done only where missing: on SQLite CTFd makes it from the models, and this
revision runs at every start.

Revision ID: 0005_records_by_variant
Revises: 0004_ledger_owners
"""

import sqlalchemy as sa

revision = "0005_records_by_variant"
down_revision = "0004_ledger_owners"
branch_labels = None
depends_on = None

RECORDS_INDEX = "ix_puzzle_pool_shared_flags_variant"


def upgrade(op=None):
    indexes = sa.inspect(op.get_bind()).get_indexes("puzzle_pool_shared_flags")
    if RECORDS_INDEX not in {index["name"] for index in indexes}:
        op.create_index(RECORDS_INDEX, "puzzle_pool_shared_flags",
                        ["challenge_id", "variant_number"])


def downgrade(op=None):
    op.drop_index(RECORDS_INDEX, table_name="puzzle_pool_shared_flags")
